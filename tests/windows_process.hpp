// Windows test programs: processes the tests start themselves, and whether a
// process the tests started has ended.
#pragma once

#include <windows.h>

#include <filesystem>
#include <stdexcept>
#include <string>

namespace qev::test {

// A terminated process takes a moment to finish dying, so this waits a while.
inline bool process_gone(DWORD pid) {
    HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, pid);
    if (process == nullptr) return true;
    const bool ended = WaitForSingleObject(process, 10000) == WAIT_OBJECT_0;
    CloseHandle(process);
    return ended;
}

// A program started directly by the test, outside any job of the runner, and
// ended with the object. With inherit_handles it gets every inheritable
// handle of this process, as a child started carelessly by some other part
// of a host would. It has no standard streams, so it never holds the test's
// own output open.
class Process {
public:
    Process(const std::filesystem::path& program, const std::wstring& arguments, bool inherit_handles = false) {
        std::wstring line = L"\"" + program.wstring() + L"\" " + arguments;
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        startup.dwFlags = STARTF_USESTDHANDLES;
        // No console either: under Wine, a console host made for a process
        // that is ended while it starts may stay and keep the test's output
        // open.
        if (!CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, inherit_handles, DETACHED_PROCESS,
                            nullptr, nullptr, &startup, &started_)) {
            throw std::runtime_error("cannot start " + program.string() + ": error " + std::to_string(GetLastError()));
        }
        CloseHandle(started_.hThread);
    }
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;
    ~Process() {
        TerminateProcess(started_.hProcess, 1);
        WaitForSingleObject(started_.hProcess, INFINITE);
        CloseHandle(started_.hProcess);
    }

    DWORD pid() const { return started_.dwProcessId; }
    HANDLE handle() const { return started_.hProcess; }

private:
    PROCESS_INFORMATION started_{};
};

}  // namespace qev::test
