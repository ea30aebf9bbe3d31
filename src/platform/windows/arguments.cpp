// shellapi.h needs what windows.h, through win32.hpp, declares first.
#include "platform/windows/win32.hpp"

#include <shellapi.h>

#include <memory>

#include "platform/platform.hpp"

namespace qev::platform {

namespace {

struct LocalFreeDeleter {
    void operator()(LPWSTR* list) const noexcept { ::LocalFree(list); }
};

}  // namespace

// argv went through the ANSI code page and lost what it cannot hold, so the
// arguments are split again from the wide command line.
std::vector<std::string> program_arguments(int, char**) {
    int count = 0;
    std::unique_ptr<LPWSTR, LocalFreeDeleter> list(::CommandLineToArgvW(::GetCommandLineW(), &count));
    std::vector<std::string> arguments;
    for (int i = 1; list && i < count; ++i) arguments.push_back(win32::narrow(list.get()[i]));
    return arguments;
}

}  // namespace qev::platform
