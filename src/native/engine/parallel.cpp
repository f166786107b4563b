#include "lumora/engine/parallel.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <new>
#include <mutex>
#include <thread>

#include "lumora/engine/stop.hpp"

namespace lumora::engine {

namespace {

thread_local bool t_worker = false;
thread_local bool t_in_region = false; // a caller inside its own region

std::atomic<int> g_requested{0}; // set_num_threads; 0 = default
std::atomic<int> g_available{0}; // set_available_cores; 0 = unknown
std::atomic<int> g_alive{0}, g_peak{0};
std::atomic<std::uint64_t> g_regions{0};

// The caller's stop check, carried in from whichever copy of the engine the
// caller runs in (its thread-local check is not visible here).
void poll(StopCheck stop) {
    if (stop.fn && stop.fn(stop.ctx)) throw Interrupted{};
}

// Read once: getenv may race with a Python thread writing os.environ.
int env_threads() {
    static const int value = [] {
        const char *s = std::getenv("LUMORA_NUM_THREADS");
        if (!s || !*s) return 0;
        char *end = nullptr;
        const long v = std::strtol(s, &end, 10);
        if (*end != '\0' || v < 1) return 0;
        return static_cast<int>(std::min<long>(v, 1024));
    }();
    return value;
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

// Workers sleep on `epoch` (C++20 atomic wait, no mutex), so a forked child
// that inherits this object in any state never blocks on it: the caller runs
// every task it finds unclaimed and only waits for workers that entered.
class Pool {
public:
    explicit Pool(int workers) : wanted_(workers) {
        threads_.reserve(workers);
        // Threads the system refuses are simply not there: the caller runs the
        // tasks nobody claims.
        try {
            for (int i = 0; i < workers; ++i) {
                threads_.emplace_back([this] { loop(); });
                const int alive = g_alive.fetch_add(1) + 1;
                for (int peak = g_peak.load(); alive > peak && !g_peak.compare_exchange_weak(peak, alive);) {}
            }
        } catch (...) {}
    }
    ~Pool() {
        stop_.store(true);
        epoch_.fetch_add(1);
        epoch_.notify_all();
        for (std::thread &t : threads_) t.join();
        g_alive.fetch_sub(static_cast<int>(threads_.size()));
    }
    int workers() const { return wanted_; }

    void run(Job &job, StopCheck stop) {
        job_.store(&job);
        epoch_.fetch_add(1);
        epoch_.notify_all();
        run_on_caller(job, stop);
        job_.store(nullptr);
        // A worker that saw the job has raised busy_ first (both seq_cst).
        for (int b = busy_.load(); b != 0; b = busy_.load()) busy_.wait(b);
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

    void loop() {
        t_worker = true;
        std::uint64_t seen = 0;
        for (;;) {
            epoch_.wait(seen);
            seen = epoch_.load();
            if (stop_.load()) return;
            busy_.fetch_add(1);
            if (Job *j = job_.load()) j->work();
            if (busy_.fetch_sub(1) == 1) busy_.notify_all();
        }
    }

    int wanted_;
    std::vector<std::thread> threads_;
    std::atomic<std::uint64_t> epoch_{0};
    std::atomic<Job *> job_{nullptr};
    std::atomic<int> busy_{0};
    std::atomic<bool> stop_{false};
};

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
    if (const int e = env_threads()) return e;
    if (const int a = g_available.load()) return a;
    const unsigned h = std::thread::hardware_concurrency();
    return h == 0 ? 1 : static_cast<int>(std::min(h, 1024u));
}

void own_set_num_threads(int n) noexcept { g_requested.store(n < 0 ? 0 : std::min(n, 1024)); }
void own_set_available_cores(int n) noexcept { g_available.store(n < 0 ? 0 : std::min(n, 1024)); }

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
    const int threads = own_num_threads();
    if (n == 1 || threads <= 1 || t_worker || t_in_region) return run_inline(n, fn, ctx, stop);

    // Callers take turns; a waiting caller still answers its stop check.
    while (!g_region.try_lock_for(std::chrono::milliseconds(5))) poll(stop);
    std::unique_lock<std::timed_mutex> hold(g_region, std::adopt_lock);
    if (!g_pool || g_pool->workers() != threads - 1) {
        delete g_pool;
        g_pool = nullptr;
        g_pool = new Pool(threads - 1);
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
