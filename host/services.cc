#include "host/services.h"

namespace host {

namespace {

Services* g_services = nullptr;  // none: the system's own

}  // namespace

Services& services() { return g_services ? *g_services : system_services(); }
void use_services(Services* s) { g_services = s; }

}  // namespace host
