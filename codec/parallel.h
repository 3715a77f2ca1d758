// A fixed set of threads for the data-parallel steps of one decode or encode:
// strips of a transform level, pieces of a placement, rows of pixels.  Every
// job is split the same way whatever the number of threads, and each piece
// writes only its own output, so results never depend on the count.
#ifndef WAVELET_PARALLEL_H
#define WAVELET_PARALLEL_H

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <thread>
#include <vector>

class wv_workers {
public:
    // threads - 1 helpers besides the caller's; fewer where the system
    // refuses them (the work then runs on those there are).
    explicit wv_workers(int threads);
    ~wv_workers();
    wv_workers(const wv_workers &) = delete;
    wv_workers &operator=(const wv_workers &) = delete;

    int threads() const { return 1 + static_cast<int>(helpers_.size()); }

    // Calls fn(i, t) for i = 0 .. count - 1, t the number of the thread
    // running it (0 .. threads() - 1, 0 the caller); returns once every call
    // has returned.  Not reentrant.
    template <typename Fn>
    void run(int count, Fn &&fn)
    {
        using F = typename std::remove_reference<Fn>::type;
        run_erased(count, [](void *c, int i, int t) { (*static_cast<F *>(c))(i, t); }, &fn);
    }

private:
    using job_fn = void (*)(void *, int, int);
    void run_erased(int count, job_fn fn, void *context);
    void take(int t);
    void loop(int t);

    std::vector<std::thread> helpers_;
    std::mutex mutex_;
    std::condition_variable wake_, finished_;
    job_fn fn_ = nullptr;
    void *context_ = nullptr;
    int count_ = 0;
    std::atomic<int> next_{0};
    int pending_ = 0;  // helpers still in the current job
    unsigned long generation_ = 0;
    bool stop_ = false;
};

// fn(i, t) for i = 0 .. count - 1 on the workers, or here when there are none.
template <typename Fn>
void wv_parallel(wv_workers *workers, int count, Fn &&fn)
{
    if (workers && workers->threads() > 1 && count > 1) {
        workers->run(count, fn);
        return;
    }
    for (int i = 0; i < count; i++)
        fn(i, 0);
}

// Threads of a set (1 for none).
inline int wv_thread_count(const wv_workers *workers) { return workers ? workers->threads() : 1; }

#endif
