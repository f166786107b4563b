#include "lumora/engine/parallel.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <new>
#include <string>
#include <thread>

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <process.h>
#include <windows.h>
#else
#include <limits.h>
#include <pthread.h>
#endif

#include "lumora/engine/stop.hpp"

namespace lumora::engine {

namespace {

thread_local bool t_worker = false;
thread_local bool t_in_region = false; // a caller inside its own region

constexpr int kMaxThreads = 1024;
// Workers run engine kernels only (no Python, no LAPACK; a few KiB of frame
// at most). The system default is often 8 MiB a thread, which at hundreds of
// workers reserves gigabytes of address space.
constexpr std::size_t kWorkerStack = std::size_t{1} << 20;

std::atomic<int> g_requested{0}; // set_num_threads; 0 = default
std::atomic<int> g_available{0}; // set_available_cores; 0 = unknown
std::atomic<int> g_alive{0}, g_peak{0};
std::atomic<std::uint64_t> g_regions{0};

// The caller's stop check, carried in from whichever copy of the engine the
// caller runs in (its thread-local check is not visible here).
void poll(StopCheck stop) {
    if (stop.fn && stop.fn(stop.ctx)) throw Interrupted{};
}

int default_threads() noexcept {
    if (const int a = g_available.load()) return a;
    const unsigned h = std::thread::hardware_concurrency();
    return h == 0 ? 1 : static_cast<int>(std::min<unsigned>(h, kMaxThreads));
}

struct EnvThreads {
    enum Status { unset, ok, unreadable, too_many } status = unset;
    int threads = 0; // what the engine uses from it; 0: the default
    std::string text;
};

// Read once: getenv may race with a Python thread writing os.environ. Only
// plain decimal digits are a count; anything else is reported, not guessed at.
const EnvThreads &env_threads() {
    static const EnvThreads value = [] {
        EnvThreads e;
        const char *s = std::getenv("LUMORA_NUM_THREADS");
        if (!s || !*s) return e;
        e.text = s;
        const bool digits = std::all_of(e.text.begin(), e.text.end(), [](char c) { return c >= '0' && c <= '9'; });
        if (!digits) {
            e.status = EnvThreads::unreadable;
            return e;
        }
        errno = 0;
        const unsigned long long v = std::strtoull(s, nullptr, 10);
        if (errno == ERANGE || v > static_cast<unsigned long long>(kMaxThreads)) {
            e.status = EnvThreads::too_many;
            e.threads = kMaxThreads;
        } else if (v == 0) {
            e.status = EnvThreads::unreadable;
        } else {
            e.status = EnvThreads::ok;
            e.threads = static_cast<int>(v);
        }
        return e;
    }();
    return value;
}

// A short, printable rendering of the variable's text for a message.
std::string shown(const std::string &text) {
    static const char *hex = "0123456789abcdef";
    std::string out = "'";
    for (std::size_t i = 0; i < text.size() && i < 40; ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c < 0x7f && c != '\'' && c != '\\') {
            out += static_cast<char>(c);
        } else {
            out += "\\x";
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out + (text.size() > 40 ? "...'" : "'");
}

struct Job {
    detail::TaskFn fn = nullptr;
    void *ctx = nullptr;
    std::size_t n = 0;
    std::atomic<std::size_t> next{0};
    std::atomic<bool> abort{false};
    std::mutex error_mutex;
    std::exception_ptr error;

    // Claims and runs tasks until none are left or the job is abandoned.
    void work() {
        while (!abort.load(std::memory_order_relaxed)) {
            const std::size_t t = next.fetch_add(1, std::memory_order_relaxed);
            if (t >= n) return;
            try {
                fn(ctx, t);
            } catch (...) {
                fail(std::current_exception());
                return;
            }
        }
    }
    void fail(std::exception_ptr e) {
        std::lock_guard<std::mutex> lock(error_mutex);
        if (!error) error = e;
        abort.store(true);
    }
};

#ifdef _WIN32
using ThreadHandle = HANDLE;
#else
using ThreadHandle = pthread_t;
#endif

class Pool;
struct Slot {
    Pool *pool = nullptr;
    int id = 0;
    std::uint64_t epoch = 0; // the epoch when it was started
    ThreadHandle handle{};
};

void worker_main(Slot *slot);

#ifdef _WIN32
unsigned __stdcall thread_entry(void *slot) {
    worker_main(static_cast<Slot *>(slot));
    return 0;
}
bool start_thread(Slot &slot) {
    const std::uintptr_t h = _beginthreadex(nullptr, static_cast<unsigned>(kWorkerStack), &thread_entry, &slot,
                                            STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
    if (h == 0) return false;
    slot.handle = reinterpret_cast<HANDLE>(h);
    return true;
}
void join_thread(Slot &slot) {
    WaitForSingleObject(slot.handle, INFINITE);
    CloseHandle(slot.handle);
}
#else
void *thread_entry(void *slot) {
    worker_main(static_cast<Slot *>(slot));
    return nullptr;
}
bool start_thread(Slot &slot) {
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) return false;
    std::size_t stack = kWorkerStack;
#ifdef PTHREAD_STACK_MIN
    stack = std::max(stack, static_cast<std::size_t>(PTHREAD_STACK_MIN));
#endif
    const bool ok =
        pthread_attr_setstacksize(&attr, stack) == 0 && pthread_create(&slot.handle, &attr, &thread_entry, &slot) == 0;
    pthread_attr_destroy(&attr);
    return ok;
}
void join_thread(Slot &slot) { pthread_join(slot.handle, nullptr); }
#endif

// Workers sleep on `epoch` (C++20 atomic wait, no mutex), so a forked child
// that inherits this object in any state never blocks on it: the caller runs
// every task it finds unclaimed and only waits for workers that entered.
//
// Workers are started when a region has tasks for them, never more than the
// thread setting allows; the first thread the system refuses ends the growth
// (a process near its address-space limit can fail inside the next thread's
// set-up, where nothing can recover), and the region runs with the workers
// that exist. Workers numbered beyond a lowered setting end at the next
// region. All of it happens under g_region.
class Pool {
public:
    Pool() : slots_(kMaxThreads) {}

    // Workers for a region of `tasks` tasks under a setting of `limit`.
    void fit(int limit, std::size_t tasks) {
        if (limit != limit_.load()) {
            limit_.store(limit);
            refused_at_ = kMaxThreads; // a new setting may try again
            if (started_ > limit) {
                epoch_.fetch_add(1);
                epoch_.notify_all();
                for (int i = limit; i < started_; ++i) join_thread(slots_[i]);
                g_alive.fetch_sub(started_ - limit);
                started_ = limit;
            }
        }
        const int want = static_cast<int>(
            std::min<std::size_t>({static_cast<std::size_t>(limit), tasks - 1, static_cast<std::size_t>(refused_at_)}));
        while (started_ < want) {
            Slot &s = slots_[started_];
            s.pool = this;
            s.id = started_;
            s.epoch = epoch_.load();
            if (!start_thread(s)) {
                refused_at_ = started_;
                break;
            }
            ++started_;
            const int alive = g_alive.fetch_add(1) + 1;
            for (int peak = g_peak.load(); alive > peak && !g_peak.compare_exchange_weak(peak, alive);) {}
        }
    }
    int started() const { return started_; }

    void run(Job &job, StopCheck stop) {
        job_.store(&job);
        epoch_.fetch_add(1);
        epoch_.notify_all();
        run_on_caller(job, stop);
        job_.store(nullptr);
        // A worker that saw the job has raised busy_ first (both seq_cst).
        for (int b = busy_.load(); b != 0; b = busy_.load()) busy_.wait(b);
    }

    void loop(const Slot &slot) {
        t_worker = true;
        std::uint64_t seen = slot.epoch;
        for (;;) {
            epoch_.wait(seen);
            seen = epoch_.load();
            if (slot.id >= limit_.load()) return;
            busy_.fetch_add(1);
            if (Job *j = job_.load()) j->work();
            if (busy_.fetch_sub(1) == 1) busy_.notify_all();
        }
    }

private:
    static void run_on_caller(Job &job, StopCheck stop) {
        while (!job.abort.load(std::memory_order_relaxed)) {
            try {
                poll(stop);
            } catch (...) {
                job.fail(std::current_exception());
                return;
            }
            const std::size_t t = job.next.fetch_add(1, std::memory_order_relaxed);
            if (t >= job.n) return;
            try {
                job.fn(job.ctx, t);
            } catch (...) {
                job.fail(std::current_exception());
                return;
            }
        }
    }

    std::vector<Slot> slots_; // fixed: workers hold pointers into it
    int started_ = 0;         // workers 0 .. started_ - 1 exist
    int refused_at_ = kMaxThreads;
    std::atomic<int> limit_{0}; // workers numbered at or beyond it end
    std::atomic<std::uint64_t> epoch_{0};
    std::atomic<Job *> job_{nullptr};
    std::atomic<int> busy_{0};
};

void worker_main(Slot *slot) { slot->pool->loop(*slot); }

// One parallel region at a time; it also guards replacing g_pool. The pool is
// never destroyed at exit: a daemon thread may still be inside a region.
std::timed_mutex g_region;
Pool *g_pool = nullptr;

void run_inline(std::size_t n, detail::TaskFn fn, void *ctx, StopCheck stop) {
    for (std::size_t t = 0; t < n; ++t) {
        if (!t_worker) poll(stop);
        fn(ctx, t);
    }
}

int own_num_threads() noexcept {
    if (const int r = g_requested.load()) return r;
    if (const int e = env_threads().threads) return e;
    return default_threads();
}

void own_set_num_threads(int n) noexcept { g_requested.store(std::clamp(n, 0, kMaxThreads)); }
void own_set_available_cores(int n) noexcept { g_available.store(std::clamp(n, 0, kMaxThreads)); }

void own_after_fork_in_child() noexcept {
    // The parent's threads are gone and its mutexes may be held by them:
    // abandon both (a small, one-off leak) and start afresh.
    new (&g_region) std::timed_mutex();
    g_pool = nullptr;
    g_alive.store(0);
}

bool own_on_worker_thread() noexcept { return t_worker; }

void own_stats(PoolStats *out) noexcept {
    out->workers_alive = g_alive.load();
    out->workers_peak = g_peak.load();
    out->regions = g_regions.load();
}

void run_on_pool(std::size_t n, detail::TaskFn fn, void *ctx, StopCheck stop) {
    if (t_worker || t_in_region) return run_inline(n, fn, ctx, stop);
    const int threads = own_num_threads();
    const bool pooled = n > 1 && threads > 1;
    // With one thread set, idle workers still end, at the next call that
    // would have been a region and finds the pool free (it never waits).
    if (!pooled && (threads > 1 || g_alive.load() == 0 || !g_region.try_lock())) return run_inline(n, fn, ctx, stop);

    // Callers take turns; a waiting caller still answers its stop check.
    if (pooled)
        while (!g_region.try_lock_for(std::chrono::milliseconds(5))) poll(stop);
    std::unique_lock<std::timed_mutex> hold(g_region, std::adopt_lock);
    if (!g_pool) {
        try {
            g_pool = new Pool();
        } catch (const std::bad_alloc &) {
            hold.unlock();
            return run_inline(n, fn, ctx, stop);
        }
    }
    // Threads beyond the cores would only take turns on them, and each one
    // costs address space (a stack, an allocator arena of its own).
    g_pool->fit(std::min(threads, default_threads()) - 1, pooled ? n : 1);
    if (!pooled || g_pool->started() == 0) {
        hold.unlock();
        return run_inline(n, fn, ctx, stop);
    }
    Job job;
    job.fn = fn;
    job.ctx = ctx;
    job.n = n;
    g_regions.fetch_add(1, std::memory_order_relaxed);
    t_in_region = true;
    g_pool->run(job, stop);
    t_in_region = false;
    hold.unlock();
    if (job.error) std::rethrow_exception(job.error);
}

int own_run_tasks(std::size_t n, detail::TaskFn fn, void *ctx, StopCheck stop, std::exception_ptr *error) noexcept {
    try {
        run_on_pool(n, fn, ctx, stop);
        return 0;
    } catch (const Interrupted &) {
        return 1;
    } catch (...) {
        *error = std::current_exception();
        return 2;
    }
}

constexpr PoolTable kOwnPool = {kPoolAbi,
                                sizeof(PoolTable),
                                &own_num_threads,
                                &own_set_num_threads,
                                &own_set_available_cores,
                                &own_after_fork_in_child,
                                &own_on_worker_thread,
                                &own_stats,
                                &own_run_tasks};

std::atomic<const PoolTable *> g_table{&kOwnPool};

const PoolTable &pool() noexcept { return *g_table.load(std::memory_order_acquire); }

} // namespace

int num_threads() { return pool().num_threads(); }
void set_num_threads(int n) { pool().set_num_threads(n); }
void set_available_cores(int n) { pool().set_available_cores(n); }
void after_fork_in_child() noexcept { pool().after_fork_in_child(); }
bool on_worker_thread() noexcept { return pool().on_worker_thread(); }

PoolStats pool_stats() noexcept {
    PoolStats s;
    pool().stats(&s);
    return s;
}

std::string thread_variable_warning() {
    const EnvThreads &e = env_threads();
    const std::string head = "LUMORA_NUM_THREADS=" + shown(e.text);
    switch (e.status) {
        case EnvThreads::unreadable:
            return head + " is not a positive whole number; using the default, " + std::to_string(default_threads()) +
                   " (the cores this process may use)";
        case EnvThreads::too_many:
            return head + " is above the limit of " + std::to_string(kMaxThreads) + " threads; using " +
                   std::to_string(kMaxThreads);
        default: return {};
    }
}

const PoolTable *own_pool() noexcept { return &kOwnPool; }

bool share_pool(const PoolTable *table) noexcept {
    if (!table || table->abi != kPoolAbi || table->size != sizeof(PoolTable)) return false;
    g_table.store(table, std::memory_order_release);
    return true;
}

bool pool_is_shared() noexcept { return g_table.load() != &kOwnPool; }

namespace detail {

void run_tasks(std::size_t n, TaskFn fn, void *ctx) {
    if (n == 0) return;
    std::exception_ptr error;
    switch (pool().run_tasks(n, fn, ctx, current_stop(), &error)) {
        case 0: return;
        case 1: throw Interrupted{};
        default: std::rethrow_exception(error);
    }
}

} // namespace detail

} // namespace lumora::engine
