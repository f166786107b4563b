#include <lumora/runtime/classes.hpp>
#include <lumora/runtime/errors.hpp>
#include <lumora/runtime/interop.hpp>
#include <lumora/runtime/loop.hpp>

namespace lumora::rt {

nb::object run_sync(const std::function<nb::object()> &make, const char *running_message) {
    nb::object asyncio = import("asyncio");
    if (!asyncio.attr("events").attr("_get_running_loop")().is_none()) raise_runtime_error(running_message);
    return asyncio.attr("run")(make());
}

CancelFlag make_cancel_flag() { return std::make_shared<std::atomic<bool>>(false); }

nb::object in_executor(std::function<nb::object()> work, CancelFlag cancel) {
    nb::object loop = import("asyncio").attr("get_running_loop")();
    // The pool queues a job before it starts a thread for it: when that start
    // fails the caller gets the error, but the job stays queued and another
    // worker would run it later, unobserved (an IonQ submission nobody awaits).
    auto refused = std::make_shared<std::atomic<bool>>(false);
    FunctionSpec job;
    job.name = "executor_job";
    nb::object fn = make_function(std::move(job), [work = std::move(work), refused](Args &) -> nb::object {
        if (refused->load()) return nb::none();
        return work();
    });
    nb::object future;
    try {
        future = loop.attr("run_in_executor")(nb::none(), fn);
        if (cancel) {
            FunctionSpec done;
            done.name = "on_job_done";
            done.args.emplace_back("future");
            future.attr("add_done_callback")(make_function(std::move(done), [cancel](Args &a) {
                if (nb::cast<bool>(a[0].attr("cancelled")())) cancel->store(true);
                return nb::none();
            }));
        }
    } catch (...) {
        // Nobody will await the job: it does not start, and one already running stops at its next check.
        refused->store(true);
        if (cancel) cancel->store(true);
        throw;
    }
    return future;
}

} // namespace lumora::rt
