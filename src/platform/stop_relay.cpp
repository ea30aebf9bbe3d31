#include "platform/stop_relay.hpp"

#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

namespace qev::platform {

struct StopRelay::Shared {
    struct Run {
        Shared* shared;
        void operator()() const noexcept;
    };

    std::stop_token stop;
    std::mutex mutex;
    std::function<void()> action;  // emptied when the owner goes
    std::optional<std::thread::id> ran_on;
    bool orphaned = false;  // the owner went first: the run frees this
    // Last, so it goes first: no run reaches the members above once freed.
    std::optional<std::stop_callback<Run>> callback;
};

namespace {

// Relays whose action ran on another thread and whose owner has gone. That
// thread may not yet have told its callback's semaphore it is done, so the
// callback is destroyed only at the next relay's start, by which time it has.
class Parked {
public:
    static Parked& instance() {
        // Never destroyed: a relay may be parked while the process ends.
        static Parked* parked = new Parked;
        return *parked;
    }
    void add(StopRelay::Shared* shared) {
        std::lock_guard lock(mutex_);
        relays_.push_back(shared);
    }
    void free_all() {
        std::vector<StopRelay::Shared*> relays;
        {
            std::lock_guard lock(mutex_);
            relays.swap(relays_);
        }
        for (StopRelay::Shared* shared : relays) delete shared;
    }

private:
    std::mutex mutex_;
    std::vector<StopRelay::Shared*> relays_;
};

}  // namespace

void StopRelay::Shared::Run::operator()() const noexcept {
    std::unique_lock lock(shared->mutex);
    shared->ran_on = std::this_thread::get_id();
    if (shared->orphaned) {
        lock.unlock();
        // Destroying a stop_callback from inside its own call waits for
        // nothing.
        delete shared;
        return;
    }
    if (shared->action) shared->action();
}

StopRelay::StopRelay(std::stop_token stop, std::function<void()> action) : shared_(new Shared) {
    Parked::instance().free_all();
    shared_->stop = stop;
    shared_->action = std::move(action);
    shared_->callback.emplace(std::move(stop), Shared::Run{shared_});
}

StopRelay::~StopRelay() {
    std::unique_lock lock(shared_->mutex);
    shared_->action = nullptr;
    if (!shared_->stop.stop_requested() || shared_->ran_on == std::this_thread::get_id()) {
        // Not requested: the callback is still listed and its removal waits
        // for nothing. Run on this thread: nothing to wait for either.
        lock.unlock();
        delete shared_;
    } else if (!shared_->ran_on) {
        // Requested, so the callback will run, and frees the relay then.
        shared_->orphaned = true;
    } else {
        lock.unlock();
        Parked::instance().add(shared_);
    }
}

}  // namespace qev::platform
