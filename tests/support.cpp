#include "support.hpp"

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include "platform/platform.hpp"

#ifdef _WIN32
#include <windows.h>
#else
#include <arpa/inet.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <iterator>

#include <cerrno>
#endif

namespace qev::test {

namespace fs = std::filesystem;

namespace {

platform::TempDir make_temp_dir() {
    auto made = platform::TempDir::create("qev-test-");
    if (!made) throw std::system_error(made.error(), "creating a temporary directory");
    return std::move(*made);
}

}  // namespace

TempDir::TempDir() : platform::TempDir(make_temp_dir()) {}

ScopedEnv::ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (auto current = platform::env_get(name)) previous_ = *current;
    auto changed = value ? platform::env_set(name, *value) : platform::env_unset(name);
    if (!changed) throw std::system_error(changed.error(), name);
}

ScopedEnv::~ScopedEnv() {
    if (previous_) {
        (void)platform::env_set(name_, *previous_);
    } else {
        (void)platform::env_unset(name_);
    }
}

FakeGitOnPath::FakeGitOnPath(bool only) {
    fs::path target = QEV_FAKE_GIT;
    fs::path link = dir_.path() / ("git" + target.extension().string());
    fs::copy_file(target, link);
    std::string path_value = platform::path_to_text(dir_.path());
    if (!only) {
        if (auto old = platform::env_get("PATH")) {
            path_value += path_list_separator;
            path_value += *old;
        }
    }
    path_.emplace("PATH", path_value);
}

std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path.string());
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

void write_text(const fs::path& path, std::string_view content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::vector<std::vector<std::string>> logged_runs(const fs::path& log) {
    std::vector<std::vector<std::string>> runs;
    if (!fs::exists(log)) return runs;
    std::string content = read_text(log);
    std::size_t at = 0;
    while (at < content.size()) {
        std::size_t end = content.find('\n', at);
        std::vector<std::string> args;
        std::string_view line(content.data() + at, end - at);
        for (std::size_t from = 0; from < line.size();) {
            std::size_t nul = line.find('\0', from);
            args.emplace_back(line.substr(from, nul - from));
            from = nul + 1;
        }
        runs.push_back(std::move(args));
        at = end + 1;
    }
    return runs;
}

GitSandbox::GitSandbox()
    : qev_home_("QEV_HOME", platform::path_to_text(qev_home_dir)),
      home_("HOME", platform::path_to_text(root.path())),
      xdg_("XDG_CONFIG_HOME", platform::path_to_text(root / "config")),
      no_system_("GIT_CONFIG_NOSYSTEM", "1"),
      global_("GIT_CONFIG_GLOBAL", platform::path_to_text(root / "gitconfig")) {}

void GitSandbox::create() {
    write_text(root / "gitconfig",
               "[user]\n\tname = sync test\n\temail = sync@example.invalid\n"
               "[init]\n\tdefaultBranch = main\n[advice]\n\tdetachedHead = false\n");
    git(root.path(), {"init", "--bare", platform::path_to_text(remote)});
    git(root.path(), {"clone", platform::path_to_text(remote), platform::path_to_text(a)});
    commit(a, "shared.txt", "one\ntwo\nthree\n", "base");
    branch = git(a, {"symbolic-ref", "--short", "HEAD"});
    git(a, {"push", "origin", branch});
    git(root.path(), {"clone", platform::path_to_text(remote), platform::path_to_text(b)});
}

#ifndef _WIN32
LoopbackListener::LoopbackListener(std::function<bool(int)> serve) : serve_(std::move(serve)) {
    socket_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (socket_ < 0 || ::bind(socket_, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
        ::listen(socket_, 8) != 0 || ::getsockname(socket_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
        int error = errno;
        if (socket_ >= 0) ::close(socket_);
        throw std::system_error(error, std::system_category(), "listening on 127.0.0.1");
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] {
        for (int connection; (connection = ::accept4(socket_, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) {
            bool hold = serve_(connection);
            std::lock_guard lock(mutex_);
            ++accepted_;
            if (hold) {
                held_.push_back(connection);
            } else {
                ::close(connection);
            }
        }
    });
}

LoopbackListener::~LoopbackListener() {
    ::shutdown(socket_, SHUT_RDWR);  // wakes the blocked accept
    thread_.join();
    ::close(socket_);
    for (int connection : held_) ::close(connection);
}

bool process_ended(int pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return true;
    char state = line[line.rfind(')') + 2];
    return state == 'Z' || state == 'X';
}

bool fail_system_call(long call, int error) {
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(call), 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (static_cast<unsigned>(error) & SECCOMP_RET_DATA)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
    return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

std::size_t LoopbackListener::accepted() {
    std::lock_guard lock(mutex_);
    return accepted_;
}
#endif

int pid_in_file(const std::filesystem::path& file) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!std::filesystem::exists(file)) {
        if (std::chrono::steady_clock::now() > deadline) return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return std::stoi(read_text(file));
}

void open_every_folder(const std::filesystem::path& tree) {
    if (!on_windows) return;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(tree)) {
        if (entry.is_directory()) std::filesystem::directory_iterator{entry.path()};
    }
}

bool under_wine() {
#ifdef _WIN32
    return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
#else
    return false;
#endif
}

}  // namespace qev::test

namespace qev::platform {

void PrintTo(Wake wake, std::ostream* out) {
    constexpr const char* names[] = {"Changed", "Due", "Resumed", "Gone", "Stopped"};
    *out << names[static_cast<int>(wake)];
}

}  // namespace qev::platform
