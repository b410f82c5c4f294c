// TaskPool.
#include "base/task_pool.h"

#include <algorithm>

namespace palisor {

// Both figures are raised to at least 1, because a pool with no threads or no room could never run
// a task.
TaskPool::TaskPool(unsigned threadsWanted, size_t mostPending)
    : threadCount(std::max(threadsWanted, 1U)), maxPending(std::max<size_t>(mostPending, 1)) {}

TaskPool::~TaskPool() {
    {
        std::lock_guard lock(mutex);
        stopping = true;
    }
    // Every worker must wake to see `stopping`; each leaves once the queue is empty, and join()
    // waits for that.
    wake.notify_all();
    for (std::thread& t : threads) t.join();
}

bool TaskPool::trySubmit(std::function<void()> task) { return trySubmit(std::move(task), maxPending, false); }

bool TaskPool::trySubmit(std::function<void()> task, size_t limit, bool first) {
    {
        std::lock_guard lock(mutex);
        // A smaller `limit` leaves the rest of the pool to others: with maxPending 8 and a limit
        // of 6, this caller is refused at 6 tasks while one offering 8 still gets in.
        if (stopping || queue.size() + running >= std::min(limit, maxPending)) return false;
        if (first) {
            queue.push_front(std::move(task));
        } else {
            queue.push_back(std::move(task));
        }
        if (threads.empty()) {
            for (unsigned i = 0; i < threadCount; ++i) threads.emplace_back([this] { work(); });
        }
    }
    wake.notify_one();
    return true;
}

size_t TaskPool::pending() const {
    std::lock_guard lock(mutex);
    return queue.size() + running;
}

void TaskPool::work() {
    std::unique_lock lock(mutex);
    for (;;) {
        wake.wait(lock, [this] { return stopping || !queue.empty(); });
        if (queue.empty()) return;  // stopping, and nothing left to run
        std::function<void()> task = std::move(queue.front());
        queue.pop_front();
        ++running;
        // The task runs without the lock, so other threads can submit and take tasks meanwhile.
        // `running` was raised first, so the task still counts as pending.
        lock.unlock();
        task();
        lock.lock();
        --running;
    }
}

}  // namespace palisor
