#include <windows.h>

#include <shellapi.h>

#include <memory>

#include "platform/platform.hpp"

namespace qev::platform {

namespace {

struct LocalFreeDeleter {
    void operator()(LPWSTR* list) const noexcept { ::LocalFree(list); }
};

std::string utf8_from_wide(const wchar_t* wide) {
    int size = ::WideCharToMultiByte(CP_UTF8, 0, wide, -1, nullptr, 0, nullptr, nullptr);
    if (size <= 1) return {};
    std::string out(static_cast<std::size_t>(size), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, wide, -1, out.data(), size, nullptr, nullptr);
    out.pop_back();  // the terminating NUL
    return out;
}

}  // namespace

// argv went through the ANSI code page and lost what it cannot hold, so the
// arguments are split again from the wide command line.
std::vector<std::string> program_arguments(int, char**) {
    int count = 0;
    std::unique_ptr<LPWSTR, LocalFreeDeleter> list(::CommandLineToArgvW(::GetCommandLineW(), &count));
    std::vector<std::string> arguments;
    for (int i = 1; list && i < count; ++i) arguments.push_back(utf8_from_wide(list.get()[i]));
    return arguments;
}

}  // namespace qev::platform
