// Event-loop helpers shared by every asynchronous module.
#pragma once
#include <nanobind/nanobind.h>

#include <atomic>
#include <functional>
#include <memory>

namespace lumora::rt {
namespace nb = nanobind;

// Synchronous wrapper over a coroutine: runs make() with asyncio.run when no
// event loop runs on this thread. Inside a running loop it raises
// RuntimeError(running_message) before make() is called, so no coroutine is
// created (and none is left un-awaited).
nb::object run_sync(const std::function<nb::object()> &make, const char *running_message);

// Set when the coroutine awaiting an executor job is cancelled; the job polls it
// (engine_call(f, flag.get()) does so for engine work).
using CancelFlag = std::shared_ptr<std::atomic<bool>>;
CancelFlag make_cancel_flag();

// Schedules work() on the running loop's default executor and returns the
// asyncio future to co_await, so blocking calls never hold up the loop. work()
// runs on a worker thread with the GIL held (release it around long native
// work). When the future is cancelled, `cancel` (if given) is set. Must be
// called from a coroutine running on the loop.
nb::object in_executor(std::function<nb::object()> work, CancelFlag cancel = nullptr);

} // namespace lumora::rt
