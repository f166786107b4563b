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
    FunctionSpec job;
    job.name = "executor_job";
    nb::object fn = make_function(std::move(job), [work = std::move(work)](Args &) { return work(); });
    nb::object future = loop.attr("run_in_executor")(nb::none(), fn);
    if (cancel) {
        FunctionSpec done;
        done.name = "on_job_done";
        done.args.emplace_back("future");
        future.attr("add_done_callback")(make_function(std::move(done), [cancel](Args &a) {
            if (nb::cast<bool>(a[0].attr("cancelled")())) cancel->store(true);
            return nb::none();
        }));
    }
    return future;
}

} // namespace lumora::rt
