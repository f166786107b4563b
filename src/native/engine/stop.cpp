/*
 * Lets long computations be interrupted: a scope installs a per-thread check, poll_stop runs it
 * and may throw, and the scope's end restores the previous check.
 */
#include "lumora/engine/stop.hpp"

namespace lumora::engine {

namespace {
thread_local StopCheck g_current;
}

StopCheck current_stop() noexcept { return g_current; }

StopScope::StopScope(StopCheck check) noexcept : previous_(g_current) { g_current = check; }
StopScope::~StopScope() { g_current = previous_; }

void poll_stop() {
    const StopCheck c = g_current;
    if (c.fn && c.fn(c.ctx)) throw Interrupted{};
}

} // namespace lumora::engine
