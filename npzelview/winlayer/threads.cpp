/*
 * threads.cpp - threads and waiting for them, critical sections, and the
 * clock.
 */
#include <chrono>
#include <condition_variable>
#include <memory>
#include <new>
#include <system_error>
#include <thread>

#include "internal.h"

namespace win {

using namespace detail;

namespace {

// Completion record shared by a thread and its handle. Both hold it through a shared_ptr, so the
// handle can be closed while the thread still runs and the thread can still lock the mutex and
// report. done changes once, from false to true, under mutex.
struct thread_state {
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
};

// What a thread handle refers to. Its destructor must settle the std::thread by joining or
// detaching, because destroying a joinable one terminates the program.
struct thread_object : kernel_object {
    std::thread thread;
    std::shared_ptr<thread_state> state;
    ~thread_object() override
    {
        if (thread.joinable()) {
            // Closing a handle never stops a thread; join if it has finished.
            bool done;
            {
                std::lock_guard<std::mutex> lock(state->mutex);
                done = state->done;
            }
            // Once done is set the thread has only a little bookkeeping left, so the join is
            // brief. A thread that closes its own handle finds done still false and is detached,
            // never joined to itself.
            if (done)
                thread.join();
            else
                thread.detach();
        }
    }
};

std::mutex thread_count_mutex;
std::condition_variable thread_count_cv;
// Threads whose routine has not yet returned, guarded by thread_count_mutex; wait_for_threads
// waits for it to reach zero.
int threads_running = 0;
std::atomic<int> thread_starts{0};

// Null selects the system clock in time_seconds.
std::atomic<int32_t (*)()> clock_override{nullptr};

// Reaches the mutex that InitializeCriticalSection built in the section's raw storage. It is valid
// only between that call and DeleteCriticalSection. Being recursive, it lets the owning thread
// enter again, with one leave for each enter.
std::recursive_mutex *section_mutex(CRITICAL_SECTION *section)
{
    return std::launder(reinterpret_cast<std::recursive_mutex *>(section->storage));
}

}  // namespace

/* ---- threads ------------------------------------------------------------- */

HANDLE CreateThread(void *, size_t, LPTHREAD_START_ROUTINE start, void *param, DWORD, DWORD *thread_id)
{
    if (!start || injected_failure(failure::create_thread))
        return nullptr;
    auto *t = new thread_object;
    t->state = std::make_shared<thread_state>();
    {
        std::lock_guard<std::mutex> lock(thread_count_mutex);
        // Counted before the thread exists. If the thread counted itself, wait_for_threads could
        // see zero while a new thread was still on its way.
        threads_running++;
    }
    thread_starts++;
    std::shared_ptr<thread_state> state = t->state;
    try {
        // The lambda captures the shared state and not t, since the thread object may be deleted
        // while the routine runs.
        t->thread = std::thread([state, start, param] {
            the_host().thread_starting();
            start(param);
            {
                std::lock_guard<std::mutex> lock(state->mutex);
                // Set under the mutex so that a waiter cannot test done, miss the change and then
                // sleep through the notification.
                state->done = true;
            }
            state->cv.notify_all();
            {
                std::lock_guard<std::mutex> lock(thread_count_mutex);
                threads_running--;
            }
            thread_count_cv.notify_all();
        });
    } catch (const std::system_error &) {
        {
            std::lock_guard<std::mutex> lock(thread_count_mutex);
            // No thread started, so nobody else will take the count back; left in place, it would
            // keep wait_for_threads waiting for ever.
            threads_running--;
        }
        delete t;
        return nullptr;
    }
    // The id is a hash of the std::thread id cut to a DWORD, and no function here turns it back
    // into a thread.
    if (thread_id)
        *thread_id = static_cast<DWORD>(std::hash<std::thread::id>()(t->thread.get_id()));
    return register_kernel(t);
}

DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds)
{
    // An unknown handle, or one for another kind of object, gives null here and so WAIT_FAILED.
    auto *t = dynamic_cast<thread_object *>(find_kernel(handle));
    if (!t)
        return WAIT_FAILED;
    {
        std::unique_lock<std::mutex> lock(t->state->mutex);
        if (!t->state->done) {
            // A zero timeout is a plain poll; the host is not told of a wait.
            if (milliseconds == 0)
                return WAIT_TIMEOUT;
            // The host is called without the lock, so the thread can finish meanwhile. The waits
            // below test done before sleeping, so a finish in that gap is not missed.
            lock.unlock();
            the_host().thread_wait();
            lock.lock();
            if (milliseconds == INFINITE) {
                t->state->cv.wait(lock, [&] { return t->state->done; });
            } else if (!t->state->cv.wait_for(lock, std::chrono::milliseconds(milliseconds),
                                              [&] { return t->state->done; })) {
                return WAIT_TIMEOUT;
            }
        }
    }
    // Joined after the lock is released. A later wait on the same handle finds done set and
    // nothing left to join, and succeeds at once.
    if (t->thread.joinable())
        t->thread.join();
    return WAIT_OBJECT_0;
}

int threads_created() { return thread_starts.load(); }

// Also covers threads whose handles are closed and which were detached. The count drops after done
// is set, so their routines have returned by the time this does.
void wait_for_threads()
{
    std::unique_lock<std::mutex> lock(thread_count_mutex);
    thread_count_cv.wait(lock, [] { return threads_running == 0; });
}

/* ---- critical sections --------------------------------------------------- */

void InitializeCriticalSection(CRITICAL_SECTION *section) { new (section->storage) std::recursive_mutex; }

void EnterCriticalSection(CRITICAL_SECTION *section) { section_mutex(section)->lock(); }

void LeaveCriticalSection(CRITICAL_SECTION *section) { section_mutex(section)->unlock(); }

void DeleteCriticalSection(CRITICAL_SECTION *section)
{
    using mutex = std::recursive_mutex;
    // Ends the mutex in place; the storage belongs to the caller, so nothing is freed. The alias
    // gives the destructor a plain name to be called by.
    section_mutex(section)->~mutex();
}

/* ---- clock --------------------------------------------------------------- */

void set_clock(int32_t (*clock)()) { clock_override.store(clock); }

int32_t time_seconds()
{
    if (auto clock = clock_override.load())
        return clock();
    return static_cast<int32_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

}  // namespace win
