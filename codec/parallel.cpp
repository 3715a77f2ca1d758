#include "parallel.h"

#include <system_error>

wv_workers::wv_workers(int threads)
{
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
    try {
        thread = std::thread(fn, context);
        return true;
    } catch (const std::system_error &) {
        return false;
    }
}
