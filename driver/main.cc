// The zorbjoin command: the whole program over the process's own arguments,
// environment, standard input and standard output.
#include "driver/program.h"
#include "host/platform.h"

int main(int argc, char** argv) {
    host::Config config;
    config.args = host::process_arguments(argc, argv);
    config.environment = host::process_environment();
    host::install_signal_handlers();
    return driver::zorbjoin(std::move(config));
}
