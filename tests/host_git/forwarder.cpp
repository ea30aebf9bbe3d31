// A test-only git.exe for runs under Wine: hands its arguments to the host's
// git through broker.py and passes back its output and exit code. Windows
// paths (in the arguments, the current directory and git's environment
// variables) become host paths on the way.
#include "broker_request.hpp"

#include <shellapi.h>
#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

namespace {

std::string to_utf8(std::wstring_view wide) {
    if (wide.empty()) return {};
    int size = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0, nullptr, nullptr);
    std::string text(static_cast<std::size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), text.data(), size, nullptr, nullptr);
    return text;
}

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "host git forwarder: %s\n", what);
    std::exit(1);
}

// "C:\x" or "Z:/x" as the host path Wine maps it to; anything else unchanged.
std::string host_path(const std::wstring& value) {
    const bool windows_path = value.size() >= 3 && iswalpha(value[0]) && value[1] == L':' &&
                              (value[2] == L'\\' || value[2] == L'/');
    if (!windows_path) return to_utf8(value);
    using Translate = char* (*)(LPCWSTR);
    static const auto translate = reinterpret_cast<Translate>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32"), "wine_get_unix_file_name")));
    if (!translate) fail("not running under Wine");
    char* unix_path = translate(value.c_str());
    if (!unix_path) return to_utf8(value);
    std::string result = unix_path;
    HeapFree(GetProcessHeap(), 0, unix_path);
    return result;
}

}  // namespace

int main() {
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);

    std::vector<std::string> request{"git"};

    wchar_t cwd[MAX_PATH];
    GetCurrentDirectoryW(MAX_PATH, cwd);
    request.push_back(host_path(cwd));

    // git's own variables, HOME, and the tests' logging git's QEV_GIT_*; the
    // host keeps its own PATH and the rest.
    std::vector<std::string> env;
    wchar_t* block = GetEnvironmentStringsW();
    for (const wchar_t* entry = block; *entry; entry += wcslen(entry) + 1) {
        std::wstring text = entry;
        std::size_t equals = text.find(L'=', 1);
        if (equals == std::wstring::npos) continue;
        std::wstring name = text.substr(0, equals);
        if (name == L"HOME" || name.starts_with(L"GIT_") || name.starts_with(L"QEV_GIT_")) {
            env.push_back(to_utf8(name) + "=" + host_path(text.substr(equals + 1)));
        }
    }
    FreeEnvironmentStringsW(block);
    request.push_back(std::to_string(env.size()));
    request.insert(request.end(), env.begin(), env.end());

    int count = 0;
    LPWSTR* args = CommandLineToArgvW(GetCommandLineW(), &count);
    for (int i = 1; i < count; ++i) request.push_back(host_path(args[i]));
    LocalFree(args);

    qev::host::BrokerAnswer answer;
    try {
        answer = qev::host::ask_broker(request);
    } catch (const std::exception& error) {
        fail(error.what());
    }
    std::fwrite(answer.out.data(), 1, answer.out.size(), stdout);
    std::fwrite(answer.err.data(), 1, answer.err.size(), stderr);
    std::fflush(stdout);
    std::fflush(stderr);
    return answer.code;
}
