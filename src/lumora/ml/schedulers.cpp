// Learning-rate schedulers: an abstract base with the shared step protocol,
// seven policies and a factory. Every setting is a public instance attribute
// read afresh on each step, so a caller's overwrite takes effect at once.
#include <lumora/qml/training.hpp>

#include <cmath>
#include <limits>
#include <string>

namespace rt = lumora::rt;
namespace nb = nanobind;
namespace qml = lumora::qml;
using rt::Arg;
using rt::Args;
using rt::Kind;

namespace {

// Builds Python classes whose whole state lives in attributes of the Python instance; the C++ side
// keeps only formulas and the class objects. Six of the policies share one path: make_step wraps
// take_epoch, which picks the epoch, then a formula that turns it into a rate, then finish, which
// logs and stores the rate. The plateau policy has its own step, which takes a metric and leaves
// step_count alone. Module init builds the base first, derives the policies from it and keeps them
// in S, where create_scheduler looks them up by name.
constexpr const char *kModule = "lumora.ml.schedulers";
rt::Logger logger(kModule);

// Besides the attributes, step is listed because warmup_lr calls that method by name on whatever
// object serves as base_scheduler.
LUMORA_NAMES(initial_lr, verbose, current_lr, step_count, step_size, gamma, T_max, eta_min, target_lr, warmup_steps,
             base_scheduler, base_lr, max_lr, mode, total_steps, pct_start, div_factor, final_div_factor, step_size_up,
             step_size_down, factor, patience, threshold, min_lr, best_metric, num_bad_epochs, step);

// The classes create_scheduler can instantiate, filled once during module init. The abstract base
// is left out because the factory cannot build it.
struct State {
    rt::Immortal step_lr, exponential, cosine, cyclic, onecycle, plateau, warmup;
};
State S;

// ------------------------------------------------------------------ numbers

using qml::attr_double;
using qml::attr_truthy;
using qml::raise_with_text;
using qml::str_is;

// Settings are stored as the argument objects themselves, so narrowing to 64 bits happens here at
// step time and not in the constructor.
long long attr_ll(nb::handle self, const rt::Immortal &name) { return rt::as_ll(rt::getattr(self, name)); }

void set_float(nb::handle self, const rt::Immortal &name, double v) { rt::setattr(self, name, rt::py_float(v)); }
void set_int(nb::handle self, const rt::Immortal &name, long long v) { rt::setattr(self, name, rt::py_int(v)); }

// The interpreter's own error for a division by zero, with the operand types
// of the expression being mirrored (int / int and float / number differ).
[[noreturn]] void raise_zero_division(bool int_operands, bool floor = false) {
    // Performs a real division by zero in the interpreter, 1 / 0 or 1.0 / 0, so the exception
    // carries the interpreter's own wording for those operand types.
    nb::object a = int_operands ? nb::object(nb::int_(1)) : nb::object(nb::float_(1.0));
    nb::object b = nb::int_(0);
    PyObject *r = floor ? PyNumber_FloorDivide(a.ptr(), b.ptr()) : PyNumber_TrueDivide(a.ptr(), b.ptr());
    Py_XDECREF(r);
    // python_error needs a pending exception to carry, so one is raised here should the division
    // above have left none.
    if (!PyErr_Occurred()) rt::raise(PyExc_ZeroDivisionError, "division by zero");
    throw nb::python_error();
}

// Plain C++ division would quietly give inf or NaN for a zero divisor where Python raises. The
// test also catches -0.0; int_operands only selects the wording of the error.
double fdiv(double a, double b, bool int_operands = false) {
    if (b == 0.0) raise_zero_division(int_operands);
    return a / b;
}

// float ** number with the interpreter's semantics: the C result where it is
// finite, otherwise the interpreter itself (overflow and 0.0 ** -n raise).
double py_pow(double x, double y) {
    // Only finite results take the fast path. With gamma 2.0 and exponent 2000, std::pow gives
    // inf, so the interpreter repeats the power and raises its OverflowError; an infinite base
    // simply comes back from it as an infinite result.
    if (!(x == 0.0 && y < 0.0)) {
        double r = std::pow(x, y);
        if (std::isfinite(r)) return r;
    }
    return rt::to_double(rt::power(rt::py_float(x), rt::py_float(y)));
}

// Rounds toward minus infinity as Python's // does, while C++ division truncates toward zero. For
// -1 and 10, q is 0 with remainder -1 and the signs differ, so the result is -1.
long long floor_div(long long a, long long b) {
    if (b == 0) raise_zero_division(true, true);
    // A divisor of -1 is handled apart because the smallest long long has no positive counterpart,
    // and dividing it by -1 is undefined behaviour in C++.
    if (b == -1) {
        if (a == std::numeric_limits<long long>::min())
            rt::raise(PyExc_OverflowError, "epoch // step_size is out of range");
        return -a;
    }
    long long q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
    return q;
}

// ------------------------------------------------------------------ step protocol

// The epoch of one step: the explicit one, or step_count, which then advances.
long long take_epoch(nb::handle self, nb::handle arg) {
    // An explicit epoch leaves step_count untouched, so the calls step(), step(5), step() on a new
    // scheduler use epochs 0, 5 and 1.
    if (!arg.is_none()) return rt::as_ll(arg);
    // Going through int() lets a float written to step_count still work, truncated. The conversion
    // to long long comes before the write, so if it raises the count stays as it was; the
    // increment itself is done on Python ints and cannot wrap.
    nb::object count = rt::steal_or_throw(PyNumber_Long(rt::getattr(self, N.step_count).ptr()));
    long long e = rt::as_ll(count);
    nb::object next = rt::add(count, nb::int_(1));
    rt::setattr(self, N.step_count, next);
    return e;
}

// Decides only whether finish logs a step: on any difference at all, or on one larger than 1e-8.
// The new rate is stored either way.
enum class Change { Any, AboveTolerance };

// Last stage of a shared step. The old rate must be read before current_lr is overwritten, since
// both the comparison and the log text need it.
nb::object finish(nb::handle self, double new_lr, Change change, const char *label, long long e, int level) {
    double old = attr_double(self, N.current_lr);
    bool changed = change == Change::Any ? new_lr != old : std::fabs(new_lr - old) > 1e-8;
    // The comparison comes first and the message is built last, so a step that logs nothing skips
    // the string formatting.
    if (changed && attr_truthy(self, N.verbose) && logger.enabled(level))
        logger.log(level, std::string(label) + std::to_string(e) + ": LR " + rt::fixed(old, 6) + " -> " +
                              rt::fixed(new_lr, 6));
    nb::object r = rt::py_float(new_lr);
    rt::setattr(self, N.current_lr, r);
    return r;
}

// Subclass constructors call this directly instead of the Python __init__ of the base. Where they
// validate arguments they do so first, so a rejected argument raises before any of these
// attributes is set.
void base_init(nb::handle self, double initial_lr, bool verbose) {
    set_float(self, N.initial_lr, initial_lr);
    rt::setattr(self, N.verbose, nb::bool_(verbose));
    set_float(self, N.current_lr, initial_lr);
    set_int(self, N.step_count, 0);
}

// An int argument that must be at least 1 (big ints are fine: they are >= 1).
void require_positive(nb::handle v, const char *name) {
    int overflow = 0;
    long long x = PyLong_AsLongLongAndOverflow(v.ptr(), &overflow);
    // -1 is also a legitimate value, so it signals failure only together with a pending exception.
    // An int outside the 64-bit range sets overflow instead, with its sign: 10**30 passes and
    // -10**30 is refused.
    if (x == -1 && PyErr_Occurred()) throw nb::python_error();
    if (overflow < 0 || (overflow == 0 && x < 1))
        rt::raise_value_error(std::string(name) + " must be at least 1, got: " + rt::str(v));
}

// Guards the constructor only. cyclic_lr tests the mode again on each step because the attribute
// can be overwritten later.
bool is_cyclic_mode(nb::handle m) {
    return str_is(m, "triangular") || str_is(m, "triangular2") || str_is(m, "exp_range");
}

// ------------------------------------------------------------------ formulas

double step_lr(nb::handle self, long long e) {
    // With initial_lr 0.1, step_size 10 and gamma 0.1, epoch 9 gives k = 0 and rate 0.1, while
    // epoch 10 gives k = 1 and rate 0.01. Working from initial_lr and not current_lr makes the
    // result independent of which epochs were asked for before.
    long long k = floor_div(e, attr_ll(self, N.step_size));
    double lr0 = attr_double(self, N.initial_lr);
    return lr0 * py_pow(attr_double(self, N.gamma), (double) k);
}

// Computed in closed form from initial_lr, so epochs can be skipped or repeated without the decay
// piling up. With initial_lr 0.1 and gamma 0.5, epoch 3 gives 0.1 * 0.125 = 0.0125.
double exponential_lr(nb::handle self, long long e) {
    double lr0 = attr_double(self, N.initial_lr);
    return lr0 * py_pow(attr_double(self, N.gamma), (double) e);
}

// The full period is 2 * T_max. With initial_lr 0.1, eta_min 0 and T_max 10, epoch 0 has c = 2 and
// rate 0.1, epoch 5 has c = 1 and rate 0.05, epoch 10 has c = 0 and rate 0, and epoch 15 is back
// at 0.05.
double cosine_lr(nb::handle self, long long e) {
    double lr0 = attr_double(self, N.initial_lr);
    double eta = attr_double(self, N.eta_min);
    long long t_max = attr_ll(self, N.T_max);
    double d = lr0 - eta;
    // The constructor refuses a T_max below 1, but the attribute may be set to 0 afterwards, and
    // then fdiv raises. The numerator is a float because of pi, hence the float form of the error.
    double a = fdiv(M_PI * (double) e, (double) t_max);
    double c = 1.0 + std::cos(a);
    return eta + (d * c) / 2.0;
}

// cycle counts from 1 and x is the distance from the peak in half cycles. With step_size 4,
// iteration 0 gives cycle 1 and x = 1 (base_lr), iteration 4 gives x = 0 (max_lr), iteration 6
// gives x = 0.5 (halfway down) and iteration 8 opens cycle 2 with x = 1 again.
double cyclic_lr(nb::handle self, long long i) {
    long long ss = attr_ll(self, N.step_size);
    double di = (double) i, dss = (double) ss;
    // This fdiv also guards the next line, which divides by dss without a check of its own.
    double cycle = std::floor(1.0 + fdiv(di, 2.0 * dss, true));
    double x = std::fabs(di / dss - 2.0 * cycle + 1.0);
    nb::object mode_obj = rt::getattr(self, N.mode);
    double scale;
    if (str_is(mode_obj, "triangular")) {
        scale = 1.0;
    } else if (str_is(mode_obj, "triangular2")) {
        double k = cycle - 1.0; // 2 ** (cycle - 1): an int power, or a float one below zero
        // Converting a double outside the int range is undefined, so k is clamped first. The
        // bounds lie far beyond the exponent range of a double, so clamping does not alter the
        // result. Cycles 1, 2 and 3 give scales 1, 0.5 and 0.25.
        int ki = (int) std::fmax(-100000.0, std::fmin(100000.0, k));
        // A negative iteration can make k negative: k = -1 gives 1 / 0.5 = 2. Far enough below
        // zero ldexp underflows to 0 and fdiv raises the division error.
        scale = k >= 0 ? std::ldexp(1.0, -ki) : fdiv(1.0, std::ldexp(1.0, ki));
    } else if (str_is(mode_obj, "exp_range")) {
        // The exponent is the raw iteration and not the cycle number, so the amplitude shrinks or
        // grows within a cycle too.
        scale = py_pow(attr_double(self, N.gamma), di);
    } else {
        raise_with_text("Unsupported mode: ", mode_obj);
    }
    double base = attr_double(self, N.base_lr), top = attr_double(self, N.max_lr);
    // Holding the factor at zero or above keeps an x beyond 1, such as rounding could yield, from
    // carrying the rate past base_lr.
    double rise = 1.0 - x;
    double m = rise > 0.0 ? rise : 0.0;
    return base + (top - base) * m * scale;
}

double onecycle_lr(nb::handle self, long long i) {
    // Held at the ends: past the cycle the line would fall through zero.
    long long total = attr_ll(self, N.total_steps);
    // The upper bound is applied before the lower one, so a negative total_steps still ends with i
    // = 0 and not with a negative index.
    if (i > total) i = total;
    if (i < 0) i = 0;
    // The split into rise and fall was fixed by the constructor as step_size_up and
    // step_size_down. Moving the peak later means overwriting those two; total_steps only sets
    // where the rate starts to hold, and pct_start is not read here.
    long long up = attr_ll(self, N.step_size_up);
    double top = attr_double(self, N.max_lr);
    if (i < up) {
        // With max_lr 1.0, initial_lr 0.04 and 30 steps up, iteration 15 gives p = 0.5 and rate
        // 0.52. Iteration 30 no longer counts as rising and enters the fall with p = 0, which is
        // exactly max_lr.
        double p = fdiv((double) i, (double) up, true);
        double lr0 = attr_double(self, N.initial_lr);
        return lr0 + p * (top - lr0);
    }
    long long down = attr_ll(self, N.step_size_down);
    // Counts from the peak. With 30 steps up, 70 down, max_lr 1.0 and final_div_factor 10000,
    // iteration 65 gives p = 0.5 and rate 0.50005, and iteration 100 gives p = 1 and the final
    // 0.0001.
    double p = fdiv((double) (i - up), (double) down, true);
    double final_lr = fdiv(top, attr_double(self, N.final_div_factor));
    return top - p * (top - final_lr);
}

double warmup_lr(nb::handle self, long long s) {
    long long w = attr_ll(self, N.warmup_steps);
    // The + 1 makes the first step non-zero and lets the last ramp step reach the target: with
    // target_lr 0.1 and 5 warmup steps, step 0 gives 0.02 and step 4 gives 0.1. Since s is below
    // w, s + 1 cannot overflow.
    if (s < w) return fdiv(attr_double(self, N.target_lr) * (double) (s + 1), (double) w);
    nb::object base = rt::getattr(self, N.base_scheduler);
    if (rt::truthy(base)) {
        long long e;
        // The subtraction can leave the 64-bit range when warmup_steps is negative and the step is
        // very large; signed overflow would be undefined, so it becomes an OverflowError.
        if (__builtin_sub_overflow(s, w, &e)) rt::raise(PyExc_OverflowError, "step - warmup_steps is out of range");
        nb::object epoch = rt::py_int(e);
        // The base scheduler's epochs start at 0 when the ramp ends. It gets an explicit epoch, so
        // for a scheduler using take_epoch its own step_count does not move; this scheduler's
        // count drives both.
        return rt::to_double(rt::call_method(base, N.step, {epoch.ptr()}));
    }
    return attr_double(self, N.target_lr);
}

// ------------------------------------------------------------------ classes

// Each class names its step argument for what it counts (epoch, iteration, step).
LUMORA_ARGS(StepArgs, self, epoch);

// Makes the function that becomes a class's step attribute. The lambda copies the label pointer
// and not its text, so label must outlive the function, as a string literal does. The argument is
// found by position, which is why StepArgs serves every class although the Python keyword differs.
nb::object make_step(const char *cls, const char *arg, Change change, const char *label, int level,
                     double (*formula)(nb::handle, long long)) {
    rt::FunctionSpec s;
    s.name = "step";
    s.qualname = std::string(cls) + ".step";
    s.module = kModule;
    s.doc = std::string("Advance to the given ") + arg + " (or the next one) and return the new learning rate.";
    s.args = {Arg("self"), Arg(arg, Kind::Int).none()};
    return rt::make_function(std::move(s), [=](Args &a) -> nb::object {
        nb::handle self = a.self();
        long long e = take_epoch(self, a[StepArgs::epoch]);
        // take_epoch has already advanced step_count here. If the formula raises, current_lr keeps
        // its old value but the automatic epoch has been used up.
        double lr = formula(self, e);
        return finish(self, lr, change, label, e, level);
    });
}

LUMORA_ARGS(BaseInitArgs, self, initial_lr, verbose);

nb::object build_base(nb::module_ m) {
    nb::object abc = rt::import("abc");
    rt::ClassBuilder cb(m, "LRScheduler", {abc.attr("ABC")},
                        "Base of the learning-rate schedulers.\n\n"
                        "Holds initial_lr, verbose, current_lr and step_count. Subclasses implement\n"
                        "step(epoch=None); reset() and get_lr() are shared. step() without an argument\n"
                        "takes step_count (from 0) and counts it up.\n\n"
                        "Args:\n"
                        "    initial_lr: the starting learning rate\n"
                        "    verbose: log each change of the rate");
    cb.method("__init__",
              rt::sig<BaseInitArgs>({Arg("initial_lr", Kind::Float), Arg("verbose", Kind::Bool).def(false)}),
              [](Args &a) -> nb::object {
                  base_init(a.self(), a.to_double(BaseInitArgs::initial_lr), a.to_bool(BaseInitArgs::verbose));
                  return nb::none();
              });
    {
        rt::FunctionSpec s;
        s.name = "step";
        s.qualname = "LRScheduler.step";
        s.module = kModule;
        s.doc = "Advance the schedule and return the new learning rate (abstract).";
        s.args = {Arg("self"), Arg("epoch", Kind::Int).none()};
        nb::object f = rt::make_function(std::move(s), [](Args &) -> nb::object { return nb::none(); });
        // Because the class derives from ABC, Python refuses to instantiate it, or a subclass that
        // does not define its own step.
        cb.attr("step", abc.attr("abstractmethod")(f));
    }
    cb.method(
        "reset", {},
        [](Args &a) -> nb::object {
            nb::handle self = a.self();
            // Reads the attribute as it is now, so an overwritten initial_lr is what reset()
            // returns to. Nothing else is touched: best_metric and num_bad_epochs of the plateau
            // policy and the state of a nested base_scheduler stay as they are.
            rt::setattr(self, N.current_lr, rt::getattr(self, N.initial_lr));
            set_int(self, N.step_count, 0);
            return nb::none();
        },
        "Return current_lr to initial_lr and step_count to 0.");
    cb.method(
        "get_lr", {}, [](Args &a) -> nb::object { return rt::getattr(a.self(), N.current_lr); },
        "The learning rate in force.");
    return cb.build();
}

LUMORA_ARGS(StepLRInitArgs, self, initial_lr, step_size, gamma, verbose);

nb::object build_step_lr(nb::module_ m, nb::handle base) {
    using P = StepLRInitArgs;
    rt::ClassBuilder cb(m, "StepLR", {base},
                        "Decay by gamma once every step_size epochs.\n\n"
                        "Args:\n"
                        "    initial_lr: rate at epoch 0\n"
                        "    step_size: epochs per decay (positive)\n"
                        "    gamma: decay factor\n"
                        "    verbose: log each change of the rate");
    cb.method("__init__",
              rt::sig<P>({Arg("initial_lr", Kind::Float), Arg("step_size", Kind::Int),
                          Arg("gamma", Kind::Float).def(0.1), Arg("verbose", Kind::Bool).def(false)}),
              [](Args &a) -> nb::object {
                  nb::handle self = a.self();
                  // step_size is the divisor in step_lr, so zero is refused here and not at the
                  // first step.
                  require_positive(a[P::step_size], "step_size");
                  base_init(self, a.to_double(P::initial_lr), a.to_bool(P::verbose));
                  rt::setattr(self, N.step_size, a[P::step_size]);
                  rt::setattr(self, N.gamma, a[P::gamma]);
                  logger.info("Initialized StepLR: initial_lr=" + rt::repr_float(a.to_double(P::initial_lr)) +
                              ", step_size=" + rt::str(a[P::step_size]) +
                              ", gamma=" + rt::repr_float(a.to_double(P::gamma)));
                  return nb::none();
              });
    // Within one block of step_size epochs the exponent is the same and so is the computed rate,
    // so with unchanged settings the exact comparison logs only where a decay sets in.
    cb.attr("step", make_step("StepLR", "epoch", Change::Any, "Epoch ", rt::Logger::INFO, step_lr));
    return cb.build();
}

LUMORA_ARGS(ExponentialInitArgs, self, initial_lr, gamma, verbose);

nb::object build_exponential(nb::module_ m, nb::handle base) {
    using P = ExponentialInitArgs;
    rt::ClassBuilder cb(m, "ExponentialLR", {base},
                        "Decay by gamma every epoch: initial_lr * gamma**epoch.\n\n"
                        "Args:\n"
                        "    initial_lr: rate at epoch 0\n"
                        "    gamma: decay factor\n"
                        "    verbose: log each change of the rate");
    cb.method("__init__",
              rt::sig<P>({Arg("initial_lr", Kind::Float), Arg("gamma", Kind::Float).def(0.95),
                          Arg("verbose", Kind::Bool).def(false)}),
              [](Args &a) -> nb::object {
                  nb::handle self = a.self();
                  base_init(self, a.to_double(P::initial_lr), a.to_bool(P::verbose));
                  // gamma is not limited to values below 1: above 1 the rate grows, and 0.0 gives
                  // initial_lr at epoch 0 and zero from epoch 1 on.
                  rt::setattr(self, N.gamma, a[P::gamma]);
                  logger.info("Initialized ExponentialLR: initial_lr=" + rt::repr_float(a.to_double(P::initial_lr)) +
                              ", gamma=" + rt::repr_float(a.to_double(P::gamma)));
                  return nb::none();
              });
    cb.attr("step", make_step("ExponentialLR", "epoch", Change::Any, "Epoch ", rt::Logger::INFO, exponential_lr));
    return cb.build();
}

LUMORA_ARGS(CosineInitArgs, self, initial_lr, T_max, eta_min, verbose);

nb::object build_cosine(nb::module_ m, nb::handle base) {
    using P = CosineInitArgs;
    rt::ClassBuilder cb(m, "CosineAnnealingLR", {base},
                        "Half a cosine from initial_lr down to eta_min over T_max epochs (rising again after).\n\n"
                        "Args:\n"
                        "    initial_lr: rate at epoch 0\n"
                        "    T_max: epochs of the half period (positive)\n"
                        "    eta_min: rate at epoch T_max\n"
                        "    verbose: log each change of the rate");
    cb.method("__init__",
              rt::sig<P>({Arg("initial_lr", Kind::Float), Arg("T_max", Kind::Int), Arg("eta_min", Kind::Float).def(0.0),
                          Arg("verbose", Kind::Bool).def(false)}),
              [](Args &a) -> nb::object {
                  nb::handle self = a.self();
                  require_positive(a[P::T_max], "T_max");
                  base_init(self, a.to_double(P::initial_lr), a.to_bool(P::verbose));
                  rt::setattr(self, N.T_max, a[P::T_max]);
                  rt::setattr(self, N.eta_min, a[P::eta_min]);
                  logger.info(
                      "Initialized CosineAnnealingLR: initial_lr=" + rt::repr_float(a.to_double(P::initial_lr)) +
                      ", T_max=" + rt::str(a[P::T_max]) + ", eta_min=" + rt::repr_float(a.to_double(P::eta_min)));
                  return nb::none();
              });
    // Near its ends the cosine is almost flat; changes of at most 1e-8 there are stored but not
    // logged.
    cb.attr("step",
            make_step("CosineAnnealingLR", "epoch", Change::AboveTolerance, "Epoch ", rt::Logger::INFO, cosine_lr));
    return cb.build();
}

LUMORA_ARGS(WarmupInitArgs, self, target_lr, warmup_steps, base_scheduler, verbose);

nb::object build_warmup(nb::module_ m, nb::handle base) {
    using P = WarmupInitArgs;
    rt::ClassBuilder cb(m, "WarmupScheduler", {base},
                        "A linear ramp to target_lr over warmup_steps, then base_scheduler (if any).\n\n"
                        "Step s < warmup_steps gives target_lr * (s + 1) / warmup_steps; later steps give\n"
                        "base_scheduler.step(s - warmup_steps), or target_lr without a base scheduler.\n\n"
                        "Args:\n"
                        "    target_lr: rate at the end of the ramp\n"
                        "    warmup_steps: steps of the ramp\n"
                        "    base_scheduler: scheduler that takes over after the ramp, or None\n"
                        "    verbose: log each change of the rate");
    cb.method("__init__",
              rt::sig<P>({Arg("target_lr", Kind::Float), Arg("warmup_steps", Kind::Int), Arg("base_scheduler").none(),
                          Arg("verbose", Kind::Bool).def(false)}),
              [](Args &a) -> nb::object {
                  nb::handle self = a.self();
                  // The rate counts as 0.0 until the first step, so get_lr() returns 0.0 before it
                  // and again after reset(). The target is held apart in target_lr.
                  base_init(self, 0.0, a.to_bool(P::verbose));
                  rt::setattr(self, N.target_lr, a[P::target_lr]);
                  // No minimum is enforced: with 0 there is no ramp, and step 0 goes straight to
                  // base_scheduler or target_lr.
                  rt::setattr(self, N.warmup_steps, a[P::warmup_steps]);
                  rt::setattr(self, N.base_scheduler, a[P::base_scheduler]);
                  logger.info("Initialized WarmupScheduler: target_lr=" + rt::repr_float(a.to_double(P::target_lr)) +
                              ", warmup_steps=" + rt::str(a[P::warmup_steps]));
                  return nb::none();
              });
    cb.attr("step",
            make_step("WarmupScheduler", "step", Change::AboveTolerance, "Step ", rt::Logger::DEBUG, warmup_lr));
    return cb.build();
}

LUMORA_ARGS(CyclicInitArgs, self, base_lr, max_lr, step_size, mode, gamma, verbose);

nb::object build_cyclic(nb::module_ m, nb::handle base) {
    using P = CyclicInitArgs;
    rt::ClassBuilder cb(m, "CyclicLR", {base},
                        "Triangular cycles between base_lr and max_lr; mode triangular, triangular2 or exp_range.\n\n"
                        "Args:\n"
                        "    base_lr: lower bound of the cycle\n"
                        "    max_lr: upper bound of the cycle\n"
                        "    step_size: iterations of half a cycle (positive)\n"
                        "    mode: \"triangular\" (constant amplitude), \"triangular2\" (halved every cycle) or\n"
                        "        \"exp_range\" (scaled by gamma**iteration)\n"
                        "    gamma: the exp_range factor\n"
                        "    verbose: log each change of the rate");
    cb.method("__init__",
              rt::sig<P>({Arg("base_lr", Kind::Float), Arg("max_lr", Kind::Float), Arg("step_size", Kind::Int),
                          Arg("mode", Kind::Str).def("triangular"), Arg("gamma", Kind::Float).def(1.0),
                          Arg("verbose", Kind::Bool).def(false)}),
              [](Args &a) -> nb::object {
                  nb::handle self = a.self();
                  require_positive(a[P::step_size], "step_size");
                  if (!is_cyclic_mode(a[P::mode])) raise_with_text("Unsupported mode: ", a[P::mode]);
                  std::string mode = a.to_string(P::mode);
                  // base_lr doubles as initial_lr, so the scheduler starts, and resets, at the
                  // bottom of the cycle. cyclic_lr itself reads base_lr, so overwriting that later
                  // does not change where reset() lands.
                  base_init(self, a.to_double(P::base_lr), a.to_bool(P::verbose));
                  rt::setattr(self, N.base_lr, a[P::base_lr]);
                  rt::setattr(self, N.max_lr, a[P::max_lr]);
                  rt::setattr(self, N.step_size, a[P::step_size]);
                  rt::setattr(self, N.mode, a[P::mode]);
                  rt::setattr(self, N.gamma, a[P::gamma]);
                  logger.info("Initialized CyclicLR: base_lr=" + rt::repr_float(a.to_double(P::base_lr)) +
                              ", max_lr=" + rt::repr_float(a.to_double(P::max_lr)) +
                              ", step_size=" + rt::str(a[P::step_size]) + ", mode=" + mode);
                  return nb::none();
              });
    cb.attr("step",
            make_step("CyclicLR", "iteration", Change::AboveTolerance, "Iteration ", rt::Logger::DEBUG, cyclic_lr));
    return cb.build();
}

LUMORA_ARGS(OneCycleInitArgs, self, max_lr, total_steps, pct_start, div_factor, final_div_factor, verbose);

nb::object build_onecycle(nb::module_ m, nb::handle base) {
    using P = OneCycleInitArgs;
    rt::ClassBuilder cb(m, "OneCycleLR", {base},
                        "One cycle over total_steps: a linear rise to max_lr, then a linear fall to\n"
                        "max_lr / final_div_factor; the rate holds its end values outside the cycle.\n\n"
                        "Args:\n"
                        "    max_lr: peak rate\n"
                        "    total_steps: iterations of the cycle\n"
                        "    pct_start: share of the cycle spent rising\n"
                        "    div_factor: the cycle starts at max_lr / div_factor\n"
                        "    final_div_factor: the cycle ends at max_lr / final_div_factor\n"
                        "    verbose: log each change of the rate");
    cb.method("__init__",
              rt::sig<P>({Arg("max_lr", Kind::Float), Arg("total_steps", Kind::Int),
                          Arg("pct_start", Kind::Float).def(0.3), Arg("div_factor", Kind::Float).def(25.0),
                          Arg("final_div_factor", Kind::Float).def(10000.0), Arg("verbose", Kind::Bool).def(false)}),
              [](Args &a) -> nb::object {
                  nb::handle self = a.self();
                  double top = a.to_double(P::max_lr);
                  // Truncated as int(total_steps * pct_start) does (inf and NaN refused likewise).
                  nb::object total_f = rt::steal_or_throw(PyNumber_Float(a[P::total_steps].ptr()));
                  nb::object product = rt::py_float(rt::to_double(total_f) * a.to_double(P::pct_start));
                  nb::object up = rt::steal_or_throw(PyNumber_Long(product.ptr()));
                  // Taking the fall as the remainder makes the two parts add up to total_steps
                  // whatever the truncation dropped: 10 steps with pct_start 0.25 give 2.5, so 2
                  // up and 8 down.
                  nb::object down = rt::sub(a[P::total_steps], up);
                  // The starting rate is kept as initial_lr, the foot of the rise in onecycle_lr
                  // and the value reset() restores. A max_lr of 1.0 with the default div_factor of
                  // 25 starts at 0.04. div_factor is not read again afterwards.
                  base_init(self, top / a.to_double(P::div_factor), a.to_bool(P::verbose));
                  rt::setattr(self, N.max_lr, a[P::max_lr]);
                  rt::setattr(self, N.total_steps, a[P::total_steps]);
                  rt::setattr(self, N.pct_start, a[P::pct_start]);
                  rt::setattr(self, N.div_factor, a[P::div_factor]);
                  rt::setattr(self, N.final_div_factor, a[P::final_div_factor]);
                  rt::setattr(self, N.step_size_up, up);
                  rt::setattr(self, N.step_size_down, down);
                  logger.info("Initialized OneCycleLR: max_lr=" + rt::repr_float(top) + ", total_steps=" +
                              rt::str(a[P::total_steps]) + ", pct_start=" + rt::repr_float(a.to_double(P::pct_start)));
                  return nb::none();
              });
    cb.attr("step",
            make_step("OneCycleLR", "iteration", Change::AboveTolerance, "Iteration ", rt::Logger::DEBUG, onecycle_lr));
    return cb.build();
}

// Anything other than "min" counts as "max"; the constructor admits just these two.
bool mode_is_min(nb::handle self) { return str_is(rt::getattr(self, N.mode), "min"); }

LUMORA_ARGS(PlateauStepArgs, self, metric);

nb::object plateau_step(Args &a) {
    nb::handle self = a.self();
    nb::handle metric = a[PlateauStepArgs::metric];
    double m = a.to_double(PlateauStepArgs::metric);
    nb::object best = rt::getattr(self, N.best_metric);
    bool improved;
    if (best.is_none()) {
        // The first number becomes the best; a NaN never does and counts as a bad epoch.
        if (!std::isnan(m)) {
            rt::setattr(self, N.best_metric, metric);
            // Earlier NaN metrics may have raised the count while there was still no best, so the
            // first real number clears it. Returning here skips the patience test, so this call
            // never lowers the rate.
            if (attr_ll(self, N.num_bad_epochs) != 0) set_int(self, N.num_bad_epochs, 0);
            return rt::py_float(attr_double(self, N.current_lr));
        }
        improved = false;
    } else {
        double b = rt::to_double(best);
        double thr = attr_double(self, N.threshold);
        // A NaN metric fails either comparison and so counts as bad. A gain within the threshold
        // leaves the best unchanged, so slow progress is measured from the old best and can still
        // add up to an improvement.
        improved = mode_is_min(self) ? m < b - thr : m > b + thr;
    }
    long long bad;
    if (improved) {
        rt::setattr(self, N.best_metric, metric);
        bad = 0;
    } else {
        bad = attr_ll(self, N.num_bad_epochs);
        // The counter is a public attribute and may hold any value; incrementing the largest long
        // long would be undefined behaviour.
        if (bad == std::numeric_limits<long long>::max())
            rt::raise(PyExc_OverflowError, "num_bad_epochs is out of range");
        ++bad;
    }
    set_int(self, N.num_bad_epochs, bad);
    // With patience 10 the tenth bad call in a row triggers the reduction, not the eleventh.
    if (bad >= attr_ll(self, N.patience)) {
        double cur = attr_double(self, N.current_lr);
        double product = cur * attr_double(self, N.factor);
        double floor_lr = attr_double(self, N.min_lr);
        double cand = floor_lr > product ? floor_lr : product;
        // At the floor the candidate equals the current rate: from 1e-7 with factor 0.1 and min_lr
        // 1e-7 it is again 1e-7. Then nothing is logged or written, and num_bad_epochs keeps
        // counting because it is cleared only with a real change.
        if (cand != cur) {
            if (attr_truthy(self, N.verbose) && logger.enabled(rt::Logger::INFO))
                logger.info("Metric plateau detected. Reducing LR: " + rt::fixed(cur, 6) + " -> " + rt::fixed(cand, 6));
            set_float(self, N.current_lr, cand);
            set_int(self, N.num_bad_epochs, 0);
        }
    }
    return rt::py_float(attr_double(self, N.current_lr));
}

LUMORA_ARGS(PlateauInitArgs, self, initial_lr, mode, factor, patience, threshold, min_lr, verbose);

nb::object build_plateau(nb::module_ m, nb::handle base) {
    using P = PlateauInitArgs;
    rt::ClassBuilder cb(m, "ReduceLROnPlateau", {base},
                        "Multiply the rate by factor once patience calls in a row bring no improvement,\n"
                        "down to min_lr. step(metric) takes the epoch's metric value.\n\n"
                        "Args:\n"
                        "    initial_lr: the starting rate\n"
                        "    mode: \"min\" or \"max\", the direction of improvement\n"
                        "    factor: reduction factor (below 1)\n"
                        "    patience: calls without improvement before a reduction\n"
                        "    threshold: a metric must beat the best by more than this to improve\n"
                        "    min_lr: floor of the rate\n"
                        "    verbose: log each reduction");
    cb.method("__init__",
              rt::sig<P>({Arg("initial_lr", Kind::Float), Arg("mode", Kind::Str).def("min"),
                          Arg("factor", Kind::Float).def(0.1), Arg("patience", Kind::Int).def(10),
                          Arg("threshold", Kind::Float).def(0.0001), Arg("min_lr", Kind::Float).def(1e-7),
                          Arg("verbose", Kind::Bool).def(false)}),
              [](Args &a) -> nb::object {
                  nb::handle self = a.self();
                  if (!str_is(a[P::mode], "min") && !str_is(a[P::mode], "max"))
                      raise_with_text("mode must be 'min' or 'max', got ", a[P::mode]);
                  std::string mode = a.to_string(P::mode);
                  // A factor of 1 or more would raise the rate at every "reduction".
                  if (a.to_double(P::factor) >= 1.0)
                      rt::raise_value_error("factor must be < 1.0, got: " + rt::repr_float(a.to_double(P::factor)));
                  base_init(self, a.to_double(P::initial_lr), a.to_bool(P::verbose));
                  rt::setattr(self, N.mode, a[P::mode]);
                  rt::setattr(self, N.factor, a[P::factor]);
                  rt::setattr(self, N.patience, a[P::patience]);
                  rt::setattr(self, N.threshold, a[P::threshold]);
                  rt::setattr(self, N.min_lr, a[P::min_lr]);
                  // None marks that no metric has been seen; plateau_step tests for it to take the
                  // first number as the best without comparing.
                  rt::setattr(self, N.best_metric, nb::none());
                  set_int(self, N.num_bad_epochs, 0);
                  logger.info(
                      "Initialized ReduceLROnPlateau: initial_lr=" + rt::repr_float(a.to_double(P::initial_lr)) +
                      ", mode=" + mode + ", factor=" + rt::repr_float(a.to_double(P::factor)) +
                      ", patience=" + rt::str(a[P::patience]));
                  return nb::none();
              });
    // Bypasses make_step because the argument is a measurement and not an epoch, so step_count
    // stays at 0 under this policy.
    cb.method("step", rt::sig<PlateauStepArgs>({Arg("metric", Kind::Float)}), plateau_step,
              "Record the epoch's metric and return the learning rate in force.");
    return cb.build();
}

LUMORA_ARGS(CreateSchedulerArgs, scheduler_type, initial_lr);

nb::object create_scheduler(Args &a) {
    using P = CreateSchedulerArgs;
    // Names and classes are paired by position, and the loop bounds and the indices 3, 4 and 6
    // below rely on the same order. A new policy needs an entry in both arrays, larger bounds and,
    // if inserted in the middle, adjusted indices.
    static const char *names[] = {"step", "exponential", "cosine", "cyclic", "onecycle", "plateau", "warmup"};
    const rt::Immortal *classes[] = {&S.step_lr,  &S.exponential, &S.cosine, &S.cyclic,
                                     &S.onecycle, &S.plateau,     &S.warmup};
    int which = -1;
    for (int i = 0; i < 7; ++i)
        if (str_is(a[P::scheduler_type], names[i])) which = i;
    if (which < 0) {
        std::string list = "[";
        for (int i = 0; i < 7; ++i) list += std::string(i ? ", '" : "'") + names[i] + "'";
        list += "]";
        raise_with_text("Unsupported scheduler type: ", a[P::scheduler_type], (". Supported: " + list).c_str());
    }
    nb::object kwargs = a.kwargs;
    // The cyclic, onecycle and warmup constructors have no initial_lr parameter, so the factory's
    // rate goes to the one that fits. For onecycle it is the peak: a rate of 0.1 with the default
    // div_factor starts at 0.1 / 25 = 0.004.
    const char *rate_key = which == 3 ? "base_lr" : which == 4 ? "max_lr" : which == 6 ? "target_lr" : nullptr;
    if (rate_key) {
        // Written into the caller's keywords last, so initial_lr wins over a base_lr, max_lr or
        // target_lr passed alongside it.
        rt::check(PyDict_SetItemString(kwargs.ptr(), rate_key, a[P::initial_lr].ptr()) == 0);
        return rt::call_kw(classes[which]->get(), kwargs);
    }
    nb::dict kw;
    kw["initial_lr"] = a[P::initial_lr];
    // The remaining keywords go through unchecked and the constructor judges them:
    // create_scheduler("step", 0.1, step_size=10) becomes StepLR(initial_lr=0.1, step_size=10).
    rt::check(PyDict_Update(kw.ptr(), kwargs.ptr()) == 0);
    return rt::call_kw(classes[which]->get(), kw);
}

} // namespace

LUMORA_MODULE(schedulers, m) {
    m.attr("__doc__") = "Learning-rate schedulers with a shared step protocol, and a factory.";
    // Interning comes first because the constructors and steps built below reach instance
    // attributes through these names.
    N.intern_all();
    // Must precede the other builders, which take it as their Python base class and so inherit
    // reset() and get_lr().
    nb::object base = build_base(m);
    S.step_lr.set(build_step_lr(m, base));
    S.exponential.set(build_exponential(m, base));
    S.cosine.set(build_cosine(m, base));
    S.warmup.set(build_warmup(m, base));
    S.cyclic.set(build_cyclic(m, base));
    S.onecycle.set(build_onecycle(m, base));
    S.plateau.set(build_plateau(m, base));
    rt::FunctionSpec s;
    s.name = "create_scheduler";
    s.qualname = "create_scheduler";
    s.module = kModule;
    s.doc = "Build a scheduler by name (step, exponential, cosine, cyclic, onecycle, plateau, warmup).";
    s.args = rt::sig<CreateSchedulerArgs>({Arg("scheduler_type", Kind::Str), Arg("initial_lr", Kind::Float)});
    // Lets settings such as step_size or T_max, which the factory does not declare, pass through
    // to the chosen class.
    s.var_kwargs = true;
    nb::setattr(m, "create_scheduler", rt::make_function(std::move(s), create_scheduler));
}
