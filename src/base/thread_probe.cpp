/*
 * Starts threads that all wait on one flag, so every one stays alive until the last has started;
 * the count includes the caller's thread.
 */
#include "base/thread_probe.h"

#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

ThreadProbe probe_threads(unsigned wanted) {
    std::mutex mutex;
    std::condition_variable released_cv;
    bool released = false;
    std::vector<std::thread> started;
    ThreadProbe probe;
    for (unsigned i = 1; i < wanted; ++i) {
        try {
            started.emplace_back([&] {
                std::unique_lock lock(mutex);
                released_cv.wait(lock, [&] { return released; });
            });
        } catch (const std::system_error& e) {
            // std::thread reports a failed start as system_error, whose code is the errno; the
            // threads already started are still released and joined.
            probe.error = e.code().value();
            break;
        }
    }
    probe.threads = static_cast<unsigned>(started.size()) + 1;
    {
        std::lock_guard lock(mutex);
        released = true;
    }
    released_cv.notify_all();
    for (std::thread& thread : started) thread.join();
    return probe;
}
