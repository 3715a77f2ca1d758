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

    // Runs on no more than this many of them (the caller's among them),
    // e.g. while another thread of the caller's is busy.
    void set_limit(int threads) { limit_ = threads < 1 ? 1 : threads; }

    // Calls fn(i, t) for i = 0 .. count - 1, t the number of the thread
    // running it (0 .. the limit - 1, 0 the caller); returns once every call
    // has returned.  Helpers that are slow to wake find the work done and
    // are not waited for.  Not reentrant.
    template <typename Fn> void run(int count, Fn &&fn)
    {
        using F = typename std::remove_reference<Fn>::type;
        run_erased(
            count, [](void *c, int i, int t) { (*static_cast<F *>(c))(i, t); }, &fn, limit_);
    }

private:
    using job_fn = void (*)(void *, int, int);
    struct job {
        job_fn fn;
        void *context;
        int count, limit;
        std::atomic<int> next{0};
        int active = 0;     // helpers inside it
        int completed = 0;  // calls returned
    };
    void run_erased(int count, job_fn fn, void *context, int limit);
    static int take(job &j, int t);
    void loop(int t);

    std::vector<std::thread> helpers_;
    std::mutex mutex_;
    std::condition_variable wake_, finished_;
    job *current_ = nullptr;
    unsigned long generation_ = 0;
    bool stop_ = false;
    int limit_ = 1 << 30;
};

// fn(i, t) for i = 0 .. count - 1 on the workers, or here when there are none.
template <typename Fn> void wv_parallel(wv_workers *workers, int count, Fn &&fn)
{
    if (workers && workers->threads() > 1 && count > 1) {
        workers->run(count, fn);
        return;
    }
    for (int i = 0; i < count; i++)
        fn(i, 0);
}

// Starts fn(context) on a thread of its own; false where the system refuses
// one.  The context must live until the thread is joined.
bool wv_start_thread(std::thread &thread, void (*fn)(void *), void *context);

// Threads of a set (1 for none).
inline int wv_thread_count(const wv_workers *workers) { return workers ? workers->threads() : 1; }

#endif
