// The stop relay: std::stop_callback's promises, and a destructor that does
// not hang where libstdc++'s can (mingw-w64, run under Wine here).
#include "platform/stop_relay.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <thread>

namespace {

using qev::platform::StopRelay;
using namespace std::chrono_literals;

// Set once, waited for by another thread.
class Flag {
public:
    void set() {
        {
            std::lock_guard lock(mutex_);
            set_ = true;
        }
        changed_.notify_all();
    }
    void wait() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return set_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool set_ = false;
};

TEST(StopRelay, RunsOnceWhenRequestedAndNeverAfterItsEnd) {
    std::atomic<int> runs = 0;
    {
        std::stop_source source;
        { StopRelay relay(source.get_token(), [&] { ++runs; }); }
        source.request_stop();
        EXPECT_EQ(runs, 0) << "ran after the relay was gone";
    }
    {
        std::stop_source source;
        source.request_stop();
        StopRelay relay(source.get_token(), [&] { ++runs; });
        EXPECT_EQ(runs, 1) << "a stop requested first runs the action at once";
    }
    {
        std::stop_source source;
        StopRelay relay(source.get_token(), [&] { ++runs; });
        source.request_stop();
        source.request_stop();
        EXPECT_EQ(runs, 2);
    }
    { StopRelay relay(std::stop_token{}, [&] { ++runs; }); }
    EXPECT_EQ(runs, 2);
}

TEST(StopRelay, TheDestructorWaitsForAnActionRunningElsewhere) {
    std::stop_source source;
    Flag started;
    std::atomic<bool> ended = false;
    auto relay = std::make_unique<StopRelay>(source.get_token(), [&] {
        started.set();
        std::this_thread::sleep_for(100ms);
        ended = true;
    });
    std::jthread requester([&] { source.request_stop(); });
    started.wait();
    relay.reset();
    EXPECT_TRUE(ended) << "the relay went while its action still ran";
}

// The owner wakes from the action and destroys the relay while the
// requesting thread is still leaving the callback: with std::stop_callback,
// libstdc++ without futexes lost that wake-up within 2,000 rounds
// under Wine and hung for good.
TEST(StopRelay, AnOwnerWokenByTheActionEndsItWithoutHanging) {
    for (int round = 0; round < 2000; ++round) {
        std::stop_source source;
        Flag woken;
        auto relay = std::make_unique<StopRelay>(source.get_token(), [&] { woken.set(); });
        std::jthread requester([&] { source.request_stop(); });
        woken.wait();
        relay.reset();
    }
}

}  // namespace
