#pragma once
// The engine's worker threads.
//
// One pool per process, created on first use. Each extension module links its
// own copy of the engine; a copy handed another copy's PoolTable (see
// share_pool) sends every call below to that copy's pool, so thread settings
// and the worker limit hold across modules. Work is split into tasks numbered
// 0..n-1 that the calling thread and the workers claim in turn; results must not depend on which thread ran a task, so reductions
// keep one partial per task (fixed chunking) and add them in task order. The
// calling thread alone polls its stop check (see stop.hpp) between tasks;
// workers never run it and abandon remaining tasks when the caller stops.
// A call from a worker thread, or with one thread configured, runs inline.

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <string>
#include <type_traits>
#include <vector>

#include "lumora/engine/stop.hpp"

namespace lumora::engine {

// States of at least this many qubits are split across threads; smaller ones
// stay on the calling thread (the hand-off costs more than it saves).
// (Measured: at 14 qubits eight threads were slower than one, at 15 faster.)
inline constexpr int kParallelQubits = 15;

// Threads used by parallel regions (the caller included): set_num_threads()
// when given, else LUMORA_NUM_THREADS when it is a whole number from 1 (read
// once, when the engine first asks; larger than 1024 counts as 1024), else the
// cores this process may run on (set_available_cores(), else
// std::thread::hardware_concurrency()). Workers start when a region has
// tasks for them, each with a small stack, and never more than those cores
// minus the caller; a thread the system refuses ends the growth and regions
// run with the workers that exist.
int num_threads();
// n >= 1 fixes the count; 0 returns to the default. Takes effect at the next
// parallel region: workers are started as that region needs them, or those
// beyond the new count end.
void set_num_threads(int n);
// Why LUMORA_NUM_THREADS is unreadable or out of range, and the count used
// instead; empty when the value is taken as it is (or is unset). Concerns this copy's own pool.
std::string thread_variable_warning();
// The cores the process may use, as the host reports them (affinity masks,
// container limits); the engine has no portable way to read them itself.
void set_available_cores(int n);

// Call in a forked child: the parent's workers do not exist there. The old
// pool is abandoned (never joined) and a fresh one is created on next use.
// Until then a parallel region in the child runs inline, never waits.
void after_fork_in_child() noexcept;

// True on one of the pool's worker threads.
bool on_worker_thread() noexcept;

// The pool's workers and work, for tests and diagnostics.
struct PoolStats {
    int workers_alive = 0;     // worker threads that exist now
    int workers_peak = 0;      // most that ever existed at once
    std::uint64_t regions = 0; // parallel regions handed to the workers
};
PoolStats pool_stats() noexcept;

namespace detail {
using TaskFn = void (*)(void *ctx, std::size_t task);
// Runs fn(ctx, t) for t in [0, n); rethrows the first exception of a task,
// or Interrupted when the caller's stop check fired.
void run_tasks(std::size_t n, TaskFn fn, void *ctx);
} // namespace detail

// A pool's entry points as plain functions that never throw, so copies of the
// engine built into different shared objects can call one another's pool
// without sharing a symbol or an exception type. Passed around as a pointer
// (a Python capsule between modules).
struct PoolTable {
    std::uint32_t abi;  // kPoolAbi of the copy that filled it
    std::uint32_t size; // sizeof(PoolTable) there
    int (*num_threads)() noexcept;
    void (*set_num_threads)(int) noexcept;
    void (*set_available_cores)(int) noexcept;
    void (*after_fork_in_child)() noexcept;
    bool (*on_worker_thread)() noexcept;
    void (*stats)(PoolStats *) noexcept;
    // 0: done; 1: `stop` answered true; 2: a task threw, *error holds it.
    int (*run_tasks)(std::size_t n, detail::TaskFn fn, void *ctx, StopCheck stop, std::exception_ptr *error) noexcept;
};
inline constexpr std::uint32_t kPoolAbi = 1;

// This copy's own pool.
const PoolTable *own_pool() noexcept;
// Sends this copy's pool calls to `table` from now on. Refuses (false) a
// table of another layout; this copy then keeps its own pool.
bool share_pool(const PoolTable *table) noexcept;
// True once share_pool() took a table other than own_pool().
bool pool_is_shared() noexcept;

// Runs body(task) for every task in [0, n_tasks) on the pool.
template <class F> void parallel_for(std::size_t n_tasks, F &&body) {
    using Body = std::remove_reference_t<F>;
    detail::run_tasks(
        n_tasks, [](void *ctx, std::size_t t) { (*static_cast<Body *>(ctx))(t); },
        const_cast<void *>(static_cast<const void *>(&body)));
}

// Sum over tasks of body(task) -> T, added in task order: the result does not
// depend on the thread count.
template <class T, class F> T parallel_sum(std::size_t n_tasks, F &&body) {
    std::vector<T> partial(n_tasks, T{});
    // A few short partials cost less than waking the pool.
    if (n_tasks < 4)
        for (std::size_t t = 0; t < n_tasks; ++t) partial[t] = body(t);
    else parallel_for(n_tasks, [&](std::size_t t) { partial[t] = body(t); });
    T sum{};
    for (const T &x : partial) sum += x;
    return sum;
}

} // namespace lumora::engine
