// Stop requests from the console. Windows calls the handler on a thread of
// its own; for a closing console it ends the process as soon as the handler
// returns, so the handler waits there until the program has finished with
// the stop (or the system's own few seconds run out).
#include <signal.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <shared_mutex>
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
    // Removing the handler does not wait for a call already running on the
    // system's thread, so the state is let go only under the exclusive lock,
    // once no handler holds it.
    static inline std::shared_mutex in_use;
    static inline State* current = nullptr;

    std::stop_source source;
    std::atomic<int> signal{0};
    win32::Handle finished;  // set once the program has finished with the stop

    static BOOL WINAPI handle(DWORD event) {
        int sig = event == CTRL_C_EVENT       ? SIGINT
                  : event == CTRL_BREAK_EVENT ? sigbreak
                  : event == CTRL_CLOSE_EVENT ? sighup
                                              : 0;
        std::shared_lock lock(in_use);
        State* state = current;
        if (sig == 0 || state == nullptr) return FALSE;
        int expected = 0;
        state->signal.compare_exchange_strong(expected, sig);
        state->source.request_stop();
        if (event == CTRL_CLOSE_EVENT) ::WaitForSingleObject(state->finished.get(), INFINITE);
        return TRUE;
    }
};

StopSignals::StopSignals(State* state) noexcept : state_(state) {}

StopSignals::StopSignals(StopSignals&& other) noexcept : state_(std::exchange(other.state_, nullptr)) {}

StopSignals::~StopSignals() {
    if (!state_) return;
    ::SetConsoleCtrlHandler(State::handle, FALSE);
    // A close event's handler is let go first, as it holds the shared lock
    // while it waits; the system ends the process once it returns.
    ::SetEvent(state_->finished.get());
    {
        std::unique_lock lock(State::in_use);
        State::current = nullptr;
    }
    delete state_;
}

std::expected<StopSignals, std::error_code> StopSignals::install() {
    auto state = std::make_unique<State>();
    state->finished = win32::Handle(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!state->finished) return std::unexpected(std::error_code(static_cast<int>(::GetLastError()), std::system_category()));
    {
        std::unique_lock lock(State::in_use);
        State::current = state.get();
    }
    if (!::SetConsoleCtrlHandler(State::handle, TRUE)) {
        std::unique_lock lock(State::in_use);
        State::current = nullptr;
        return std::unexpected(std::error_code(static_cast<int>(::GetLastError()), std::system_category()));
    }
    return StopSignals(state.release());
}

std::stop_token StopSignals::token() const { return state_->source.get_token(); }

int StopSignals::signal() const { return state_->signal.load(); }

}  // namespace qev::platform
