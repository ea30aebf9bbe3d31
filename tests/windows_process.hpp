// Windows test programs: whether a process the tests started has ended.
#pragma once

#include <windows.h>

namespace qev::test {

// A terminated process takes a moment to finish dying, so this waits a while.
inline bool process_gone(DWORD pid) {
    HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, pid);
    if (process == nullptr) return true;
    const bool ended = WaitForSingleObject(process, 10000) == WAIT_OBJECT_0;
    CloseHandle(process);
    return ended;
}

}  // namespace qev::test
