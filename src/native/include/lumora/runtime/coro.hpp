// C++20 coroutines as Python coroutines.
//
//   rt::Coro fetch(rt::Args a) {
//       nb::object r = co_await some_python_awaitable;   // asyncio.sleep(...), aiohttp, ...
//       co_return r;
//   }
//
// A Coro is wrapped into a Python object that speaks the coroutine protocol
// (send/throw/close/__await__, am_send) and is registered as a
// collections.abc.Coroutine, so asyncio runs it like a native coroutine and
// exceptions (CancelledError included) travel both ways through co_await.
//
// Keep co_await operands simple (a named object or a plain call): GCC 12 can
// destroy temporaries of a co_await full-expression twice (a lambda holding
// Python references built inside it ends as a double decref). Build the
// awaitable in a statement of its own, then `co_await awaitable;`.
#pragma once
#include <nanobind/nanobind.h>
#include <chrono>
#include <coroutine>
#include <cstddef>
#include <functional>
#include <exception>
#include <string>
#include <utility>

namespace lumora::rt {
namespace nb = nanobind;

struct CoroPromise;
class Pacer;

class Coro {
public:
    using promise_type = CoroPromise;
    using handle_type = std::coroutine_handle<CoroPromise>;
    explicit Coro(handle_type h) : h_(h) {}
    Coro(Coro &&o) noexcept : h_(std::exchange(o.h_, {})) {}
    Coro &operator=(Coro &&o) noexcept {
        if (this != &o) {
            if (h_) h_.destroy();
            h_ = std::exchange(o.h_, {});
        }
        return *this;
    }
    Coro(const Coro &) = delete;
    ~Coro() {
        if (h_) h_.destroy();
    }
    handle_type release() { return std::exchange(h_, {}); }

private:
    handle_type h_;
};

// Awaiting a Python awaitable from C++: the driver feeds it values until it returns.
struct PyAwaiter {
    CoroPromise *promise;
    nb::object iter;
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<>) noexcept;
    nb::object await_resume();
};

// Hands the event loop a turn from a long loop inside a coroutine:
//
//   rt::Pacer pace;
//   for (...) {
//       co_await pace;      // suspends (asyncio.sleep(0)) only once the budget has run out
//       ... one item ...
//   }
//
// So other tasks, timers, wait_for's timeout and cancellation (CancelledError
// at the co_await) keep working however long the caller's input is.
class Pacer {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::milliseconds kBudget{10};
    explicit Pacer(Clock::duration budget = kBudget) : budget_(budget), last_(Clock::now()) {}
    bool due() const { return Clock::now() - last_ >= budget_; }
    void restart() { last_ = Clock::now(); }
    Clock::duration budget() const { return budget_; }

private:
    Clock::duration budget_;
    Clock::time_point last_;
};

// `co_await pacer`: ready at once while the budget lasts, else one turn of the loop.
struct PacerAwaiter {
    Pacer *pacer;
    PyAwaiter turn; // holds the sleep(0) iterator when a turn is due
    bool ready;
    bool await_ready() const noexcept { return ready; }
    void await_suspend(std::coroutine_handle<> h) noexcept { turn.await_suspend(h); }
    void await_resume() {
        if (ready) return;
        pacer->restart();
        turn.await_resume();
    }
};

struct CoroPromise {
    nb::object result;
    std::exception_ptr error;
    nb::object awaiting; // iterator of the awaitable in progress
    nb::object resume_value;
    std::exception_ptr resume_error;

    Coro get_return_object() { return Coro(Coro::handle_type::from_promise(*this)); }
    std::suspend_always initial_suspend() noexcept { return {}; }
    std::suspend_always final_suspend() noexcept { return {}; }
    void return_value(nb::object v) { result = std::move(v); }
    void unhandled_exception() { error = std::current_exception(); }

    PyAwaiter await_transform(nb::handle awaitable);
    PyAwaiter await_transform(const nb::object &awaitable) { return await_transform(nb::handle(awaitable)); }
    // A temporary awaitable is emptied here, so the frame holds no reference the
    // collector cannot see (and a doubly destroyed temporary is harmless).
    PyAwaiter await_transform(nb::object &&awaitable) {
        nb::object a = std::move(awaitable);
        return await_transform(nb::handle(a));
    }
    PyAwaiter await_transform(Coro &&other);
    PacerAwaiter await_transform(Pacer &pacer);
};

// Wraps a coroutine into its Python object; qualname is shown in reprs.
nb::object wrap_coroutine(Coro coro, const std::string &qualname);

// asyncio.sleep(0): one turn of the running loop.
nb::object loop_turn();

// Starts make(i), i in [0, n), as tasks of the running loop, in order, a slice
// at a time: the loop runs a slice's first steps (and anything else ready)
// before the next slice is made, and slices grow or shrink so that a turn
// stays near the pacer's budget. Gathering the tasks afterwards gives gather's
// results in input order, as if all had been started at once.
// With stop_at_failure, starting ends early once a task of the last slice has
// failed (its error is what gathering them raises). On an error or a cancel
// while starting, the tasks started so far are cancelled. The result is the
// list of tasks.
Coro start_tasks(std::size_t n, std::function<nb::object(std::size_t)> make, bool stop_at_failure = false);

// asyncio.gather over the tasks of a list (results in order; errors as results
// with return_exceptions). Cancelled, or ended by a task's error, it stops the
// other tasks a slice at a time (cancel_tasks) before raising, and reads the
// gather's own outcome so asyncio reports nothing as never retrieved.
Coro gather_tasks(nb::object tasks, bool return_exceptions = false);

// Cancels the tasks of a list a slice at a time, sized as start_tasks sizes
// them, so that stopping thousands of tasks does not hold the loop either.
// Cancelled itself, it cancels the rest at once.
Coro cancel_tasks(nb::object tasks);

// The iterator behind `await obj` (as the interpreter's GET_AWAITABLE does).
nb::object awaitable_iter(nb::handle obj);

} // namespace lumora::rt
