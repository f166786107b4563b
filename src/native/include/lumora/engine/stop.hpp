#pragma once
// Cooperative interruption of long engine work.
//
// The engine has no Python.h: whoever calls it (the Python glue) installs a
// check for the calling thread, and long loops poll it at coarse points
// (between fused blocks or stages, per unitary column, per trajectory). When
// the check answers true the loop throws Interrupted; the state being worked
// on is then unspecified and must be discarded. Work split across the
// engine's own threads carries the caller's check with it (current_stop()).

#include <exception>

namespace lumora::engine {

struct Interrupted : std::exception {
    const char *what() const noexcept override { return "engine work interrupted"; }
};

// `fn(ctx)` answers whether to stop. It may be called often; it should rate
// limit anything expensive itself.
using StopFn = bool (*)(void *ctx);
struct StopCheck {
    StopFn fn = nullptr;
    void *ctx = nullptr;
    explicit operator bool() const { return fn != nullptr; }
};

// The check installed on this thread (empty when none).
StopCheck current_stop() noexcept;

// Installs `check` on this thread for the scope's lifetime, restoring the
// previous one after.
class StopScope {
public:
    explicit StopScope(StopCheck check) noexcept;
    ~StopScope();
    StopScope(const StopScope &) = delete;
    StopScope &operator=(const StopScope &) = delete;

private:
    StopCheck previous_;
};

// Calls this thread's check; throws Interrupted when it answers true.
void poll_stop();

} // namespace lumora::engine
