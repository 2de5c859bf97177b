#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace wh::server {

// A fixed set of threads taking jobs in order. Jobs of the bounded lane hold at most a given
// number of threads at once and wait behind every ordinary job, so that a flood of them never
// keeps an ordinary job waiting for a thread.
class WorkerPool
{
public:
    enum class Lane { Ordinary, Bounded };

    WorkerPool(unsigned threads, unsigned boundedShare);
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // Jobs submitted after Stop run at once on the caller's thread.
    void Submit(std::function<void()> job, Lane lane = Lane::Ordinary);
    // Runs the jobs still waiting and ends the threads.
    void Stop();

private:
    void Run();

    std::mutex m_mutex;
    std::condition_variable m_ready;
    std::deque<std::function<void()>> m_jobs;
    std::deque<std::function<void()>> m_boundedJobs;
    unsigned m_boundedShare;
    unsigned m_boundedRunning = 0;
    bool m_stopping = false;
    std::vector<std::thread> m_threads;
};

} // namespace wh::server
