// TaskPool: tasks run on the pool's own threads, and a task offered while the pool is full is
// refused at once.
#include "base/task_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace palisor {
namespace {

// Holds the pool's tasks until released.
class Gate {
public:
    void wait() {
        std::unique_lock lock(mutex);
        ++waiting;
        changed.notify_all();
        changed.wait(lock, [this] { return open; });
    }
    void waitForWaiting(int count) {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return waiting >= count; });
    }
    void release() {
        std::lock_guard lock(mutex);
        open = true;
        changed.notify_all();
    }

private:
    std::mutex mutex;
    std::condition_variable changed;
    int waiting = 0;
    bool open = false;
};

TEST(TaskPool, RunsTasksOffTheCallersThread) {
    TaskPool pool(2, 4);
    std::atomic<int> ran{0};
    std::atomic<bool> elsewhere{true};
    const auto caller = std::this_thread::get_id();
    for (int i = 0; i < 4; ++i) {
        while (!pool.trySubmit([&] {
            if (std::this_thread::get_id() == caller) elsewhere = false;
            ++ran;
        })) {
            std::this_thread::yield();
        }
    }
    while (pool.pending() > 0) std::this_thread::yield();
    EXPECT_EQ(ran, 4);
    EXPECT_TRUE(elsewhere);
}

TEST(TaskPool, RefusesWhenRunningAndWaitingTasksReachTheBound) {
    Gate gate;
    std::atomic<int> ran{0};
    {
        TaskPool pool(2, 3);
        auto task = [&] {
            gate.wait();
            ++ran;
        };
        ASSERT_TRUE(pool.trySubmit(task));
        ASSERT_TRUE(pool.trySubmit(task));
        gate.waitForWaiting(2);             // both threads busy
        ASSERT_TRUE(pool.trySubmit(task));  // waits in the queue
        EXPECT_EQ(pool.pending(), 3u);
        EXPECT_FALSE(pool.trySubmit(task));
        EXPECT_FALSE(pool.trySubmit(task));
        gate.release();
    }  // the destructor lets the queued task run, then joins
    EXPECT_EQ(ran, 3);
}

}  // namespace
}  // namespace palisor
