// Stop requests from the console. Windows calls the handler on a thread of
// its own and, for a closing console, ends the process as soon as the
// handler returns; so that handler never returns, and the program's own exit
// ends its thread once the stop has been dealt with.
#include <signal.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <utility>

#include "platform/platform.hpp"
#include "platform/windows/win32.hpp"

namespace qev::platform {

namespace {

constexpr int sigbreak = 21;
constexpr int sighup = 1;

}  // namespace

struct StopSignals::State {
    // The handler is a plain function; it finds the one installed state here.
    // Windows calls it holding the console's lock, which
    // SetConsoleCtrlHandler takes too: a handler that waits on the program
    // must never meet a removal of the handler, or the two wait for each
    // other for good. So the mutex is held only for moments, and a state
    // whose close handler waits is kept, handler and all, until the exit.
    static inline std::mutex in_use;
    static inline State* current = nullptr;

    std::stop_source source;
    std::atomic<int> signal{0};
    bool held = false;  // a close handler waits on the program

    static BOOL WINAPI handle(DWORD event) {
        int sig = event == CTRL_C_EVENT       ? SIGINT
                  : event == CTRL_BREAK_EVENT ? sigbreak
                  : event == CTRL_CLOSE_EVENT ? sighup
                                              : 0;
        {
            std::lock_guard lock(in_use);
            State* state = current;
            if (sig == 0 || state == nullptr) return FALSE;
            int expected = 0;
            state->signal.compare_exchange_strong(expected, sig);
            if (event == CTRL_CLOSE_EVENT) state->held = true;
            state->source.request_stop();
        }
        if (event != CTRL_CLOSE_EVENT) return TRUE;
        // Until the program exits, or the system's few seconds run out.
        for (;;) ::Sleep(INFINITE);
    }
};

StopSignals::StopSignals(State* state) noexcept : state_(state) {}

StopSignals::StopSignals(StopSignals&& other) noexcept : state_(std::exchange(other.state_, nullptr)) {}

StopSignals::~StopSignals() {
    if (!state_) return;
    {
        std::lock_guard lock(State::in_use);
        // The program is on its way out: the waiting handler's thread ends
        // with it, and the state it was given stays valid until then.
        if (state_->held) return;
        State::current = nullptr;
    }
    // No handler can wait on the program from here on: one that comes now
    // finds no state and leaves the event to the system.
    ::SetConsoleCtrlHandler(State::handle, FALSE);
    delete state_;
}

std::expected<StopSignals, std::error_code> StopSignals::install() {
    auto state = std::make_unique<State>();
    {
        std::lock_guard lock(State::in_use);
        State::current = state.get();
    }
    if (!::SetConsoleCtrlHandler(State::handle, TRUE)) {
        std::lock_guard lock(State::in_use);
        State::current = nullptr;
        return std::unexpected(std::error_code(static_cast<int>(::GetLastError()), std::system_category()));
    }
    return StopSignals(state.release());
}

std::stop_token StopSignals::token() const { return state_->source.get_token(); }

int StopSignals::signal() const { return state_->signal.load(); }

}  // namespace qev::platform
