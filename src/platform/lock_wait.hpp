// The bounded wait for a file lock that both platforms share.
#pragma once

#include <algorithm>
#include <chrono>
#include <expected>
#include <system_error>
#include <thread>

namespace qev::platform {

// Calls try_lock (which gives true when it took the lock, false when another
// holder has it, or an error) until it succeeds or `wait` has passed.
//
// Neither platform has a blocking lock call with a time-out. On POSIX one
// can only be cut short by a signal, which means a handler installed in the
// host program and a timer aimed at one thread; a library must not take over
// either. On Windows an overlapped LockFileEx with a timed wait would do, but
// Wine, where the Windows side is tested, leaves such a wait pending even
// after the holder lets go. So both try without blocking and back off: short
// pauses first, since a holder keeps the lock for one read and one write,
// then at most 50 ms, which bounds how late a freed lock is noticed.
template <class TryLock>
std::expected<void, std::error_code> wait_for_lock(TryLock try_lock, std::chrono::milliseconds wait) {
    using namespace std::chrono;
    const auto deadline = steady_clock::now() + wait;
    milliseconds pause(1);
    for (;;) {
        std::expected<bool, std::error_code> taken = try_lock();
        if (!taken) return std::unexpected(taken.error());
        if (*taken) return {};
        const auto now = steady_clock::now();
        if (now >= deadline) return std::unexpected(std::make_error_code(std::errc::timed_out));
        std::this_thread::sleep_for(std::min<steady_clock::duration>(pause, deadline - now));
        pause = std::min(pause * 2, milliseconds(50));
    }
}

}  // namespace qev::platform
