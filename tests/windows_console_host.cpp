// Runs a program with its standard output and error on a console, as a
// person's command prompt would, and prints what that console then shows.
// Started with no window, it has a hidden console of its own; it sets the
// code page most Western systems have, 437, so bytes sent as UTF-8 show as
// they would there.
//
//   windows_console_host PROGRAM ARGS...
//
// Output, in UTF-8: the rows standard output's screen shows, then a line
// "--", then the rows of standard error's screen; each row without its
// trailing blanks. Exits with the program's exit code.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

std::string to_utf8(std::wstring_view wide) {
    const int size = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0, nullptr,
                                         nullptr);
    std::string text(static_cast<std::size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), text.data(), size, nullptr, nullptr);
    return text;
}

// Wide enough that no line the tests print wraps.
constexpr SHORT columns = 1000;

HANDLE make_screen() {
    SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
    HANDLE screen = CreateConsoleScreenBuffer(GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                              &inheritable, CONSOLE_TEXTMODE_BUFFER, nullptr);
    // Only wider: a screen may not be lower than its window.
    CONSOLE_SCREEN_BUFFER_INFO info{};
    if (screen == INVALID_HANDLE_VALUE || !GetConsoleScreenBufferInfo(screen, &info) ||
        !SetConsoleScreenBufferSize(screen, COORD{columns, info.dwSize.Y})) {
        std::fprintf(stderr, "windows_console_host: no console screen: error %lu\n", GetLastError());
        std::exit(120);
    }
    return screen;
}

// The rows up to the cursor's.
std::string shown(HANDLE screen) {
    CONSOLE_SCREEN_BUFFER_INFO info{};
    GetConsoleScreenBufferInfo(screen, &info);
    std::string text;
    for (SHORT row = 0; row <= info.dwCursorPosition.Y; ++row) {
        std::wstring cells(static_cast<std::size_t>(info.dwSize.X), L' ');
        DWORD read = 0;
        ReadConsoleOutputCharacterW(screen, cells.data(), static_cast<DWORD>(cells.size()), COORD{0, row}, &read);
        cells.resize(read);
        cells.erase(cells.find_last_not_of(L' ') + 1);
        if (row == info.dwCursorPosition.Y && cells.empty()) break;
        text += to_utf8(cells) + "\n";
    }
    return text;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc < 2 || !SetConsoleOutputCP(437)) {
        std::fputs("windows_console_host: needs a program, and a console\n", stderr);
        return 121;
    }
    HANDLE out = make_screen();
    HANDLE err = make_screen();
    // Plain quotes suffice for the arguments the tests give.
    std::wstring program = argv[1];
    std::wstring command = L"\"" + program + L"\"";
    for (int i = 2; i < argc; ++i) command += L" \"" + std::wstring(argv[i]) + L"\"";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = nullptr;
    startup.hStdOutput = out;
    startup.hStdError = err;
    PROCESS_INFORMATION started{};
    if (!CreateProcessW(program.c_str(), command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup,
                        &started)) {
        std::fprintf(stderr, "windows_console_host: cannot start the program: error %lu\n", GetLastError());
        return 122;
    }
    WaitForSingleObject(started.hProcess, INFINITE);
    DWORD code = 0;
    GetExitCodeProcess(started.hProcess, &code);
    const std::string text = shown(out) + "--\n" + shown(err);
    std::fwrite(text.data(), 1, text.size(), stdout);
    return static_cast<int>(code);
}
