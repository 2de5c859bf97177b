/*
 * Runs a fixed set of threads that each loop in Run, taking jobs that Submit has queued under one
 * mutex in one of two deques. Run always takes an ordinary job first and a bounded one only while
 * fewer than the share of bounded jobs are running, so a queue of bounded jobs never delays an
 * ordinary one. Stop raises the stopping flag, wakes every thread and joins them; threads leave
 * only once both queues are empty, so every job queued before Stop still runs.
 */
#include "server/http/WorkerPool.h"

#include <algorithm>

namespace wh::server {

// The share is clamped to between one and the thread count: 8 threads with a share of 4 give 4, a
// share of 0 gives 1, and 0 threads still start one thread with a share of 1.
WorkerPool::WorkerPool(unsigned threads, unsigned boundedShare)
    : m_boundedShare(std::max(1u, std::min(boundedShare, std::max(1u, threads))))
{
    for (unsigned i = 0; i < std::max(1u, threads); ++i) {
        m_threads.emplace_back([this] { Run(); });
    }
}

WorkerPool::~WorkerPool()
{
    Stop();
}

void WorkerPool::Submit(std::function<void()> job, Lane lane)
{
    {
        std::lock_guard lock(m_mutex);
        if (!m_stopping) {
            (lane == Lane::Bounded ? m_boundedJobs : m_jobs).push_back(std::move(job));
            m_ready.notify_one();
            return;
        }
    }
    // After Stop no thread would ever take the job, so it runs here, outside the lock.
    job();
}

void WorkerPool::Stop()
{
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
    }
    m_ready.notify_all();
    for (std::thread& thread : m_threads) {
        if (thread.joinable()) {
            thread.join();
        }
    }
}

void WorkerPool::Run()
{
    for (;;) {
        std::function<void()> job;
        bool bounded = false;
        {
            std::unique_lock lock(m_mutex);
            // On stopping the bounded jobs still waiting run without regard to their share: each
            // one resumes a connection.
            const auto boundedMayRun
                = [&] { return !m_boundedJobs.empty() && (m_boundedRunning < m_boundedShare || m_stopping); };
            m_ready.wait(lock, [&] { return m_stopping || !m_jobs.empty() || boundedMayRun(); });
            // Ordinary jobs win even while stopping, which is how bounded jobs end up behind every
            // ordinary one.
            if (!m_jobs.empty()) {
                job = std::move(m_jobs.front());
                m_jobs.pop_front();
            } else if (boundedMayRun()) {
                job = std::move(m_boundedJobs.front());
                m_boundedJobs.pop_front();
                bounded = true;
                ++m_boundedRunning;
            } else if (m_boundedJobs.empty()) {
                return; // stopping, and nothing is left
            } else {
                // Woken while the bounded share is full and nothing ordinary waits: the next loop
                // waits again.
                continue;
            }
        }
        job();
        if (bounded) {
            std::lock_guard lock(m_mutex);
            // The count drops only after the job returns, so the share counts running jobs, not
            // started ones.
            --m_boundedRunning;
            // A bounded job waiting for its share may start now.
            m_ready.notify_all();
        }
    }
}

} // namespace wh::server
