// Child processes on POSIX: fork and execve with every descriptor
// close-on-exec, exec failure reported through a close-on-exec pipe, and the
// child leading its own process group so that one kill reaches every helper
// it starts.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <utility>

#include "platform/platform.hpp"
#include "platform/posix/fd.hpp"

extern char** environ;

namespace qev::platform {

namespace {

using posix::Fd;
using posix::last_error;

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

// The search path is walked here, in the parent, because execvp may allocate
// and only async-signal-safe calls are allowed between fork and exec.
std::expected<std::string, std::error_code> find_program(const std::string& name) {
    if (name.empty()) return std::unexpected(std::make_error_code(std::errc::no_such_file_or_directory));
    if (name.find('/') != std::string::npos) return name;
    const char* path = ::getenv("PATH");
    std::string search = path ? path : "/bin:/usr/bin";
    std::size_t start = 0;
    while (start <= search.size()) {
        std::size_t end = search.find(':', start);
        if (end == std::string::npos) end = search.size();
        std::string dir = search.substr(start, end - start);
        std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + name;
        if (is_executable_file(candidate)) return candidate;
        start = end + 1;
    }
    return std::unexpected(std::make_error_code(std::errc::no_such_file_or_directory));
}

// Between fork and exec: async-signal-safe calls only.
[[noreturn]] void exec_child(const char* program, char* const* argv, const int (&stdio)[3], int error_pipe) {
    struct sigaction default_action{};
    default_action.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) {
        if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &default_action, nullptr);
    }
    sigset_t none;
    ::sigemptyset(&none);
    ::pthread_sigmask(SIG_SETMASK, &none, nullptr);

    int error = 0;
    if (::setpgid(0, 0) != 0) error = errno;
    for (int target = 0; target < 3 && error == 0; ++target) {
        if (stdio[target] >= 0 && ::dup2(stdio[target], target) < 0) error = errno;
    }
    if (error == 0) {
        // Descriptors the embedding program opened without close-on-exec
        // must not leak into git and its helpers.
        if (error_pipe > 3) ::close_range(3, static_cast<unsigned>(error_pipe - 1), 0);
        ::close_range(static_cast<unsigned>(error_pipe + 1), UINT_MAX, 0);
        ::execve(program, argv, environ);
        error = errno;
    }
    while (::write(error_pipe, &error, sizeof error) < 0 && errno == EINTR) {
    }
    ::_exit(127);
}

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

// Reads what is available into the tail of out without zero-filling the
// spare room first. The buffer doubles when it runs short, grown here rather
// than by the string so that the new one is advised before the copy touches
// it. Returns false at end of stream.
std::expected<bool, std::error_code> read_some(int fd, std::string& out) {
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
    const std::size_t room = out.capacity() - used;
    ssize_t got = 0;
    out.resize_and_overwrite(used + room, [&](char* data, std::size_t) {
        do {
            got = ::read(fd, data + used, room);
        } while (got < 0 && errno == EINTR);
        return used + static_cast<std::size_t>(std::max<ssize_t>(got, 0));
    });
    if (got < 0) return std::unexpected(last_error());
    return got > 0;
}

}  // namespace

struct Child::State {
    pid_t pid = -1;
    Fd in, out, err;
    bool exited = false;
    int exit_code = 0;
};

Child::Child(State* state) noexcept : state_(state) {}

Child::Child(Child&& other) noexcept : state_(std::exchange(other.state_, nullptr)) {}

Child::~Child() {
    if (!state_) return;
    if (!state_->exited) terminate_tree();
    while (::waitpid(state_->pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    delete state_;
}

std::expected<Child, std::error_code> Child::spawn(const Command& command) {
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
    int stdio[3] = {-1, -1, -1};
    const Stdio modes[3] = {command.in, command.out, command.err};
    for (int i = 0; i < 3; ++i) {
        if (modes[i] == Stdio::Null) {
            auto fd = need_null();
            if (!fd) return std::unexpected(fd.error());
            stdio[i] = *fd;
        } else if (modes[i] == Stdio::Pipe) {
            auto pipe = make_pipe();
            if (!pipe) return std::unexpected(pipe.error());
            bool child_reads = i == 0;
            child_ends[i] = std::move(child_reads ? pipe->read : pipe->write);
            (i == 0 ? state->in : i == 1 ? state->out : state->err) =
                std::move(child_reads ? pipe->write : pipe->read);
            stdio[i] = child_ends[i].get();
        }
    }
    auto error_pipe = make_pipe();
    if (!error_pipe) return std::unexpected(error_pipe.error());

    // With every signal blocked, no handler of the parent's can run in the
    // child before exec_child has put the defaults back.
    sigset_t all, previous;
    ::sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &previous);
    pid_t pid = ::fork();
    if (pid == 0) exec_child(program->c_str(), argv.data(), stdio, error_pipe->write.get());
    int fork_error = errno;
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (pid < 0) return std::unexpected(std::error_code(fork_error, std::system_category()));

    state->pid = pid;
    error_pipe->write.reset();
    for (auto& end : child_ends) end.reset();

    int child_error = 0;
    ssize_t got;
    do {
        got = ::read(error_pipe->read.get(), &child_error, sizeof child_error);
    } while (got < 0 && errno == EINTR);
    if (got > 0) {
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        return std::unexpected(std::error_code(child_error, std::system_category()));
    }
    return Child(state.release());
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

    // One blocking poll over every open end: the child can never stall on a
    // full pipe, and nothing here sleeps or spins.
    while (state_->in || state_->out || state_->err) {
        pollfd fds[3];
        Fd* owners[3];
        nfds_t count = 0;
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
        for (nfds_t i = 0; i < count; ++i) {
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
            auto more = read_some(fd.get(), &fd == &state_->out ? finished.out : finished.err);
            if (!more) return std::unexpected(more.error());
            if (!*more) fd.reset();
        }
    }

    // WNOWAIT leaves the child a zombie, so its process id and group cannot
    // be reused while another thread may still call terminate_tree().
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(state_->pid), &info, WEXITED | WNOWAIT) != 0) {
        if (errno != EINTR) return std::unexpected(last_error());
    }
    state_->exited = true;
    state_->exit_code = info.si_code == CLD_EXITED ? info.si_status : 1;
    finished.exit_code = state_->exit_code;
    return finished;
}

void Child::terminate_tree() noexcept {
    if (state_ && state_->pid > 0) ::kill(-state_->pid, SIGKILL);
}

}  // namespace qev::platform
