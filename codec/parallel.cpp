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

void wv_workers::take(int t)
{
    for (int i; (i = next_.fetch_add(1, std::memory_order_relaxed)) < count_;)
        fn_(context_, i, t);
}

void wv_workers::run_erased(int count, job_fn fn, void *context)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        fn_ = fn;
        context_ = context;
        count_ = count;
        next_.store(0, std::memory_order_relaxed);
        pending_ = static_cast<int>(helpers_.size());
        generation_++;
    }
    wake_.notify_all();
    take(0);
    std::unique_lock<std::mutex> lock(mutex_);
    finished_.wait(lock, [this] { return pending_ == 0; });
}

void wv_workers::loop(int t)
{
    unsigned long seen = 0;
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(mutex_);
            wake_.wait(lock, [&] { return stop_ || generation_ != seen; });
            if (stop_)
                return;
            seen = generation_;
        }
        take(t);
        std::lock_guard<std::mutex> lock(mutex_);
        if (--pending_ == 0)
            finished_.notify_one();
    }
}
