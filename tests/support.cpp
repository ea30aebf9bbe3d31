/*
 * Gives the tests their surroundings: scratch folders, environment variables that are put back,
 * git set-ups, imitated kernels and a small server on the loopback address. GitSandbox points git
 * at its own folder on construction, and create() must fill that folder before
 * leave_stopped_rebase() can use it. LoggingGitOnPath puts a bash script in git's place; the
 * script appends its arguments to a log, which logged_runs() turns back into lists for runs() and
 * subcommands(). On Linux, run_on_kernel() forks a child, limits it with a system call filter, and
 * brings the body's answer back through a pipe.
 */
#include "support.hpp"

#include <algorithm>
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
#include <fcntl.h>
#include <linux/capability.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>

#include <cstddef>
#include <iterator>

#include <cerrno>
#endif

namespace qev::test {

namespace fs = std::filesystem;

namespace {

// Turns a failed create into an exception, so that the TempDir constructor below can set up its
// base class in a single expression.
platform::TempDir make_temp_dir() {
    auto made = platform::TempDir::create("qev-test-");
    if (!made) throw std::system_error(made.error(), "creating a temporary directory");
    return std::move(*made);
}

}  // namespace

TempDir::TempDir() : platform::TempDir(make_temp_dir()) {}

// An empty value means the variable is to be unset. If the change fails the constructor throws,
// and as the destructor then does not run, nothing is put back.
ScopedEnv::ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    // The old value has to be read before the change. A variable that was not set leaves previous_
    // empty, which the destructor takes as the sign to unset it again.
    if (auto current = platform::env_get(name)) previous_ = *current;
    auto changed = value ? platform::env_set(name, *value) : platform::env_unset(name);
    if (!changed) throw std::system_error(changed.error(), name);
}

// Results are dropped because a destructor has no good way to report them. Two objects for the
// same name must end in reverse order, or the older value is not the one left behind.
ScopedEnv::~ScopedEnv() {
    if (previous_) {
        (void)platform::env_set(name_, *previous_);
    } else {
        (void)platform::env_unset(name_);
    }
}

// Copies the fake program into a folder of its own and puts that folder first on PATH. With only
// set, the folder is the whole of PATH, so no other program can be found through it.
FakeGitOnPath::FakeGitOnPath(bool only) {
    fs::path target = QEV_FAKE_GIT;
    // The extension is kept so that the system still sees a program: "fake.exe" becomes "git.exe",
    // and a name without an extension becomes plain "git".
    fs::path link = dir_.path() / ("git" + target.extension().string());
    fs::copy_file(target, link);
    std::string path_value = platform::path_to_text(dir_.path());
    if (!only) {
        if (auto old = platform::env_get("PATH")) {
            path_value += path_list_separator;
            path_value += *old;
        }
    }
    // PATH is changed last, after the old value has been read and the copy is in place.
    path_.emplace("PATH", path_value);
}

// Binary mode hands back the bytes as they are, including the NUL and newline separators that
// logged_runs() looks for.
std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path.string());
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

// Replaces the whole file. Binary mode keeps "\n" from turning into "\r\n" on Windows, which
// matters for the bash script written through here. A failed open leaves the stream failed, so the
// check after the write reports that too.
void write_text(const fs::path& path, std::string_view content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

// In the log each argument ends with a NUL and each run with a newline, so "-C\0dir\0status\0\n"
// gives {"-C", "dir", "status"}. A log that does not exist yet means no runs.
std::vector<std::vector<std::string>> logged_runs(const fs::path& log) {
    std::vector<std::vector<std::string>> runs;
    if (!fs::exists(log)) return runs;
    std::string content = read_text(log);
    // The logging git writes each argument apart, so a test that polls the log
    // can read a run half written: a run counts once its line is whole.
    content.erase(content.rfind('\n') + 1);
    // Without any newline rfind gives npos, and npos + 1 wraps to 0, so the erase above drops
    // everything. What remains is empty or ends in a newline, so each find below succeeds.
    std::size_t at = 0;
    while (at < content.size()) {
        std::size_t end = content.find('\n', at);
        std::vector<std::string> args;
        std::string_view line(content.data() + at, end - at);
        for (std::size_t from = 0; from < line.size();) {
            // The script puts a NUL after the last argument as well, and this step relies on it to
            // move forward. An empty argument comes out as an empty string rather than being lost.
            std::size_t nul = line.find('\0', from);
            args.emplace_back(line.substr(from, nul - from));
            from = nul + 1;
        }
        runs.push_back(std::move(args));
        at = end + 1;
    }
    return runs;
}

// Only sets the environment, so that git reads its settings from this sandbox and not from the
// user's or the system's files. The values are built from root and qev_home_dir, which must
// therefore be declared before these members.
GitSandbox::GitSandbox()
    : qev_home_("QEV_HOME", platform::path_to_text(qev_home_dir)),
      home_("HOME", platform::path_to_text(root.path())),
      xdg_("XDG_CONFIG_HOME", platform::path_to_text(root / "config")),
      no_system_("GIT_CONFIG_NOSYSTEM", "1"),
      global_("GIT_CONFIG_GLOBAL", platform::path_to_text(root / "gitconfig")) {}

// The order matters: settings first, then the bare remote, then a clone that commits and pushes,
// and the second clone last so that both start from the same base commit.
void GitSandbox::create() {
    // The first commit needs the name and address given here, and defaultBranch keeps the branch
    // name from depending on the git in use.
    write_text(root / "gitconfig",
               "[user]\n\tname = sync test\n\temail = sync@example.invalid\n"
               "[init]\n\tdefaultBranch = main\n[advice]\n\tdetachedHead = false\n");
    git(root.path(), {"init", "--bare", platform::path_to_text(remote)});
    git(root.path(), {"clone", platform::path_to_text(remote), platform::path_to_text(a)});
    commit(a, "shared.txt", "one\ntwo\nthree\n", "base");
    // Asked of git rather than assumed; the pushes and the rebase use this name.
    branch = git(a, {"symbolic-ref", "--short", "HEAD"});
    git(a, {"push", "origin", branch});
    git(root.path(), {"clone", platform::path_to_text(remote), platform::path_to_text(b)});
}

// Needs create() to have run, and a dir other than b that still stands at the base commit. Both
// sides change the second line of shared.txt, "two", to different texts, so the rebase meets a
// conflict and stays open.
void GitSandbox::leave_stopped_rebase(const fs::path& dir) {
    commit(b, "shared.txt", "one\nfrom b\nthree\n", "b edits two");
    git(b, {"push", "origin", branch});
    commit(dir, "shared.txt", "one\nfrom local\nthree\n", "local edits two");
    git(dir, {"fetch", "origin"});
    // Failure is the wanted result here: a rebase that succeeds has met no conflict, and the
    // caller would not have the state it asked for.
    if (run(dir, {"rebase", "origin/" + branch}).success()) throw std::runtime_error("the rebase did not stop");
}

namespace {

// The logging git itself: the same bash text on both sides, so the faults
// read alike everywhere.
std::string logging_git_script(const std::string& real) {
    // The run is logged before the fault is evaluated, so a run that the fault ends still appears
    // in the log. The fault text can use $real and "$@". exec replaces bash with git, so process
    // id and exit status are git's own. The path goes between single quotes and must not contain
    // one.
    return "#!/bin/bash\n"
           "{ for a in \"$@\"; do printf '%s\\0' \"$a\"; done; printf '\\n'; } >> \"$QEV_GIT_LOG\"\n"
           "real='" + real + "'\n"
           "if [ -n \"$QEV_GIT_FAULT\" ]; then eval \"$QEV_GIT_FAULT\"; fi\n"
           "exec \"$real\" \"$@\"\n";
}

}  // namespace

#ifdef _WIN32

LoggingGitOnPath::LoggingGitOnPath() {
    if (!platform::env_get("QEV_HOST_GIT_PORT")) throw std::runtime_error("a logging git needs Wine and its host broker");
    // The forwarder hands QEV_GIT_* to the host as host paths, and the broker
    // runs the script with bash in place of git; "git" there is the host's.
    fs::path script = dir_ / "git.sh";
    write_text(script, logging_git_script("git"));
    route_.emplace("QEV_GIT_WRAPPER", text_of(script));
    log_env_.emplace("QEV_GIT_LOG", text_of(log_));
}

std::string shell_text(const fs::path& path) {
    using Translate = char* (*)(LPCWSTR);
    // wine_get_unix_file_name is exported by Wine's kernel32 and not by that of Windows, so it is
    // looked up at run time, once, and may come back null.
    static const auto translate = reinterpret_cast<Translate>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32"), "wine_get_unix_file_name")));
    if (!translate) throw std::runtime_error("host paths need Wine");
    char* unix_path = translate(fs::absolute(path).c_str());
    if (!unix_path) throw std::runtime_error("no host path for " + path.string());
    std::string result = unix_path;
    // Wine allocates the name on the process heap and leaves freeing it to the caller, so it is
    // copied into result first.
    HeapFree(GetProcessHeap(), 0, unix_path);
    return result;
}

namespace {
// The host's /proc, through the drive Wine maps to its root.
const char* const proc_root = "Z:/proc/";
}  // namespace

// Looks every 20 ms for up to about 10 s; false means the process was still there at the deadline.
// The non-Windows branch looks just once.
bool hung_git_ended(int pid) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!process_ended(pid)) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

#else

// The real git must be found before dir_ goes onto PATH; otherwise the script would find and start
// itself.
LoggingGitOnPath::LoggingGitOnPath() {
    std::string old_path = platform::env_get("PATH").value_or("");
    fs::path real;
    // The last entry has no separator after it, so end is capped at the size. With ':' between
    // them, "/a:/b" gives entries 0 to 2 and 3 to 5, then at becomes 6 and the loop ends. The
    // first match wins, as in a shell's own search.
    for (std::size_t at = 0; at <= old_path.size() && real.empty();) {
        std::size_t end = std::min(old_path.find(path_list_separator, at), old_path.size());
        fs::path candidate = fs::path(old_path.substr(at, end - at)) / "git";
        // Relative and empty entries are passed over, since they would mean a different file in
        // each working directory.
        if (candidate.is_absolute() && ::access(candidate.c_str(), X_OK) == 0) real = candidate;
        at = end + 1;
    }
    if (real.empty()) throw std::runtime_error("no git on PATH to log");
    fs::path script = dir_ / "git";
    write_text(script, logging_git_script(real.string()));
    // A file written through a stream is not executable, and PATH lookup needs it to be.
    fs::permissions(script, fs::perms::owner_all);
    log_env_.emplace("QEV_GIT_LOG", log_.string());
    route_.emplace("PATH", dir_.path().string() + path_list_separator + old_path);
}

std::string shell_text(const fs::path& path) { return path.string(); }

namespace {
const char* const proc_root = "/proc/";
}  // namespace

bool hung_git_ended(int pid) { return process_ended(pid); }

#endif

std::vector<std::vector<std::string>> LoggingGitOnPath::runs() const { return logged_runs(log_); }

// Gives one name per run, in the order of runs(). Leading options are skipped, with -C and -c
// taking the next word along: {"-C", "/r", "--no-pager", "fetch"} goes from index 0 to 2 to 3 and
// yields "fetch". A run of options alone yields an empty name.
std::vector<std::string> LoggingGitOnPath::subcommands() const {
    std::vector<std::string> names;
    for (const auto& run : runs()) {
        std::size_t i = 0;
        while (i < run.size() && run[i].starts_with('-')) i += run[i] == "-C" || run[i] == "-c" ? 2 : 1;
        names.push_back(i < run.size() ? run[i] : "");
    }
    return names;
}

// A removed log reads as no runs, and the script's >> creates it again at the next run. The
// environment stays as it is.
void LoggingGitOnPath::clear() const {
    std::error_code ignored;
    fs::remove(log_, ignored);
}

// A zombie counts as ended: it has exited, and just its parent has yet to collect it.
bool process_ended(int pid) {
    std::ifstream stat(proc_root + std::to_string(pid) + "/stat");
    std::string line;
    // The file cannot be read once the process is gone.
    if (!std::getline(stat, line)) return true;
    // The state follows the program name, which stands in parentheses and may itself hold spaces
    // or parentheses. Hence the search for the last one: in "42 (a) b) S 1" it finds the one
    // before " S".
    char state = line[line.rfind(')') + 2];
    return state == 'Z' || state == 'X';
}

#ifndef _WIN32
// The port in address stays 0, so the system picks a free one and getsockname reads it back. serve
// runs on the listener's thread, one connection at a time; when it returns true, the connection
// stays open until the destructor.
LoopbackListener::LoopbackListener(std::function<bool(int)> serve) : serve_(std::move(serve)) {
    socket_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (socket_ < 0 || ::bind(socket_, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
        ::listen(socket_, 8) != 0 || ::getsockname(socket_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
        // Saved first, because close may change errno.
        int error = errno;
        if (socket_ >= 0) ::close(socket_);
        throw std::system_error(error, std::system_category(), "listening on 127.0.0.1");
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] {
        // Runs until accept fails, which the destructor brings about by shutting the socket down.
        for (int connection; (connection = ::accept4(socket_, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) {
            // Called without the lock, so accepted() does not wait for a slow answer. The count
            // rises after serve returns, so a client can have its answer shortly before it is
            // counted.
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
    // The socket is closed after the join, so its number cannot be reused while the thread may
    // still accept on it. With the thread gone, held_ needs no lock.
    thread_.join();
    ::close(socket_);
    for (int connection : held_) ::close(connection);
}

// Counts this process's inotify watches: the kernel lists one "inotify wd:" line per watch in the
// fdinfo of each inotify descriptor.
std::size_t watches_held() {
    std::size_t count = 0;
    for (const auto& fd : fs::directory_iterator("/proc/self/fd")) {
        std::error_code error;
        // A descriptor closed since the listing gives an empty path here and is skipped.
        if (fs::read_symlink(fd.path(), error) != "anon_inode:inotify") continue;
        std::ifstream info("/proc/self/fdinfo/" + fd.path().filename().string());
        for (std::string line; std::getline(info, line);) count += line.starts_with("inotify wd:");
    }
    return count;
}

namespace {

// Rules are tried in order, the first match decides, and a call that matches none is allowed. The
// filter cannot be taken off again: it binds the calling thread and whatever it starts afterwards,
// so this belongs in a child process.
bool filter_system_calls(const std::vector<SyscallRule>& rules) {
    std::vector<sock_filter> filter;
    for (const auto& rule : rules) {
        // Each rule loads the call's number afresh; a mismatch jumps past
        // the rest of the rule.
        const bool masked = rule.mask != 0;
        // A traced call is handed to the tracer; otherwise the call is not carried out and fails
        // with the rule's error number.
        const std::uint32_t action = rule.error == trace_call
                                         ? SECCOMP_RET_TRACE
                                         : SECCOMP_RET_ERRNO | (static_cast<std::uint32_t>(rule.error) & SECCOMP_RET_DATA);
        filter.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)));
        // The jump must equal the number of instructions left in the rule: one return without a
        // mask, or load, and, compare and return with one. Adding an instruction means changing
        // the 4 or the 1.
        filter.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(rule.call), 0,
                                  static_cast<std::uint8_t>(masked ? 4 : 1)));
        if (masked) {
            // Arguments are 64 bits wide and start at offset 16, so argument 1 is at 24. The load
            // takes 32 bits, the low half on a little-endian machine; the upper half is not
            // compared.
            filter.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS,
                                      static_cast<std::uint32_t>(offsetof(seccomp_data, args) + 8 * rule.arg)));
            filter.push_back(BPF_STMT(BPF_ALU | BPF_AND | BPF_K, rule.mask));
            filter.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, rule.value, 0, 1));
        }
        filter.push_back(BPF_STMT(BPF_RET | BPF_K, action));
    }
    filter.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    sock_fprog program{static_cast<unsigned short>(filter.size()), filter.data()};
    // Without this setting an unprivileged process may not install a filter, so it has to come
    // first.
    return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

// Follows a child stopped by PTRACE_TRACEME and raise(SIGSTOP): each clone
// the filter hands over loses CLONE_PIDFD, as a kernel before 5.2 ignores
// it; every other stop passes its signal on. Returns once the child ended.
void clear_clone_pidfd_until_exit(pid_t child) {
    bool configured = false;
    int status = 0;
    while (true) {
        // __WALL also covers children made by clone that do not report with SIGCHLD.
        if (::waitpid(child, &status, __WALL) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (WIFEXITED(status) || WIFSIGNALED(status)) return;
        if (!WIFSTOPPED(status)) continue;
        int deliver = WSTOPSIG(status);
        // The first stop is the child's own SIGSTOP, raised before it installs the filter. The
        // options must be set now, as a traced call fails with ENOSYS when no tracer has asked for
        // such events. Passing the signal on would stop the child again.
        if (!configured) {
            configured = true;
            ::ptrace(PTRACE_SETOPTIONS, child, nullptr, PTRACE_O_TRACESECCOMP | PTRACE_O_EXITKILL);
            deliver = 0;
        } else if (status >> 8 == (SIGTRAP | (PTRACE_EVENT_SECCOMP << 8))) {
            user_regs_struct registers{};
            ::ptrace(PTRACE_GETREGS, child, nullptr, &registers);
            // rdi holds the first argument of a system call on x86-64.
            registers.rdi &= ~static_cast<unsigned long long>(CLONE_PIDFD);  // clone's flags
            ::ptrace(PTRACE_SETREGS, child, nullptr, &registers);
            // This stop is a notice to the tracer and not a signal meant for the child.
            deliver = 0;
        }
        ::ptrace(PTRACE_CONT, child, nullptr, deliver);
    }
}

}  // namespace

bool fail_system_call(long call, int error) { return filter_system_calls({{call, error}}); }

// Makes even root subject to the permission bits of files. The current sets are read and written
// back, so other capabilities stay.
bool drop_permission_override() {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    if (::syscall(SYS_capget, &header, data) != 0) return false;
    // Both capability numbers are below 32, so their bits are in the first of the two words.
    data[0].effective &= ~((1U << CAP_DAC_OVERRIDE) | (1U << CAP_DAC_READ_SEARCH));
    return ::syscall(SYS_capset, &header, data) == 0;
}

bool write_proc(const char* path, const std::string& text) {
    std::ofstream out(path);
    out << text;
    // Forces the write now, so that a refusal by the kernel shows in the stream's state before it
    // is returned.
    out.flush();
    return static_cast<bool>(out);
}

// The caller becomes id 0 inside the new namespace: for user 1000 the map reads "0 1000 1", one id
// long. Without privileges the kernel takes gid_map only after setgroups is denied. The process
// must have a single thread, or unshare refuses.
bool enter_user_namespace(int more) {
    // Read before unshare, because until the maps are written the new namespace shows a
    // placeholder id instead.
    const uid_t uid = ::getuid();
    const gid_t gid = ::getgid();
    return ::unshare(CLONE_NEWUSER | more) == 0 && write_proc("/proc/self/setgroups", "deny") &&
           write_proc("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") &&
           write_proc("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1");
}

// A rule lists call, error, argument index, mask and value. The clone rules match when the
// CLONE_PIDFD bit is set, the waitid rules when the whole first argument is P_PIDFD. clone3 is
// refused outright before 5.2, since its flags lie in memory that a filter cannot read. A row with
// a trace_call rule needs the closing true, which makes run_on_kernel() follow the child.
const std::vector<KernelRow>& kernel_rows() {
    constexpr std::uint32_t pidfd_flag = CLONE_PIDFD;
    constexpr std::uint32_t by_pidfd = P_PIDFD;
    static const std::vector<KernelRow> rows = {
        {"this kernel", {}},
        {"before 5.2",
         {{__NR_clone, trace_call, 0, pidfd_flag, pidfd_flag},
          {__NR_clone3, ENOSYS},
          {__NR_pidfd_send_signal, ENOSYS},
          {__NR_pidfd_open, ENOSYS},
          {__NR_pidfd_getfd, ENOSYS},
          {__NR_waitid, EINVAL, 0, ~0U, by_pidfd},
          {__NR_close_range, ENOSYS}},
         true},
        {"a sandbox that refuses CLONE_PIDFD with EINVAL", {{__NR_clone, EINVAL, 0, pidfd_flag, pidfd_flag}}},
        {"a sandbox that refuses CLONE_PIDFD with EPERM", {{__NR_clone, EPERM, 0, pidfd_flag, pidfd_flag}}},
        {"5.2 and 5.3",
         {{__NR_waitid, EINVAL, 0, ~0U, by_pidfd}, {__NR_pidfd_getfd, ENOSYS}, {__NR_close_range, ENOSYS}}},
        {"5.4 to 5.8", {{__NR_pidfd_getfd, ENOSYS}, {__NR_close_range, ENOSYS}}},
        {"a sandbox that refuses pidfd_send_signal", {{__NR_pidfd_send_signal, EPERM}}},
    };
    return rows;
}

// Runs body in a forked child, because the filter cannot be removed from a process. What body
// changes in memory is lost; only its string comes back, or a message about what kept it from
// finishing.
std::string run_on_kernel(const KernelRow& row, const std::function<std::string()>& body, std::chrono::seconds bound) {
    int report[2];
    // Close-on-exec keeps programs started by body from holding the write end, which would keep
    // the read below from reaching its end.
    if (::pipe2(report, O_CLOEXEC) != 0) return "no pipe for the report";
    pid_t child = ::fork();
    if (child < 0) return "fork failed";
    if (child == 0) {
        ::close(report[0]);
        // Sent as it stands if tracing or the filter fails, since body then does not run.
        std::string message = "the kernel could not be imitated";
        bool ready = !row.ignores_clone_pidfd ||
                     (::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) == 0 && ::raise(SIGSTOP) == 0);
        if (ready && filter_system_calls(row.rules)) message = body();
        (void)::write(report[1], message.data(), message.size());
        ::_exit(0);
    }
    ::close(report[1]);
    std::mutex mutex;
    std::condition_variable ended;
    bool done = false, killed = false;
    // Bounds the wait: the parent blocks in waitpid, so another thread has to kill a child that
    // takes too long.
    std::thread guard([&] {
        std::unique_lock lock(mutex);
        // The done flag also covers a child that ends before this wait begins.
        if (!ended.wait_for(lock, bound, [&] { return done; })) {
            killed = true;
            ::kill(child, SIGKILL);
        }
    });
    // ptrace obeys just the tracing thread, here the one that forked, so the child is followed on
    // this thread and the guard does no more than kill.
    if (row.ignores_clone_pidfd) {
        clear_clone_pidfd_until_exit(child);
    } else {
        while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
    {
        // Changed under the lock, so the guard cannot miss it between its check and its sleep.
        std::lock_guard lock(mutex);
        done = true;
    }
    ended.notify_one();
    guard.join();
    std::string message;
    char buffer[4096];
    for (ssize_t got; (got = ::read(report[0], buffer, sizeof buffer)) > 0;) {
        message.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(report[0]);
    // Read after the join, so no lock is needed. A kill outranks whatever the child had already
    // written.
    if (killed) return "did not end within " + std::to_string(bound.count()) + " s";
    return message;
}

// Answers every HTTP request with 404 and "Repository not found.", as a
// hosting service does for a repository that does not exist.
bool answer_not_found(int client) {
    // The request is read and dropped; the answer does not depend on it.
    char request[4096];
    (void)::recv(client, request, sizeof request, 0);
    // Content-Length must match the body: "Repository not found." is 21 characters, and the
    // newline makes 22.
    static constexpr std::string_view answer =
        "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain\r\nContent-Length: 22\r\n"
        "Connection: close\r\n\r\nRepository not found.\n";
    (void)::send(client, answer.data(), answer.size(), MSG_NOSIGNAL);
    // Tells the listener to close the connection, as the header announced.
    return false;
}

// The Basic challenge is what makes an HTTP client look for a user name and password.
bool answer_unauthorized(int client) {
    char request[4096];
    (void)::recv(client, request, sizeof request, 0);
    static constexpr std::string_view answer =
        "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"notes\"\r\nContent-Length: 0\r\n"
        "Connection: close\r\n\r\n";
    (void)::send(client, answer.data(), answer.size(), MSG_NOSIGNAL);
    return false;
}

std::size_t LoopbackListener::accepted() {
    std::lock_guard lock(mutex_);
    return accepted_;
}
#endif

// The file appears before its writer has written the id, and on Windows
// the writer may still hold it where no one else can read it: it is read
// again until it holds a number.
int pid_in_file(const std::filesystem::path& file) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() <= deadline) {
        if (std::filesystem::exists(file)) {
            try {
                // An unreadable file throws in read_text and an empty one in stoi; both lead to
                // another try after 5 ms, and to -1 after 30 s. stoi stops at the newline, so
                // "1234\n" gives 1234.
                return std::stoi(read_text(file));
            } catch (const std::exception&) {
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return -1;
}

// The id goes to a side file that is then renamed, so a reader does not see half a number. pid is
// left unquoted, so "$$" is expanded by the shell that runs the text. The path must not contain a
// single quote.
std::string write_pid(const std::filesystem::path& file, const std::string& pid) {
    const std::string path = shell_text(file);
    return "echo " + pid + " > '" + path + ".new'; mv '" + path + ".new' '" + path + "'";
}

void open_every_folder(const std::filesystem::path& tree) {
    if (!on_windows) return;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(tree)) {
        // The temporary iterator opens the folder and closes it again at the end of the statement.
        if (entry.is_directory()) std::filesystem::directory_iterator{entry.path()};
    }
}

bool under_wine() {
#ifdef _WIN32
    // Wine's ntdll exports this function and that of Windows does not.
    return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
#else
    return false;
#endif
}

// Counted from the moment of the call, as is shortly(), so a stored value draws nearer while the
// test goes on.
std::chrono::system_clock::time_point long_after() { return std::chrono::system_clock::now() + std::chrono::seconds(60); }
std::chrono::system_clock::time_point shortly() {
    return std::chrono::system_clock::now() + std::chrono::milliseconds(300);
}

}  // namespace qev::test

namespace qev::platform {

// GoogleTest finds this by argument-dependent lookup, so it must stay in Wake's namespace.
void PrintTo(Wake wake, std::ostream* out) {
    // Indexed by the enumerator's number, so 1 prints "Due". The names must keep the order of
    // Wake, and a new enumerator needs its name here.
    constexpr const char* names[] = {"Changed", "Due", "Resumed", "Gone", "Stopped"};
    *out << names[static_cast<int>(wake)];
}

}  // namespace qev::platform
