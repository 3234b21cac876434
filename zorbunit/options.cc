#include "zorbunit/options.h"

namespace zorbunit {
std::string newlib, workdirectory, slashoption, sourcepath;
bool paraminopen = false;
void readparameters() {}
void close_paramfile() {}
void reset_options() {}
}  // namespace zorbunit
