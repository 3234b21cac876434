// zorbgen DESCRIPTION OUTDIR: writes the object files of a description.
#include <iostream>

#include "objbuilder/describe.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: zorbgen DESCRIPTION OUTDIR\n";
        return 2;
    }
    return modules::generate(argv[1], argv[2], std::cerr);
}
