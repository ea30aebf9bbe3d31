// A test-only git.exe for runs under Wine: hands its arguments to the host's
// git through broker.py and passes back its output and exit code. Windows
// paths (in the arguments, the current directory and git's environment
// variables) become host paths on the way.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <shellapi.h>
#include <fcntl.h>
#include <io.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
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

void recv_exact(SOCKET peer, char* into, std::size_t size) {
    while (size > 0) {
        int got = recv(peer, into, static_cast<int>(size), 0);
        if (got <= 0) fail("the broker went away");
        into += got;
        size -= static_cast<std::size_t>(got);
    }
}

std::string recv_block(SOCKET peer) {
    std::uint32_t size = 0;
    recv_exact(peer, reinterpret_cast<char*>(&size), sizeof size);
    std::string data(size, '\0');
    recv_exact(peer, data.data(), size);
    return data;
}

}  // namespace

int main() {
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);

    std::string request;
    auto field = [&](const std::string& text) { request += text + '\0'; };

    wchar_t cwd[MAX_PATH];
    GetCurrentDirectoryW(MAX_PATH, cwd);
    field(host_path(cwd));

    // git's own variables and HOME; the host keeps its own PATH and the rest.
    std::vector<std::string> env;
    wchar_t* block = GetEnvironmentStringsW();
    for (const wchar_t* entry = block; *entry; entry += wcslen(entry) + 1) {
        std::wstring text = entry;
        std::size_t equals = text.find(L'=', 1);
        if (equals == std::wstring::npos) continue;
        std::wstring name = text.substr(0, equals);
        if (name == L"HOME" || name.starts_with(L"GIT_")) {
            env.push_back(to_utf8(name) + "=" + host_path(text.substr(equals + 1)));
        }
    }
    FreeEnvironmentStringsW(block);
    field(std::to_string(env.size()));
    for (const std::string& entry : env) field(entry);

    int count = 0;
    LPWSTR* args = CommandLineToArgvW(GetCommandLineW(), &count);
    for (int i = 1; i < count; ++i) field(host_path(args[i]));
    LocalFree(args);

    const char* port = std::getenv("QEV_HOST_GIT_PORT");
    if (!port) fail("QEV_HOST_GIT_PORT is not set");
    WSADATA wsa;
    if (WSAStartup(MAKEWORD(2, 2), &wsa) != 0) fail("no sockets");
    SOCKET peer = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<u_short>(std::atoi(port)));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (peer == INVALID_SOCKET || connect(peer, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        fail("cannot reach the broker");
    }
    std::uint32_t size = static_cast<std::uint32_t>(request.size());
    std::string message(reinterpret_cast<char*>(&size), sizeof size);
    message += request;
    if (send(peer, message.data(), static_cast<int>(message.size()), 0) != static_cast<int>(message.size())) {
        fail("cannot send the request");
    }
    std::string out = recv_block(peer);
    std::string err = recv_block(peer);
    std::int32_t code = 1;
    recv_exact(peer, reinterpret_cast<char*>(&code), sizeof code);
    closesocket(peer);
    std::fwrite(out.data(), 1, out.size(), stdout);
    std::fwrite(err.data(), 1, err.size(), stderr);
    std::fflush(stdout);
    std::fflush(stderr);
    return code;
}
