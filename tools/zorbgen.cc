// zorbgen DESCRIPTION OUTDIR: writes the object files of a description.
#include <iostream>

#include "host/platform.h"
#include "objbuilder/describe.h"

int main(int argc, char** argv) {
    const std::vector<std::string> args = host::process_arguments(argc, argv);
    if (args.size() != 2) {
        std::cerr << "usage: zorbgen DESCRIPTION OUTDIR\n";
        return 2;
    }
    return modules::generate(args[0], args[1], std::cerr);
}
