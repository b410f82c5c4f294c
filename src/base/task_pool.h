// TaskPool: a few threads of their own with a bounded queue, for CPU-heavy work that must not run
// on the threads that serve pages (the password checks of sign-in). A task offered while the pool
// already holds its most tasks (running or waiting) is refused at once, so a flood of work never
// builds an unbounded queue and the caller can answer "busy" straight away.
//
//   TaskPool pool(2, 8);
//   if (!pool.trySubmit([] { expensive(); })) return answerBusy();
//
// The threads start with the first task. The destructor lets the tasks already queued run, then
// joins the threads.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace palisor {

class TaskPool {
public:
    TaskPool(unsigned threads, size_t maxPending);
    ~TaskPool();
    TaskPool(const TaskPool&) = delete;
    TaskPool& operator=(const TaskPool&) = delete;

    // Queues `task` for one of the pool's threads; false, without running it, when `maxPending`
    // tasks are already running or waiting. A task must not throw.
    bool trySubmit(std::function<void()> task);

    // The same with a share of the pool: false when `limit` (at most maxPending) tasks are
    // already running or waiting. A task that goes `first` waits ahead of every other, so that a
    // share reserved for some callers is theirs even when the others keep the queue full.
    bool trySubmit(std::function<void()> task, size_t limit, bool first);

    // Tasks running or waiting.
    size_t pending() const;

private:
    void work();

    unsigned threadCount;
    size_t maxPending;
    mutable std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::function<void()>> queue;
    size_t running = 0;
    bool stopping = false;
    std::vector<std::thread> threads;
};

}  // namespace palisor
