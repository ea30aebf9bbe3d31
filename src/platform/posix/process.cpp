// Child processes on POSIX. git is started with clone(CLONE_VM | CLONE_VFORK):
// unlike fork, nothing of the host's memory is copied, so a start costs the
// same in a 10 MiB host as in a 4 GiB one, and unlike posix_spawn the child
// can be given the parent-death signal. The child leads a session of its
// own: no controlling terminal (a prompt fails instead of stopping git), and
// one process group that a signal reaches as a whole. A pidfd, taken by the
// clone itself, waits for the exit alongside the pipes and signals the child
// without any race against a recycled process id.
//
// Kernels before 5.4 (and sandboxes) lack some of the pidfd calls: clone
// ignores CLONE_PIDFD before 5.2 or is refused it, and waitid(P_PIDFD) comes
// only with 5.4. There a thread blocked in waitid on the process id stands
// in for the pidfd, and kill() signals the child. That stays as safe: the
// child is not reaped before the Child goes, so its id is not handed out
// again while it is in use here.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/platform.hpp"
#include "platform/posix/fd.hpp"

extern char** environ;

// glibc's own name for clone. ThreadSanitizer intercepts clone as if it were
// fork and resets its bookkeeping in the child, which under CLONE_VM is the
// parent's; this name reaches glibc directly in every build.
extern "C" int __clone(int (*fn)(void*), void* stack, int flags, void* arg, ...);

namespace qev::platform {

namespace {

using posix::Fd;
using posix::last_error;

// How long a tree asked to end with SIGTERM gets before SIGKILL. git removes
// its lock files in its SIGTERM handler, which takes microseconds; the rest
// of the budget is for a loaded machine. Kept under 100 ms so that a
// cancelled call returns within that even when git ignores SIGTERM.
constexpr std::chrono::milliseconds terminate_grace{90};

// What a kernel without a pidfd call, or a sandbox that refuses it, answers.
bool lacks_pidfds(int error) { return error == EINVAL || error == ENOSYS || error == EPERM; }

// Keeps every descriptor above 2, so that the child's dup2 onto 0, 1 and 2
// can never clobber a pipe end it still has to move, even when the parent
// runs with a standard stream closed.
std::expected<Fd, std::error_code> above_stdio(int fd) {
    if (fd > 2) return Fd(fd);
    int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    int saved = errno;
    ::close(fd);
    if (moved < 0) return std::unexpected(std::error_code(saved, std::system_category()));
    return Fd(moved);
}

struct Pipe {
    Fd read;
    Fd write;
};

std::expected<Pipe, std::error_code> make_pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(last_error());
    auto read = above_stdio(fds[0]);
    auto write = above_stdio(fds[1]);
    if (!read) return std::unexpected(read.error());
    if (!write) return std::unexpected(write.error());
    return Pipe{std::move(*read), std::move(*write)};
}

bool is_executable_file(const std::string& path) {
    struct stat info{};
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// Only absolute entries are searched. An empty or relative one ("", ".",
// "sub/..") would resolve against the current directory, which for the
// library is the repository being synced: an executable "git" committed
// there would run in place of the real one.
std::expected<std::string, std::error_code> find_program(const std::string& name) {
    if (name.empty()) return std::unexpected(std::make_error_code(std::errc::no_such_file_or_directory));
    if (name.find('/') != std::string::npos) return name;
    const char* path = ::getenv("PATH");
    std::string_view search = path ? path : "/bin:/usr/bin";
    while (true) {
        std::size_t end = search.find(':');
        std::string_view dir = search.substr(0, end);
        if (dir.starts_with('/')) {
            std::string candidate = std::string(dir) + "/" + name;
            if (is_executable_file(candidate)) return candidate;
        }
        if (end == std::string_view::npos) break;
        search.remove_prefix(end + 1);
    }
    return std::unexpected(std::make_error_code(std::errc::no_such_file_or_directory));
}

// A C string ends at its first NUL, so an argument holding one would reach
// the child cut short.
bool holds_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

// The highest descriptor the child closes one by one when neither
// close_range nor /proc is to be had.
int descriptor_bound() {
    rlimit limit{};
    constexpr rlim_t fallback = 1 << 20;
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return fallback;
    return static_cast<int>(std::min<rlim_t>(limit.rlim_cur, INT_MAX));
}

// What the child needs, prepared by the parent: between clone and exec the
// child shares the parent's memory and may only make system calls.
struct ChildSetup {
    const char* path;
    char* const* argv;
    char* const* envp;
    int stdio[3];
    int close_bound;
    pid_t parent;
    int error;  // written by the child when it cannot exec
};

// Whether an environment entry ("NAME=value") names the variable.
bool names(const char* entry, const std::string& name) {
    return std::strncmp(entry, name.c_str(), name.size()) == 0 && entry[name.size()] == '=';
}

// A variable that no entry of an environment can hold: an empty name, or
// one with "=", or a NUL in the name or value.
bool unwritable(const std::string& name, std::string_view value) {
    return name.empty() || name.find('=') != std::string::npos || holds_nul(name) || holds_nul(value);
}

// The environment the child gets: the caller's without the names the
// overrides give, each override that has a value, and each default that
// neither names. Built here, since the child may not allocate.
class ChildEnvironment {
public:
    explicit ChildEnvironment(const Command& command) {
        const auto& overrides = command.env_overrides;
        if (command.env_defaults.empty() && overrides.empty()) return;
        const auto overridden = [&](const char* entry) {
            return std::ranges::any_of(overrides, [&](const auto& variable) { return names(entry, variable.first); });
        };
        for (char** entry = environ; *entry; ++entry) {
            if (!overridden(*entry)) pointers_.push_back(*entry);
        }
        for (const auto& [name, value] : overrides) {
            if (value) added_.push_back(name + "=" + *value);
        }
        for (const auto& [name, value] : command.env_defaults) {
            const auto same = [&](const char* entry) { return names(entry, name); };
            bool named = std::ranges::any_of(pointers_, same) ||
                         std::ranges::any_of(overrides, [&](const auto& variable) { return variable.first == name; });
            if (!named) added_.push_back(name + "=" + value);
        }
        for (auto& entry : added_) pointers_.push_back(entry.data());
        pointers_.push_back(nullptr);
    }
    char* const* envp() const { return pointers_.empty() ? environ : pointers_.data(); }

private:
    std::vector<std::string> added_;
    std::vector<char*> pointers_;
};

// The kernel's own layout for rt_sigaction.
struct KernelSigaction {
    void (*handler)(int);
    unsigned long flags;
    void (*restorer)();
    std::uint64_t mask;
};

// Closes every descriptor from 3 up that /proc/self/fd lists, in system
// calls only, as glibc's closefrom does without close_range: unlike a loop
// up to the descriptor limit it costs what is open, and it also reaches a
// descriptor above a limit that was lowered after it was opened. False when
// /proc cannot be read.
__attribute__((no_sanitize_address, no_sanitize("thread"), always_inline)) inline bool close_listed(int bound) {
    long dir = ::syscall(SYS_openat, AT_FDCWD, "/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0 && errno == EMFILE) {
        // A full table has room for the directory once one is closed.
        for (int fd = 3; fd < bound; ++fd) {
            if (::syscall(SYS_close, fd) == 0) break;
        }
        dir = ::syscall(SYS_openat, AT_FDCWD, "/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    }
    if (dir < 0) return false;
    alignas(dirent64) char buffer[1024];
    bool read_all = false;
    while (true) {
        long got = ::syscall(SYS_getdents64, dir, buffer, sizeof buffer);
        if (got <= 0) {
            read_all = got == 0;
            break;
        }
        bool closed = false;
        for (long at = 0; at < got;) {
            unsigned short length;
            __builtin_memcpy(&length, buffer + at + offsetof(dirent64, d_reclen), sizeof length);
            const char* name = buffer + at + offsetof(dirent64, d_name);
            at += length;
            long fd = 0;
            for (const char* digit = name; *digit >= '0' && *digit <= '9'; ++digit) fd = 10 * fd + (*digit - '0');
            if (name[0] < '0' || name[0] > '9' || fd < 3 || fd == dir) continue;
            ::syscall(SYS_close, fd);
            closed = true;
        }
        // Closing changes the listing under the reader: start it over.
        if (closed && ::syscall(SYS_lseek, dir, 0, SEEK_SET) < 0) break;
    }
    ::syscall(SYS_close, dir);
    return read_all;
}

// Runs on its own small stack in the parent's memory, with every signal
// blocked, until execve. Everything goes straight to the kernel: a library
// wrapper (or a sanitizer's interceptor) could touch state the parent shares
// with it. The handlers are set to their defaults before the mask is lifted,
// so no handler of the host's can run here.
__attribute__((no_sanitize_address, no_sanitize("thread"))) int child_main(void* arg) {
    auto* setup = static_cast<ChildSetup*>(arg);
    const KernelSigaction default_action{SIG_DFL, 0, nullptr, 0};
    for (long sig = 1; sig < 65; ++sig) {
        if (sig != SIGKILL && sig != SIGSTOP) ::syscall(SYS_rt_sigaction, sig, &default_action, nullptr, 8);
    }
    long error = 0;
    if (::syscall(SYS_setsid) < 0) error = errno;
    // The signal comes when the thread that started git ends; run_git blocks
    // that thread for the whole call, so it comes when the host dies.
    if (error == 0 && ::syscall(SYS_prctl, PR_SET_PDEATHSIG, SIGTERM, 0, 0, 0) != 0) error = errno;
    if (error == 0 && ::syscall(SYS_getppid) != setup->parent) ::syscall(SYS_exit_group, 127);
    for (int target = 0; target < 3 && error == 0; ++target) {
        if (setup->stdio[target] >= 0 && ::syscall(SYS_dup2, setup->stdio[target], target) < 0) error = errno;
    }
    if (error == 0) {
        // Descriptors the host opened without close-on-exec must not leak
        // into git and its helpers.
        if (::syscall(SYS_close_range, 3U, ~0U, 0U) != 0 && !close_listed(setup->close_bound)) {
            for (int fd = 3; fd < setup->close_bound; ++fd) ::syscall(SYS_close, fd);
        }
        const std::uint64_t none = 0;
        ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &none, nullptr, 8);
        ::syscall(SYS_execve, setup->path, setup->argv, setup->envp);
        error = errno;
    }
    setup->error = static_cast<int>(error);
    ::syscall(SYS_exit_group, 127);
    return 127;
}

// The child's stack for the moment between clone and exec.
class CloneStack {
public:
    static constexpr std::size_t size = 64 * 1024;
    CloneStack() : base_(::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0)) {}
    ~CloneStack() {
        if (base_ != MAP_FAILED) ::munmap(base_, size);
    }
    CloneStack(const CloneStack&) = delete;
    CloneStack& operator=(const CloneStack&) = delete;
    explicit operator bool() const { return base_ != MAP_FAILED; }
    void* top() const { return static_cast<char*>(base_) + size; }

private:
    void* base_;
};

// SIGPIPE is process-directed by default; while this thread writes to a child
// that may have gone away, it is blocked here and any instance the write
// raised is consumed, leaving the embedding program's handling untouched.
class SigpipeShield {
public:
    SigpipeShield() {
        sigset_t pipe_only;
        ::sigemptyset(&pipe_only);
        ::sigaddset(&pipe_only, SIGPIPE);
        sigset_t pending;
        ::sigpending(&pending);
        was_pending_ = ::sigismember(&pending, SIGPIPE) == 1;
        ::pthread_sigmask(SIG_BLOCK, &pipe_only, &previous_);
    }
    ~SigpipeShield() {
        if (!was_pending_) {
            sigset_t pipe_only;
            ::sigemptyset(&pipe_only);
            ::sigaddset(&pipe_only, SIGPIPE);
            timespec zero{};
            while (::sigtimedwait(&pipe_only, nullptr, &zero) == SIGPIPE) {
            }
        }
        ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
    }
    SigpipeShield(const SigpipeShield&) = delete;
    SigpipeShield& operator=(const SigpipeShield&) = delete;

private:
    sigset_t previous_{};
    bool was_pending_ = false;
};

// Output is collected into memory touched here for the first time, and on
// virtual machines the page faults of that first touch cost far more than
// the pipe: one fault per 4 KiB page. Large buffers therefore ask for
// transparent huge pages, one fault per 2 MiB, before anything touches them.
void advise_huge_pages(char* data, std::size_t size) {
#ifdef MADV_HUGEPAGE
    constexpr std::uintptr_t huge = 2 * 1024 * 1024;
    auto start = reinterpret_cast<std::uintptr_t>(data);
    std::uintptr_t begin = (start + huge - 1) & ~(huge - 1);
    std::uintptr_t end = (start + size) & ~(huge - 1);
    if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#endif
}

// Reads at most `most` bytes of what is available into the tail of out
// without zero-filling the spare room first. The buffer doubles when it runs
// short, grown here rather than by the string so that the new one is advised
// before the copy touches it. Returns the count read, 0 at end of stream.
std::expected<std::size_t, std::error_code> read_some(int fd, std::string& out, std::size_t most = SIZE_MAX) {
    constexpr std::size_t min_room = 64 * 1024;
    const std::size_t used = out.size();
    if (out.capacity() - used < min_room) {
        std::string bigger;
        bigger.resize_and_overwrite(2 * used + min_room, [&](char* data, std::size_t size) {
            advise_huge_pages(data, size);
            std::memcpy(data, out.data(), used);
            return used;
        });
        out.swap(bigger);
    }
    const std::size_t room = std::min(out.capacity() - used, most);
    ssize_t got = 0;
    out.resize_and_overwrite(used + room, [&](char* data, std::size_t) {
        do {
            got = ::read(fd, data + used, room);
        } while (got < 0 && errno == EINTR);
        return used + static_cast<std::size_t>(std::max<ssize_t>(got, 0));
    });
    if (got < 0) return std::unexpected(last_error());
    return static_cast<std::size_t>(got);
}

// Once git has exited its output is complete: what is in the pipe now is
// taken, and whoever else still holds the other end is not waited for.
std::error_code drain_available(Fd& fd, std::string& out) {
    int available = 0;
    if (::ioctl(fd.get(), FIONREAD, &available) != 0) return last_error();
    auto left = static_cast<std::size_t>(available);
    while (left > 0) {
        auto got = read_some(fd.get(), out, left);
        if (!got) return got.error();
        if (*got == 0) break;
        left -= *got;
    }
    fd.reset();
    return {};
}

}  // namespace

struct Child::State {
    pid_t pid = -1;  // also the id of its session and process group
    Fd pidfd;        // none where the kernel has no pidfds
    // Without a pidfd: readable once the child has exited, set by the
    // thread blocked in waitid for it.
    Fd exit_event;
    std::thread exit_waiter;
    Fd in, out, err;
    bool exited = false;
    // Set once the child is known to have been reaped by someone else (a
    // host that ignores SIGCHLD or reaps every child): from then on its id
    // may belong to another process, so nothing is signalled any more.
    std::atomic<bool> reaped_elsewhere{false};

    // Readable once the child has exited.
    int exit_fd() const { return pidfd ? pidfd.get() : exit_event.get(); }

    // waitid on the child by the surest name there is; 0 or the error.
    int wait_for_exit(siginfo_t& info, int options) const {
        auto type = pidfd ? static_cast<idtype_t>(P_PIDFD) : P_PID;
        auto id = static_cast<id_t>(pidfd ? pidfd.get() : pid);
        while (::waitid(type, id, &info, options) != 0) {
            if (errno != EINTR) return errno;
        }
        return 0;
    }

    // Takes the exit status, so that no zombie is left behind.
    void reap() const {
        siginfo_t info{};
        (void)wait_for_exit(info, WEXITED);
    }

    std::error_code watch_exit();
};

// The thread runs with every signal blocked, so none of the host's
// handlers runs on it, and ends once the child has exited or was reaped.
std::error_code Child::State::watch_exit() {
    int fd = ::eventfd(0, EFD_CLOEXEC);
    if (fd < 0) return last_error();
    exit_event = Fd(fd);
    sigset_t all, previous;
    ::sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &previous);
    std::error_code error;
    try {
        exit_waiter = std::thread([child = pid, fd] {
            siginfo_t info{};
            while (::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
            }
            const std::uint64_t one = 1;
            (void)::write(fd, &one, sizeof one);
        });
    } catch (const std::system_error& failed) {
        error = failed.code();
    }
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return error;
}

Child::Child(State* state) noexcept : state_(state) {}

Child::Child(Child&& other) noexcept : state_(std::exchange(other.state_, nullptr)) {}

Child::~Child() {
    if (!state_) return;
    if (!state_->exited) terminate_tree();
    if (state_->exit_waiter.joinable()) state_->exit_waiter.join();
    if (!state_->reaped_elsewhere.load()) state_->reap();
    delete state_;
}

std::expected<Child, std::error_code> Child::spawn(const Command& command) {
    const auto invalid = std::make_error_code(std::errc::invalid_argument);
    if (holds_nul(command.program)) return std::unexpected(invalid);
    for (const auto& arg : command.args) {
        if (holds_nul(arg)) return std::unexpected(invalid);
    }
    for (const auto& [name, value] : command.env_defaults) {
        if (unwritable(name, value)) return std::unexpected(invalid);
    }
    for (const auto& [name, value] : command.env_overrides) {
        if (unwritable(name, value.value_or(""))) return std::unexpected(invalid);
    }
    auto program = find_program(command.program);
    if (!program) return std::unexpected(program.error());

    std::vector<char*> argv;
    argv.reserve(command.args.size() + 2);
    argv.push_back(const_cast<char*>(command.program.c_str()));
    for (const auto& arg : command.args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);

    Fd null_device;
    auto need_null = [&]() -> std::expected<int, std::error_code> {
        if (!null_device) {
            auto fd = above_stdio(::open("/dev/null", O_RDWR | O_CLOEXEC));
            if (!fd) return std::unexpected(fd.error());
            null_device = std::move(*fd);
        }
        return null_device.get();
    };

    auto state = std::make_unique<State>();
    Fd child_ends[3];
    const ChildEnvironment environment(command);
    ChildSetup setup{program->c_str(), argv.data(), environment.envp(), {-1, -1, -1}, descriptor_bound(),
                     ::getpid(), 0};
    const Stdio modes[3] = {command.in, command.out, command.err};
    for (int i = 0; i < 3; ++i) {
        if (modes[i] == Stdio::Null) {
            auto fd = need_null();
            if (!fd) return std::unexpected(fd.error());
            setup.stdio[i] = *fd;
        } else if (modes[i] == Stdio::Pipe) {
            auto pipe = make_pipe();
            if (!pipe) return std::unexpected(pipe.error());
            bool child_reads = i == 0;
            child_ends[i] = std::move(child_reads ? pipe->read : pipe->write);
            (i == 0 ? state->in : i == 1 ? state->out : state->err) =
                std::move(child_reads ? pipe->write : pipe->read);
            setup.stdio[i] = child_ends[i].get();
        }
    }
    CloneStack stack;
    if (!stack) return std::unexpected(last_error());

    // With every signal blocked, nothing can be delivered to the child before
    // it has put the default handlers back. CLONE_VFORK holds this thread
    // until the child has exec'd or exited, so setup.error is final after.
    sigset_t all, previous;
    ::sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &previous);
    constexpr int flags = CLONE_VM | CLONE_VFORK | SIGCHLD;
    int pidfd = -1;
    pid_t pid = ::__clone(child_main, stack.top(), flags | CLONE_PIDFD, &setup, &pidfd);
    int clone_error = errno;
    if (pid < 0 && lacks_pidfds(clone_error)) {
        pid = ::__clone(child_main, stack.top(), flags, &setup, nullptr);
        clone_error = errno;
    }
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (pid < 0) return std::unexpected(std::error_code(clone_error, std::system_category()));

    state->pid = pid;
    state->pidfd = Fd(pidfd);
    if (state->pidfd) {
        // A pidfd that waitid does not take (5.2 and 5.3) cannot be waited
        // on at all: polling it on 5.2 even says it has exited at once.
        siginfo_t info{};
        if (lacks_pidfds(state->wait_for_exit(info, WEXITED | WNOHANG | WNOWAIT))) state->pidfd.reset();
    }
    if (setup.error != 0) {
        // Reaped here: nothing of a start that failed is left behind.
        state->reap();
        return std::unexpected(std::error_code(setup.error, std::system_category()));
    }
    Child child(state.release());
    if (!child.state_->pidfd) {
        // Should the thread not start, the Child ends git before returning.
        if (auto error = child.state_->watch_exit()) return std::unexpected(error);
    }
    return child;
}

std::expected<Finished, std::error_code> Child::wait(std::string_view stdin_text) {
    Finished finished;
    std::optional<SigpipeShield> shield;
    std::size_t written = 0;
    if (state_->in) {
        if (stdin_text.empty()) {
            state_->in.reset();
        } else {
            shield.emplace();
            ::fcntl(state_->in.get(), F_SETFL, ::fcntl(state_->in.get(), F_GETFL) | O_NONBLOCK);
        }
    }

    // One blocking poll over the child's exit and every open end: the child
    // can never stall on a full pipe, and nothing here sleeps or spins. The
    // call ends with git's own exit, not with the last holder of a pipe.
    while (true) {
        pollfd fds[4];
        Fd* owners[4];
        nfds_t count = 0;
        fds[count] = {state_->exit_fd(), POLLIN, 0};
        owners[count++] = nullptr;
        if (state_->in) {
            fds[count] = {state_->in.get(), POLLOUT, 0};
            owners[count++] = &state_->in;
        }
        if (state_->out) {
            fds[count] = {state_->out.get(), POLLIN, 0};
            owners[count++] = &state_->out;
        }
        if (state_->err) {
            fds[count] = {state_->err.get(), POLLIN, 0};
            owners[count++] = &state_->err;
        }
        if (::poll(fds, count, -1) < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(last_error());
        }
        if (fds[0].revents != 0) break;
        for (nfds_t i = 1; i < count; ++i) {
            if (fds[i].revents == 0) continue;
            Fd& fd = *owners[i];
            if (&fd == &state_->in) {
                ssize_t put = ::write(fd.get(), stdin_text.data() + written, stdin_text.size() - written);
                if (put > 0) written += static_cast<std::size_t>(put);
                // A child that stops reading or ends early is its own
                // business; what it made of its input shows in its exit.
                bool retry = put < 0 && (errno == EAGAIN || errno == EINTR);
                if (written == stdin_text.size() || (put < 0 && !retry)) fd.reset();
                continue;
            }
            auto got = read_some(fd.get(), &fd == &state_->out ? finished.out : finished.err);
            if (!got) return std::unexpected(got.error());
            if (*got == 0) fd.reset();
        }
    }

    state_->in.reset();
    if (state_->out) {
        if (auto error = drain_available(state_->out, finished.out)) return std::unexpected(error);
    }
    if (state_->err) {
        if (auto error = drain_available(state_->err, finished.err)) return std::unexpected(error);
    }

    // WNOWAIT leaves the child a zombie, so its process id and group cannot
    // be reused while another thread may still call terminate_tree().
    siginfo_t info{};
    if (int error = state_->wait_for_exit(info, WEXITED | WNOWAIT)) {
        if (error == ECHILD) state_->reaped_elsewhere.store(true);
        return std::unexpected(std::error_code(error, std::system_category()));
    }
    state_->exited = true;
    finished.exit_code = info.si_code == CLD_EXITED ? info.si_status : 1;
    return finished;
}

namespace {

// Signals the child, then its group; false once the child is known to have
// been reaped by someone else. Only while it has not been reaped does its id
// still name its group, so the group is signalled only after that is known.
// The pidfd reaches the child itself or reports ESRCH once it was reaped;
// without one, a waitid that reaps nothing tells the same, and kill() is
// safe since the id cannot have been reused.
bool signal_tree(int pidfd, pid_t pid, int sig) noexcept {
    bool by_pid = pidfd < 0;
    if (!by_pid && ::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0U) != 0) {
        if (errno == ESRCH) return false;
        by_pid = lacks_pidfds(errno);
    }
    if (by_pid) {
        siginfo_t info{};
        if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 && errno == ECHILD) {
            return false;
        }
        ::kill(pid, sig);
    }
    ::kill(-pid, sig);
    return true;
}

// Waits at most `grace` for the child to exit; false when it still runs.
bool exits_within(int exit_fd, std::chrono::milliseconds grace) {
    auto deadline = std::chrono::steady_clock::now() + grace;
    while (true) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd exit{exit_fd, POLLIN, 0};
        int ready = ::poll(&exit, 1, static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0)));
        if (ready >= 0 || errno != EINTR) return ready > 0;
    }
}

}  // namespace

void Child::terminate_tree() noexcept {
    if (!state_ || state_->reaped_elsewhere.load()) return;
    int pidfd = state_->pidfd.get();
    // The grace lasts while git runs. Its helpers got the same SIGTERM at
    // the same moment; once git has gone, they are not waited for.
    if (signal_tree(pidfd, state_->pid, SIGTERM)) {
        (void)exits_within(state_->exit_fd(), terminate_grace);
        if (signal_tree(pidfd, state_->pid, SIGKILL)) return;
    }
    state_->reaped_elsewhere.store(true);
}

}  // namespace qev::platform
