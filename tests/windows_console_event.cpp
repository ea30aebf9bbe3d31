// Delivers a console event to a process the way the console itself does: a
// new thread in that process running kernel32's CtrlRoutine with the event.
// Wine raises only Ctrl-C on its own, and GenerateConsoleCtrlEvent cannot
// send a close; this reaches the handlers on the same path as Windows.
//
//   windows_console_event PID EVENT   (EVENT: 1 Ctrl-Break, 2 close)
//
// Exits 0 once the thread has started, 1 when it cannot be started.
#include <windows.h>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fputs("windows_console_event: needs a process id and an event\n", stderr);
        return 2;
    }
    const DWORD pid = static_cast<DWORD>(std::strtoul(argv[1], nullptr, 10));
    const DWORD event = static_cast<DWORD>(std::strtoul(argv[2], nullptr, 10));
    // The system libraries sit at one address in every process of a boot.
    FARPROC routine = GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "CtrlRoutine");
    if (!routine) routine = GetProcAddress(GetModuleHandleW(L"kernelbase.dll"), "CtrlRoutine");
    HANDLE process = OpenProcess(PROCESS_CREATE_THREAD | PROCESS_QUERY_INFORMATION | PROCESS_VM_OPERATION |
                                     PROCESS_VM_WRITE | PROCESS_VM_READ,
                                 FALSE, pid);
    if (!routine || !process) {
        std::fprintf(stderr, "windows_console_event: no CtrlRoutine or no process %lu: error %lu\n", pid, GetLastError());
        return 1;
    }
    HANDLE thread = CreateRemoteThread(process, nullptr, 0, reinterpret_cast<LPTHREAD_START_ROUTINE>(reinterpret_cast<void*>(routine)),
                                       reinterpret_cast<void*>(static_cast<ULONG_PTR>(event)), 0, nullptr);
    if (!thread) {
        std::fprintf(stderr, "windows_console_event: no thread in %lu: error %lu\n", pid, GetLastError());
        return 1;
    }
    CloseHandle(thread);
    CloseHandle(process);
    return 0;
}
