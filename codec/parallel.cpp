/*
 * Helper threads and the calling thread share out one job's indices through an atomic counter.
 * run_erased publishes a job that lives on its own stack, takes calls itself as thread 0, then
 * waits for the rest. Helpers sleep in loop until the generation changes, join if their number is
 * below the limit, and report their counts under the mutex.
 */
#include "parallel.h"

#include <system_error>

// A WebAssembly build without threads can start none; leaving the attempt
// out keeps the thread and exception machinery out of the page's download.
#if defined(__EMSCRIPTEN__) && !defined(__EMSCRIPTEN_PTHREADS__)
#define WV_NO_THREADS 1
#endif

wv_workers::wv_workers(int threads)
{
#if defined(WV_NO_THREADS)
    threads = 1;
#endif
    for (int t = 1; t < threads; t++) {
        try {
            helpers_.emplace_back([this, t] { loop(t); });
        } catch (const std::system_error &) {
            break;
        }
    }
}

wv_workers::~wv_workers()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    wake_.notify_all();
    for (std::thread &h : helpers_)
        h.join();
}

int wv_workers::take(job &j, int t)
{
    int done = 0;
    // A thread stops at its first index at or past count, so the counter overshoots: with count 3
    // and two threads taking part it ends at 5.
    for (int i; (i = j.next.fetch_add(1, std::memory_order_relaxed)) < j.count; done++)
        j.fn(j.context, i, t);
    return done;
}

void wv_workers::run_erased(int count, job_fn fn, void *context, int limit)
{
    job j;
    j.fn = fn;
    j.context = context;
    j.count = count;
    j.limit = limit;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        current_ = &j;
        generation_++;
    }
    wake_.notify_all();
    const int mine = take(j, 0);
    std::unique_lock<std::mutex> lock(mutex_);
    j.completed += mine;
    // The count of calls is not enough: a helper with nothing left to do may still be reading
    // j.next, and j dies when this function returns.
    finished_.wait(lock, [&] { return j.completed == j.count && j.active == 0; });
    current_ = nullptr;
}

void wv_workers::loop(int t)
{
    unsigned long seen = 0;
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        wake_.wait(lock, [&] { return stop_ || (current_ && generation_ != seen); });
        if (stop_)
            return;
        // Set before the limit test, or a helper past the limit would find the same job new again
        // and spin.
        seen = generation_;
        job &j = *current_;
        if (t >= j.limit)
            continue;
        j.active++;
        lock.unlock();
        const int done = take(j, t);
        lock.lock();
        j.active--;
        j.completed += done;
        if (j.completed == j.count && j.active == 0)
            finished_.notify_all();
    }
}

bool wv_start_thread(std::thread &thread, void (*fn)(void *), void *context)
{
#if defined(WV_NO_THREADS)
    (void)thread;
    (void)fn;
    (void)context;
    return false;
#endif
    try {
        thread = std::thread(fn, context);
        return true;
    } catch (const std::system_error &) {
        return false;
    }
}
