// Internal: exercises the native runtime from Python so its pieces are tested
// once, here, rather than through every module that uses them.
#include <lumora/runtime/runtime.hpp>

#include <chrono>
#include <functional>
#include <thread>

namespace rt = lumora::rt;
namespace nb = nanobind;
using rt::Arg;
using rt::Args;
using rt::Coro;
using rt::Kind;

namespace {

rt::Logger logger("lumora._selftest");

LUMORA_NAMES(history_size, class_, lambda__, __init__);
LUMORA_ARGS(CstrArgs, s);
LUMORA_ARGS(OrderedArgs, first, second, third);
LUMORA_ARGS(CleanupArgs, hook);
LUMORA_ARGS(XArgs, x);
LUMORA_ARGS(ShapesArgs, data, maybe, circuit);
// The lists for bound calls start with the receiver, self or cls, though the Arg tables passed
// with them leave it out: in grow, slot 0 is the object and by is slot 1. Lists for plain
// functions and static methods have no such entry.
LUMORA_ARGS(WidgetInitArgs, self, size);
LUMORA_ARGS(GrowArgs, self, by);
LUMORA_ARGS(MakeArgs, cls, size);
LUMORA_ARGS(DeriveArgs, base, name);
LUMORA_ARGS(LogSettingsArgs, rate, loss);
LUMORA_ARGS(JsonDumpsArgs, obj, indent);
LUMORA_ARGS(RaiseQuotingArgs, value);
LUMORA_ARGS(HowArgs, how);
rt::LazyModule asyncio("asyncio");

nb::object sleep(double seconds) { return asyncio.attr("sleep")(seconds); }

LUMORA_ARGS(SleepThenArgs, value, delay);
// The coroutines here take Args by value, unlike the plain bodies with Args &: the frame then
// holds its own Args, which is still there after the first suspension.
Coro sleep_then(Args a) {
    co_await sleep(a.to_double(SleepThenArgs::delay));
    co_return nb::borrow(a[SleepThenArgs::value]);
}

// A blocking job in the executor that stops early once its awaiting coroutine
// is cancelled; appends "done" or "stopped" to `log`.
LUMORA_ARGS(ExecutorWaitArgs, seconds, log);
Coro executor_wait(Args a) {
    const double seconds = a.to_double(ExecutorWaitArgs::seconds);
    nb::object log = nb::borrow(a[ExecutorWaitArgs::log]);
    rt::CancelFlag flag = rt::make_cancel_flag();
    // The job captures the seconds, the flag and the log by value, because it runs in the executor
    // and can outlive this coroutine when that is cancelled.
    std::function<nb::object()> job = [seconds, flag, log]() -> nb::object {
        bool stopped = false;
        {
            // The GIL is given up for the wait alone. The inner braces end the release before the
            // string is made and the log appended to, since both need the GIL.
            rt::ReleasedGil release;
            const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
            while (std::chrono::steady_clock::now() < end) {
                // Polled about every 5 ms, which bounds how long the job runs on after the flag is
                // set.
                if (flag->load()) {
                    stopped = true;
                    break;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        }
        nb::str outcome(stopped ? "stopped" : "done");
        log.attr("append")(outcome);
        return outcome;
    };
    // in_executor gets the same flag that the job polls, which links a cancelled await to the loop
    // above. A cancelled coroutine does not get the job's return value, so the log is where
    // "stopped" shows.
    nb::object future = rt::in_executor(std::move(job), flag);
    nb::object r = co_await std::move(future);
    co_return r;
}

LUMORA_ARGS(FailAfterSleepArgs, message);
Coro fail_after_sleep(Args a) {
    // A sleep of 0 hands control to the event loop once, so the error is raised in a resumed
    // coroutine and not in its first step.
    co_await sleep(0.0);
    rt::raise_value_error(a.to_string(FailAfterSleepArgs::message));
}

LUMORA_ARGS(RecordCancelArgs, delay, log);
Coro record_cancel(Args a) {
    nb::handle log = a[RecordCancelArgs::log];
    try {
        co_await sleep(a.to_double(RecordCancelArgs::delay));
    } catch (nb::python_error &e) {
        // asyncio's CancelledError derives from BaseException and not from Exception, so the wider
        // class is matched. The bare throw passes the error on; without it the code would go on to
        // log "finished" and return None.
        if (e.matches(PyExc_BaseException)) log.attr("append")(e.type().attr("__name__"));
        throw;
    }
    log.attr("append")("finished");
    co_return nb::none();
}

LUMORA_ARGS(AwaitEachArgs, awaitables);
Coro await_each(Args a) {
    nb::list out;
    // Awaited one at a time in list order, so results line up with the input; the first failure
    // ends the loop and the rest are not awaited here.
    for (nb::handle aw : a[AwaitEachArgs::awaitables]) out.append(co_await aw);
    co_return out;
}

LUMORA_ARGS(CatchErrorArgs, awaitable);
Coro catch_error(Args a) {
    try {
        nb::object r = co_await a[CatchErrorArgs::awaitable];
        co_return r;
    } catch (nb::python_error &e) {
        co_return nb::str(e.value());
    }
}

// Busy items, each `micros` long, with a turn of the loop whenever the pacer asks.
LUMORA_ARGS(PacedArgs, n, micros);
Coro paced_work(Args a) {
    const long long n = a.to_int(PacedArgs::n);
    const auto each = std::chrono::microseconds(a.to_int(PacedArgs::micros));
    rt::Pacer pace;
    long long turns = 0;
    for (long long i = 0; i < n; ++i) {
        // due is asked before the await so that the turn can be counted; the await itself stands
        // in each pass, whether or not a turn is due. The result is the number of turns, not of
        // items.
        if (pace.due()) ++turns;
        co_await pace;
        const auto end = std::chrono::steady_clock::now() + each;
        // Spins with the GIL held, as real computing would, so other tasks of the loop get to run
        // only at the pacer's turns.
        while (std::chrono::steady_clock::now() < end) {}
    }
    co_return nb::int_(turns);
}

// Starts factories[i]() as tasks through rt::start_tasks and returns the tasks.
LUMORA_ARGS(StartTasksArgs, factories, stop_at_failure);
Coro start_all(Args a) {
    // Length and indices both come from the snapshot, so a factory that changes the caller's list
    // does not shift them. make captures it by reference, which holds because start_tasks is
    // awaited in this same frame.
    nb::object factories = rt::snapshot(a[StartTasksArgs::factories]);
    auto make = [&](size_t i) { return factories[i](); };
    Coro starting = rt::start_tasks(nb::len(factories), make, a.to_bool(StartTasksArgs::stop_at_failure));
    nb::object tasks = co_await std::move(starting);
    co_return tasks;
}

Coro session_enter(Args a) {
    co_await sleep(0.0);
    nb::setattr(a.self(), "entered", nb::bool_(true));
    // The object returned here is what "async with ... as" binds.
    co_return nb::borrow(a.self());
}

Coro session_exit(Args a) {
    co_await sleep(0.0);
    nb::setattr(a.self(), "closed", nb::bool_(true));
    // False lets an exception from the body of the async with go on; a true value would swallow
    // it.
    co_return nb::bool_(false);
}

} // namespace

LUMORA_MODULE(_selftest, m) {
    m.attr("__doc__") = "Internal checks of the native runtime, called from the test suite.";
    m.attr("HAS_NUMPY") = nb::bool_(rt::try_import("numpy").is_valid());

    rt::def(m, "parse",
            {Arg("i", Kind::Int), Arg("f", Kind::Float), Arg("b", Kind::Bool), Arg("s", Kind::Str),
             Arg("l", Kind::List), Arg("d", Kind::Dict), Arg("st", Kind::Set).none(), Arg("ob", Kind::Bool).none(),
             Arg("of", Kind::Float).none(), Arg("oi", Kind::Int).none()},
            [](Args &a) {
                nb::list out;
                for (size_t i = 0; i < a.size(); ++i) out.append(a[i]);
                return nb::tuple(out);
            });
    rt::def(m, "strict_float", rt::sig<XArgs>({Arg("x", Kind::FloatStrict)}),
            [](Args &a) { return nb::borrow(a[XArgs::x]); });
    rt::def(m, "shapes",
            rt::sig<ShapesArgs>({Arg("data", Kind::Array), Arg("maybe", Kind::Array).none(),
                                 Arg("circuit").like(rt::circuit_protocol).none()}),
            [](Args &a) { return nb::make_tuple(a[ShapesArgs::data], a[ShapesArgs::maybe], a[ShapesArgs::circuit]); });

    {
        // describe looks kind up on the Python object, so a subclass that overrides kind changes
        // describe too, and make calls the cls it was given, so a subclass makes its own
        // instances.
        rt::ClassBuilder cb(m, "Widget", {}, "A small class with C++ methods");
        cb.method("__init__", rt::sig<WidgetInitArgs>({Arg("size", Kind::Int).def(1)}),
                  [](Args &a) {
                      nb::setattr(a.self(), "size", a[WidgetInitArgs::size]);
                      return nb::none();
                  })
            .method("grow", rt::sig<GrowArgs>({Arg("by", Kind::Int)}),
                    [](Args &a) {
                        // Widget(2).grow(3) sets size to 5 and returns the same object, so calls
                        // can be chained; area then gives 25.
                        long long s = nb::cast<long long>(a.self().attr("size"));
                        nb::setattr(a.self(), "size", nb::int_(s + a.to_int(GrowArgs::by)));
                        return nb::borrow(a.self());
                    })
            .method("describe", {}, [](Args &a) { return a.self().attr("kind")(); })
            .method("kind", {}, [](Args &) { return nb::str("widget"); })
            .property("area",
                      [](Args &a) {
                          long long s = nb::cast<long long>(a.self().attr("size"));
                          return nb::int_(s * s);
                      })
            .classmethod("make", rt::sig<MakeArgs>({Arg("size", Kind::Int)}),
                         [](Args &a) { return a[MakeArgs::cls](a[MakeArgs::size]); })
            .staticmethod("twice", rt::sig<XArgs>({Arg("x", Kind::Int)}),
                          [](Args &a) { return nb::int_(2 * a.to_int(XArgs::x)); })
            .attr("LIMIT", nb::int_(10));
        cb.build();
    }

    rt::def(m, "derive", rt::sig<DeriveArgs>({Arg("base"), Arg("name", Kind::Str)}), [](Args &a) {
        nb::module_ mod = nb::borrow<nb::module_>(rt::import("lumora._selftest"));
        // The builder is given a pointer into this string, so the string stays in a local that
        // lives until build has returned.
        std::string name = a.to_string(DeriveArgs::name);
        rt::ClassBuilder cb(mod, name.c_str(), {a[DeriveArgs::base]});
        cb.method("hello", {}, [](Args &s) {
            return nb::str(
                ("hello from " + rt::str(nb::handle((PyObject *) Py_TYPE(s.self().ptr())).attr("__qualname__")))
                    .c_str());
        });
        return cb.build();
    });

    {
        rt::ClassBuilder cb(m, "Record", {}, "A dataclass with a C++ __post_init__");
        // a has no default and so has to come before b and items, as dataclasses require; list as
        // a factory gives each record a list of its own.
        cb.field("a", "int")
            .field("b", "str", nb::str("x"))
            .field_factory("items", "List[int]", nb::handle((PyObject *) &PyList_Type))
            .method("__post_init__", {},
                    [](Args &a) {
                        // Runs after the generated __init__ has set the fields; 0 is accepted, -1
                        // raises ValueError.
                        if (nb::cast<long long>(a.self().attr("a")) < 0) rt::raise_value_error("a must be >= 0");
                        return nb::none();
                    })
            .method("to_dict", {}, [](Args &a) { return rt::import("dataclasses").attr("asdict")(a.self()); });
        cb.build_dataclass();
    }

    {
        nb::object enum_mod = rt::import("enum");
        rt::ClassBuilder plain(m, "Color", {enum_mod.attr("Enum")});
        plain.attr("RED", nb::int_(1)).attr("GREEN", nb::int_(2));
        plain.build();
        // str comes before Enum, as Python wants for a mixed-in data type, and makes members equal
        // to their text: Mode.FAST == "fast". Color has no such base, so its RED is not equal to
        // 1.
        rt::ClassBuilder mixed(m, "Mode", {nb::handle((PyObject *) &PyUnicode_Type), enum_mod.attr("Enum")});
        mixed.attr("FAST", nb::str("fast")).attr("SLOW", nb::str("slow")).method("label", {}, [](Args &a) {
            return nb::str(("mode " + rt::str(a.self().attr("value"))).c_str());
        });
        mixed.build();
    }

    rt::def_async(m, "sleep_then", rt::sig<SleepThenArgs>({Arg("value"), Arg("delay", Kind::Float).def(0.0)}),
                  sleep_then);
    rt::def_async(m, "fail_after_sleep", rt::sig<FailAfterSleepArgs>({Arg("message", Kind::Str)}), fail_after_sleep);
    rt::def_async(m, "record_cancel", rt::sig<RecordCancelArgs>({Arg("delay", Kind::Float), Arg("log", Kind::List)}),
                  record_cancel);
    rt::def_async(m, "await_each", rt::sig<AwaitEachArgs>({Arg("awaitables", Kind::List)}), await_each);
    rt::def_async(m, "executor_wait", rt::sig<ExecutorWaitArgs>({Arg("seconds", Kind::Float), Arg("log", Kind::List)}),
                  executor_wait);
    rt::def(m, "run_sync", rt::sig<SleepThenArgs>({Arg("value"), Arg("delay", Kind::Float).def(0.0)}),
            [mod = nb::handle(m)](Args &a) {
                nb::object value = nb::borrow(a[SleepThenArgs::value]), delay = nb::borrow(a[SleepThenArgs::delay]);
                // run_sync is handed a function that makes the coroutine, not the coroutine, so
                // none exists until run_sync asks for it.
                return rt::run_sync([&] { return mod.attr("sleep_then")(value, delay); },
                                    "This event loop is already running");
            });
    rt::def_async(m, "catch_error", rt::sig<CatchErrorArgs>({Arg("awaitable")}), catch_error);

    {
        rt::ClassBuilder cb(m, "Session", {}, "An async context manager");
        cb.method("__init__", {},
                  [](Args &a) {
                      nb::setattr(a.self(), "entered", nb::bool_(false));
                      nb::setattr(a.self(), "closed", nb::bool_(false));
                      return nb::none();
                  })
            .coroutine("__aenter__", {}, session_enter)
            .coroutine("__aexit__", {Arg("exc_type"), Arg("exc"), Arg("tb")}, session_exit);
        cb.build();
    }

    rt::def(m, "log_settings", rt::sig<LogSettingsArgs>({Arg("rate", Kind::Float), Arg("loss", Kind::Float)}),
            [](Args &a) {
                const double rate = a.to_double(LogSettingsArgs::rate), loss = a.to_double(LogSettingsArgs::loss);
                logger.info("Initialized probe: rate=" + rt::fixed(rate, 6) + ", loss=" + rt::fixed(loss, 4) +
                            ", raw=" + rt::repr_float(loss));
                if (logger.enabled(rt::Logger::DEBUG)) logger.debug("debug detail");
                return nb::none();
            });

    rt::def(m, "json_dumps", rt::sig<JsonDumpsArgs>({Arg("obj"), Arg("indent", Kind::Int).def(2)}),
            [](Args &a) -> nb::object {
                return rt::json_dumps(a[JsonDumpsArgs::obj], (int) a.to_int(JsonDumpsArgs::indent));
            });

    rt::def(m, "global_draw", {}, [](Args &) { return rt::numpy_random().attr("random")(); });

    // Text through C++ and back: a Str argument as UTF-8, a message quoting
    // any object (also logged), and a conversion that fails inside C++.
    rt::def(m, "str_arg", rt::sig<CstrArgs>({Arg("s", Kind::Str)}),
            [](Args &a) -> nb::object { return rt::text(a.to_string(CstrArgs::s)); });
    rt::def(m, "raise_quoting", rt::sig<RaiseQuotingArgs>({Arg("value")}), [](Args &a) -> nb::object {
        // The conversion may run a Python __str__ that fails; as it comes before the log call,
        // such a failure leaves no log line.
        std::string quoted = rt::str(a[RaiseQuotingArgs::value]);
        logger.warning("quoting " + quoted);
        rt::raise_value_error("bad value: " + quoted);
    });
    rt::def(m, "cstr_length", rt::sig<CstrArgs>({Arg("s")}), [](Args &a) -> nb::object {
        // Goes through a C string, so the answer counts UTF-8 bytes, 2 for "é", and stops at a
        // null character. A string with a lone surrogate has no UTF-8 form, and its conversion
        // raises.
        std::string s = nb::str(a[CstrArgs::s]).c_str();
        return nb::int_(s.size());
    });
    // interned_names and call_method_extra_keywords read N when called, so the names are interned
    // here, while the module is being imported.
    N.intern_all();
    rt::def(m, "interned_names", {}, [](Args &) {
        nb::list out;
        for (const rt::Immortal *n : {&N.history_size, &N.class_, &N.lambda__, &N.__init__}) out.append(n->get());
        return out;
    });
    rt::def(m, "ordered", rt::sig<OrderedArgs>({Arg("first"), Arg("second", Kind::Int), Arg("third").def(3)}),
            [](Args &a) {
                // Handed back in reverse: ordered(1, 2) gives (3, 2, 1), so a body that read the
                // wrong slot would show.
                return nb::make_tuple(a[OrderedArgs::third], a.to_int(OrderedArgs::second), a[OrderedArgs::first]);
            });
    rt::def(m, "mismatched_table", {}, [](Args &) -> nb::object {
        // second and third are swapped against OrderedArgs. The table is built inside the body, so
        // the mismatch is met when Python calls the function and not on import.
        rt::sig<OrderedArgs>({Arg("first"), Arg("third"), Arg("second")});
        return nb::none();
    });
    // Raises ValueError; the clean-up's own KeyError goes to sys.unraisablehook.
    rt::def(m, "fail_with_cleanup", rt::sig<CleanupArgs>({Arg("hook")}), [](Args &a) -> nb::object {
        nb::object hook = nb::borrow(a[CleanupArgs::hook]);
        try {
            rt::raise_value_error("first failure");
        } catch (nb::python_error &e) {
            // restore makes the first error the current Python one again, and keep_error preserves
            // it while the hook runs. python_error() below picks up the current error, so one must
            // be set at that point whatever the hook did.
            e.restore();
            rt::keep_error([&] { hook(); }, hook);
            throw nb::python_error();
        }
    });
    rt::str_enum(m, "Shade", {{"LIGHT", "light"}, {"DARK", "dark"}}, "Two shades.", true);

    // Registration refuses a table whose positions do not place the receiver as registered.
    rt::def(m, "misregistered", rt::sig<HowArgs>({Arg("how", Kind::Str)}), [](Args &a) -> nb::object {
        const std::string how = a.to_string(HowArgs::how);
        nb::module_ mod = nb::borrow<nb::module_>(rt::import("lumora._selftest"));
        // The builder is never built, so no class is added to the module; what counts is whether
        // adding the member raises.
        rt::ClassBuilder cb(mod, "Scratch");
        auto body = [](Args &) { return nb::none(); };
        // XArgs starts with x where a method has its receiver, and GrowArgs starts with self where
        // a plain function or static method has none. method_ok is the matching pair, and an
        // unknown word just returns None.
        if (how == "method") cb.method("grow", rt::sig<XArgs>({Arg("x")}), body);
        else if (how == "coroutine")
            cb.coroutine("grow", rt::sig<XArgs>({Arg("x")}), [](Args) -> Coro { co_return nb::none(); });
        else if (how == "classmethod") cb.classmethod("make", rt::sig<GrowArgs>({Arg("by")}), body);
        else if (how == "staticmethod") cb.staticmethod("twice", rt::sig<GrowArgs>({Arg("by")}), body);
        else if (how == "function") rt::def(mod, "scratch", rt::sig<GrowArgs>({Arg("by")}), body);
        else if (how == "method_ok") cb.method("grow", rt::sig<GrowArgs>({Arg("by")}), body);
        else if (how == "spec") {
            rt::FunctionSpec s;
            s.name = "scratch";
            s.args = rt::sig<GrowArgs>({Arg("by")});
            rt::make_function(std::move(s), body);
        }
        return nb::none();
    });
    // Tells Python whether this build checks slots, and so whether read_past_arguments below is to
    // be refused.
    m.attr("ARG_SLOT_CHECKS") = nb::bool_(
#ifdef LUMORA_ARG_SLOT_CHECKS
        true
#else
        false
#endif
    );
    // Reads slot 1 of a one-argument call: refused in the test build.
    rt::def(m, "read_past_arguments", rt::sig<XArgs>({Arg("x")}), [](Args &a) { return nb::borrow(a[1]); });
    // call_method with more keyword names than values.
    rt::def(m, "call_method_extra_keywords", rt::sig<XArgs>({Arg("x")}), [](Args &a) {
        // Made on the first call and kept for the later ones. Two names against the single value
        // None is the mismatch under test.
        static PyObject *kw = rt::kwnames({"first", "second"});
        return rt::call_method(a[XArgs::x], N.__init__, {Py_None}, kw);
    });
    // A wait without the GIL, as a writer thread's fsync or lock wait: threads looping on it
    // while the interpreter exits show whether taking the GIL back is shutdown-safe.
    rt::def(m, "released_wait", rt::sig<XArgs>({Arg("x", Kind::Int)}), [](Args &a) {
        const long long micros = a.to_int(XArgs::x);
        // Checked while the GIL is still held, since raising a Python error needs it; the cap is
        // ten seconds.
        if (micros < 0 || micros > 10'000'000) rt::raise_value_error("x must be between 0 and 10000000");
        {
            rt::ReleasedGil nogil;
            std::this_thread::sleep_for(std::chrono::microseconds(micros));
        }
        return nb::none();
    });
    rt::def_async(m, "paced_work", rt::sig<PacedArgs>({Arg("n", Kind::Int), Arg("micros", Kind::Int)}), paced_work);
    rt::def_async(m, "start_all",
                  rt::sig<StartTasksArgs>({Arg("factories", Kind::List), Arg("stop_at_failure", Kind::Bool)}),
                  start_all);
}
