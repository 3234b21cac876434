/*
 * Reads single keystrokes, turning Ctrl-C into a halt, and adds a handler to the exit chain that
 * merely reinstates its predecessor.
 */
#include "zorbunit/keywait.h"

#include "host/platform.h"
#include "host/stop.h"

namespace zorbunit {

void keywait_startup() {
    host::ExitProc previous = host::exitproc();
    host::exitproc() = [previous] { host::exitproc() = previous; };
}

unsigned char waitkey() {
    unsigned char key = host::readkey();
    if (key == 3) host::halt(255);
    return key;
}

}  // namespace zorbunit
