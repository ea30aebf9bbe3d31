// A stand-in for git, put first on PATH by the tests. Its arguments are a
// little script run from left to right, so each test says exactly what
// "git" does:
//
//   out TEXT      write TEXT to standard output (escapes: \n \r \t \\ \xHH)
//   err TEXT      write TEXT to standard error
//   flood BYTES   write BYTES bytes to standard output and standard error, interleaved
//   flood-out BYTES  write BYTES bytes to standard output only
//   sleep MS      sleep
//   exit CODE     exit with CODE
//   if-arg WORD   go on only when WORD is one of the arguments; exit 0
//                 otherwise (one step of a fixed sequence fails alone)
//   args          write every argument, each followed by a NUL byte
//   cat-stdin     copy standard input to standard output
//   cat-file PATH copy a file to standard output
//   pwd           write the current directory
//   env NAME      write the value of variable NAME, or "(unset)"
//   fds           write the numbers of the open descriptors, space-separated
//   handle N      write "open" or "closed": whether descriptor or handle N is
//                 open here (handles cannot be listed on Windows)
//   env NAME      write the variable's value, or "unset"
//   helper MS FILE  start a grandchild that keeps both output pipes and
//                 sleeps MS, and write its process id to FILE
//
// POSIX only:
//   pid FILE      write this process's id to FILE
//   escape STREAMS MS FILE  start a grandchild in a session of its own that
//                 keeps the standard streams named by STREAMS (letters i, o,
//                 e) and sleeps MS; write its process id to FILE
//   trap-term FILE  create FILE, and remove it on SIGTERM before exiting
//   ignore-term   ignore SIGTERM from here on
//   tty           prompt on the controlling terminal and write the answer
//
// Windows only:
//   lend STREAM PID  give process PID a copy of standard STREAM (in, out or
//                 err), as a process that inherited it by accident would hold it
//   write-nothing STREAM  write zero bytes to standard STREAM (out or err)
//   self          write the path of this program
//   prompt        ask for a user name on the console ("CONIN$") as Git for
//                 Windows does, unless GIT_TERMINAL_PROMPT is 0: then fail
//                 at once with git's message
//
// "--version" alone answers like git and exits with $FAKE_GIT_VERSION_EXIT
// (default 0). For callers whose git command lines are fixed, the script can
// come from $FAKE_GIT_SCRIPT (words separated by spaces) instead, and
// $FAKE_GIT_LOG names a file that gets one line per run: the arguments,
// each followed by a NUL byte.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#include <shellapi.h>
#else
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>
#endif

namespace {

std::string unescape(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\' || i + 1 == text.size()) {
            out += text[i];
            continue;
        }
        char c = text[++i];
        switch (c) {
            case 'n': out += '\n'; break;
            case 'r': out += '\r'; break;
            case 't': out += '\t'; break;
            case 'x':
                out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
                i += 2;
                break;
            default: out += c;
        }
    }
    return out;
}

void put(FILE* stream, const std::string& bytes) {
    std::fwrite(bytes.data(), 1, bytes.size(), stream);
    std::fflush(stream);
}

void flood(std::size_t bytes, bool both) {
    std::string chunk(64 * 1024, 'x');
    for (std::size_t done = 0; done < bytes; done += chunk.size()) {
        std::size_t n = std::min(chunk.size(), bytes - done);
        std::fwrite(chunk.data(), 1, n, stdout);
        if (both) std::fwrite(chunk.data(), 1, n, stderr);
    }
    std::fflush(stdout);
    std::fflush(stderr);
}

// Written whole under a temporary name first, so a test that polls for the
// file never reads half a number.
void write_pid_file(const std::string& path, unsigned long pid) {
    std::string temporary = path + ".tmp";
    std::ofstream(temporary) << pid;
    std::filesystem::rename(temporary, path);
}

#ifdef _WIN32

std::string to_utf8(const wchar_t* wide) {
    int size = WideCharToMultiByte(CP_UTF8, 0, wide, -1, nullptr, 0, nullptr, nullptr);
    std::string text(static_cast<std::size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide, -1, text.data(), size, nullptr, nullptr);
    text.pop_back();
    return text;
}

// The arguments as UTF-8, as CommandLineToArgvW splits the command line. The
// C runtime splits it again for argv; where the two disagree on an ASCII
// argument, the command line was quoted wrongly for one of them.
std::vector<std::string> arguments(int argc, char** argv) {
    int count = 0;
    LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &count);
    std::vector<std::string> args;
    for (int i = 0; i < count; ++i) args.push_back(to_utf8(wide[i]));
    LocalFree(wide);
    bool agree = count == argc;
    for (int i = 1; agree && i < argc; ++i) {
        bool ascii = true;
        for (unsigned char c : args[i]) ascii = ascii && c < 0x80;
        agree = !ascii || args[i] == argv[i];
    }
    if (!agree) {
        std::fputs("fake_git: CommandLineToArgvW and the C runtime split the command line differently\n", stderr);
        std::exit(98);
    }
    return args;
}

// Bytes pass unchanged, with no line feed turned into CR LF.
void binary_stdio() {
    _setmode(_fileno(stdin), _O_BINARY);
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
}

std::string open_descriptors() { return "unsupported"; }

bool handle_open(unsigned long long value) {
    DWORD flags = 0;
    return GetHandleInformation(reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(value)), &flags) != 0;
}

// Runs this program again as "sleep MS"; it inherits the output pipes.
void start_helper(int ms, const std::string& pid_file) {
    wchar_t self[MAX_PATH];
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::wstring line = L"\"" + std::wstring(self) + L"\" sleep " + std::to_wstring(ms);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION started{};
    if (!CreateProcessW(self, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &started)) {
        std::exit(97);
    }
    CloseHandle(started.hThread);
    CloseHandle(started.hProcess);
    write_pid_file(pid_file, started.dwProcessId);
}

HANDLE standard_handle(const std::string& stream) {
    if (stream == "in") return GetStdHandle(STD_INPUT_HANDLE);
    if (stream == "out") return GetStdHandle(STD_OUTPUT_HANDLE);
    if (stream == "err") return GetStdHandle(STD_ERROR_HANDLE);
    std::exit(96);
}

// The copy stays open in the other process until it exits; nothing there
// knows of it.
void lend(const std::string& stream, unsigned long pid) {
    HANDLE holder = OpenProcess(PROCESS_DUP_HANDLE, FALSE, pid);
    HANDLE copy = nullptr;
    if (holder == nullptr || !DuplicateHandle(GetCurrentProcess(), standard_handle(stream), holder, &copy, 0, FALSE,
                                              DUPLICATE_SAME_ACCESS)) {
        std::exit(95);
    }
    CloseHandle(holder);
}

void prompt_on_console() {
    const char* allowed = std::getenv("GIT_TERMINAL_PROMPT");
    if (allowed && std::string(allowed) == "0") {
        put(stderr, "fatal: could not read Username for 'https://example.com': terminal prompts disabled\n");
        std::exit(128);
    }
    HANDLE in = CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0,
                            nullptr);
    if (in == INVALID_HANDLE_VALUE) {
        put(stderr, "fatal: could not read Username for 'https://example.com': No such file or directory\n");
        std::exit(128);
    }
    wchar_t answer[256];
    DWORD got = 0;
    if (!ReadConsoleW(in, answer, 255, &got, nullptr)) got = 0;
    answer[got] = L'\0';
    put(stdout, to_utf8(answer));
}

template <class Param>
bool windows_command(const std::string& command, Param param) {
    if (command == "lend") {
        const std::string stream = param();
        lend(stream, std::stoul(param()));
    } else if (command == "write-nothing") {
        DWORD written = 0;
        if (!WriteFile(standard_handle(param()), "", 0, &written, nullptr)) std::exit(94);
    } else if (command == "self") {
        wchar_t self[MAX_PATH];
        GetModuleFileNameW(nullptr, self, MAX_PATH);
        put(stdout, to_utf8(self));
    } else if (command == "prompt") {
        prompt_on_console();
    } else {
        return false;
    }
    return true;
}

#else

std::vector<std::string> arguments(int argc, char** argv) { return {argv, argv + argc}; }

void binary_stdio() {}

bool handle_open(unsigned long long value) { return ::fcntl(static_cast<int>(value), F_GETFD) != -1; }

std::string open_descriptors() {
    std::string list;
    DIR* dir = ::opendir("/proc/self/fd");
    int own = ::dirfd(dir);
    while (dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] == '.' || std::atoi(entry->d_name) == own) continue;
        list += (list.empty() ? "" : " ") + std::string(entry->d_name);
    }
    ::closedir(dir);
    return list;
}

void start_helper(int ms, const std::string& pid_file) {
    pid_t pid = ::fork();
    if (pid == 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        std::_Exit(0);
    }
    write_pid_file(pid_file, static_cast<unsigned long>(pid));
}

// ---- POSIX-only commands ---------------------------------------------------------

void escape(const std::string& streams, int ms, const std::string& pid_file) {
    pid_t pid = ::fork();
    if (pid == 0) {
        ::setsid();
        int null_device = ::open("/dev/null", O_RDWR);
        const char letters[] = {'i', 'o', 'e'};
        for (int fd = 0; fd < 3; ++fd) {
            if (streams.find(letters[fd]) == std::string::npos) ::dup2(null_device, fd);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        std::_Exit(0);
    }
    write_pid_file(pid_file, static_cast<unsigned long>(pid));
}

std::string lock_file;

extern "C" void remove_lock_and_exit(int) {
    ::unlink(lock_file.c_str());
    ::_exit(128 + SIGTERM);
}

void prompt_on_terminal() {
    int tty = ::open("/dev/tty", O_RDWR);
    if (tty < 0) {
        put(stderr, "fake_git: no terminal to prompt on\n");
        std::exit(128);
    }
    constexpr std::string_view prompt = "Password: ";
    (void)::write(tty, prompt.data(), prompt.size());
    char answer[256];
    ssize_t got = ::read(tty, answer, sizeof answer);
    put(stdout, std::string(answer, static_cast<std::size_t>(std::max<ssize_t>(got, 0))));
}

template <class Param>
bool posix_command(const std::string& command, Param param) {
    if (command == "pid") {
        write_pid_file(param(), static_cast<unsigned long>(::getpid()));
    } else if (command == "escape") {
        std::string streams = param();
        int ms = std::stoi(param());
        escape(streams, ms, param());
    } else if (command == "trap-term") {
        lock_file = param();
        std::ofstream(lock_file) << "locked";
        ::signal(SIGTERM, remove_lock_and_exit);
    } else if (command == "ignore-term") {
        ::signal(SIGTERM, SIG_IGN);
    } else if (command == "tty") {
        prompt_on_terminal();
    } else {
        return false;
    }
    return true;
}

#endif

std::vector<std::string> script_words(const std::vector<std::string>& argv) {
    const char* from_env = std::getenv("FAKE_GIT_SCRIPT");
    if (!from_env) return {argv.begin() + 1, argv.end()};
    std::vector<std::string> words;
    std::istringstream in(from_env);
    for (std::string word; in >> word;) words.push_back(word);
    return words;
}

}  // namespace

int main(int argc, char** raw_argv) {
    binary_stdio();
    const std::vector<std::string> argv = arguments(argc, raw_argv);
    if (const char* log = std::getenv("FAKE_GIT_LOG")) {
        std::ofstream out(log, std::ios::app | std::ios::binary);
        for (int i = 1; i < argc; ++i) out << argv[i] << '\0';
        out << '\n';
    }
    if (argc == 2 && argv[1] == "--version") {
        put(stdout, "git version 0.0.0.fake\n");
        const char* code = std::getenv("FAKE_GIT_VERSION_EXIT");
        return code ? std::atoi(code) : 0;
    }
    std::vector<std::string> words = script_words(argv);
    for (std::size_t i = 0; i < words.size(); ++i) {
        std::string command = words[i];
        auto param = [&]() -> std::string { return i + 1 < words.size() ? words[++i] : ""; };
#ifdef _WIN32
        if (windows_command(command, param)) continue;
#else
        if (posix_command(command, param)) continue;
#endif
        if (command == "out") {
            put(stdout, unescape(param()));
        } else if (command == "err") {
            put(stderr, unescape(param()));
        } else if (command == "flood") {
            flood(std::stoull(param()), true);
        } else if (command == "flood-out") {
            flood(std::stoull(param()), false);
        } else if (command == "sleep") {
            std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(param())));
        } else if (command == "exit") {
            return std::stoi(param());
        } else if (command == "if-arg") {
            const std::string word = param();
            if (std::find(argv.begin() + 1, argv.end(), word) == argv.end()) return 0;
        } else if (command == "args") {
            for (int j = 1; j < argc; ++j) put(stdout, argv[j] + '\0');
        } else if (command == "cat-stdin") {
            std::cout << std::cin.rdbuf() << std::flush;
        } else if (command == "cat-file") {
            std::ifstream in(param(), std::ios::binary);
            std::cout << in.rdbuf() << std::flush;
        } else if (command == "env") {
            const char* value = std::getenv(param().c_str());
            put(stdout, value ? value : "(unset)");
        } else if (command == "pwd") {
            put(stdout, std::filesystem::current_path().string());
        } else if (command == "fds") {
            put(stdout, open_descriptors());
        } else if (command == "handle") {
            put(stdout, handle_open(std::stoull(param())) ? "open" : "closed");
        } else if (command == "env") {
            const char* value = std::getenv(param().c_str());
            put(stdout, value ? value : "unset");
        } else if (command == "helper") {
            int ms = std::stoi(param());
            start_helper(ms, param());
        }
    }
    return 0;
}
