// Stop requests from signals: the signals are blocked and read from a
// signalfd by a thread of their own, so no handler runs at an arbitrary
// point of the program and the stop callbacks run on an ordinary thread.
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>
#include <utility>

#include "platform/platform.hpp"
#include "platform/posix/fd.hpp"

namespace qev::platform {

using posix::Fd;
using posix::last_error;

struct StopSignals::State {
    std::stop_source source;
    std::atomic<int> signal{0};
    Fd signals;
    Fd quit;  // an eventfd: the watcher's cue to end
    std::thread watcher;

    void watch() {
        while (true) {
            pollfd fds[2] = {{signals.get(), POLLIN, 0}, {quit.get(), POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) continue;  // EINTR: nothing else can fail here
            if (fds[1].revents != 0) return;
            signalfd_siginfo info{};
            if (::read(signals.get(), &info, sizeof info) != sizeof info) continue;
            int expected = 0;
            signal.compare_exchange_strong(expected, static_cast<int>(info.ssi_signo));
            source.request_stop();
        }
    }
};

StopSignals::StopSignals(State* state) noexcept : state_(state) {}

StopSignals::StopSignals(StopSignals&& other) noexcept : state_(std::exchange(other.state_, nullptr)) {}

StopSignals::~StopSignals() {
    if (!state_) return;
    const std::uint64_t one = 1;
    (void)::write(state_->quit.get(), &one, sizeof one);
    state_->watcher.join();
    delete state_;
}

std::expected<StopSignals, std::error_code> StopSignals::install() {
    sigset_t set;
    ::sigemptyset(&set);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        // Blocked, an ignored signal would be queued for the signalfd rather
        // than dropped.
        struct sigaction current {};
        if (::sigaction(sig, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) continue;
        ::sigaddset(&set, sig);
    }
    auto state = std::make_unique<State>();
    state->signals = Fd(::signalfd(-1, &set, SFD_CLOEXEC));
    if (!state->signals) return std::unexpected(last_error());
    state->quit = Fd(::eventfd(0, EFD_CLOEXEC));
    if (!state->quit) return std::unexpected(last_error());
    if (int error = ::pthread_sigmask(SIG_BLOCK, &set, nullptr); error != 0) {
        return std::unexpected(std::error_code(error, std::system_category()));
    }
    try {
        state->watcher = std::thread([raw = state.get()] { raw->watch(); });
    } catch (const std::system_error& error) {
        return std::unexpected(error.code());
    }
    return StopSignals(state.release());
}

std::stop_token StopSignals::token() const { return state_->source.get_token(); }

int StopSignals::signal() const { return state_->signal.load(); }

}  // namespace qev::platform
