// The zorbjoin command: the whole program over the process's own arguments,
// environment, standard input and standard output.
#include <string>
#include <vector>

#include "driver/program.h"
#include "host/platform.h"

extern char** environ;

int main(int argc, char** argv) {
    host::Config config;
    for (int i = 1; i < argc; ++i) config.args.emplace_back(argv[i]);
    for (char** e = environ; e && *e; ++e) config.environment.emplace_back(*e);
    host::install_signal_handlers();
    return driver::zorbjoin(std::move(config));
}
