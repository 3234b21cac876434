// The key-wait unit: one keystroke read without echo.
#pragma once

namespace zorbunit {

/// The unit's start-up: registers its exit handler, which only continues
/// the chain.
void keywait_startup();

/// Waits for one keystroke without echo and returns its code (0 at the end of
/// input).  Ctrl-C (byte 3) ends the program with exit code 255, without a
/// report.
unsigned char waitkey();

}  // namespace zorbunit
