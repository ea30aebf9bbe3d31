// A stop request passed on to code of the library's own, in place of
// std::stop_callback.
#pragma once

#include <functional>
#include <stop_token>

namespace qev::platform {

// Calls `action` once when `stop` is requested while the relay lives: on the
// thread that requests it, or at once in the constructor when the request
// came first. Once the destructor has returned, `action` has ended and is
// not called again.
//
// std::stop_callback promises the same, but its destructor waits for a
// callback running on another thread on a std::binary_semaphore, and where
// libstdc++ 12 has no futex (mingw-w64) that semaphore can miss its wake-up
// and wait for good. The race is the usual case here, not a rare one: the
// action wakes the owner, which then goes straight to the destructor while
// the requesting thread is still finishing the callback. This destructor
// never waits on that semaphore: a relay whose action already ran on
// another thread is freed later, and one whose action is still to run is
// freed by that run itself. Left open is only a stop requested within the
// few instructions between the destructor's look at the token and the
// callback's removal.
class StopRelay {
public:
    StopRelay(std::stop_token stop, std::function<void()> action);
    ~StopRelay();
    StopRelay(const StopRelay&) = delete;
    StopRelay& operator=(const StopRelay&) = delete;

    struct Shared;

private:
    Shared* shared_;
};

}  // namespace qev::platform
