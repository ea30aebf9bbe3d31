#include <windows.h>

#include "platform/platform.hpp"

namespace qev::platform {

// GetConsoleMode succeeds only on a console handle; pipes, files and the
// null device fail it.
bool stderr_is_terminal() {
    HANDLE handle = ::GetStdHandle(STD_ERROR_HANDLE);
    DWORD mode = 0;
    return handle != nullptr && handle != INVALID_HANDLE_VALUE && ::GetConsoleMode(handle, &mode) != 0;
}

}  // namespace qev::platform
