#!/usr/bin/env bash
# Set-up on a fresh machine, build with assertions, and run every test (ctest and pytest).
set -euo pipefail
# The stub test runs mypy from the lint environment (cached; CI has just made it). A first
# set-up makes it beside the main environment's; its lines are shown once it is done.
lint_log=$(mktemp)
trap 'rm -f "$lint_log"' EXIT
bash "$(dirname "${BASH_SOURCE[0]}")/lint.sh" --setup > "$lint_log" 2>&1 &
lint_pid=$!
LUMORA_BUILD=test
source "$(dirname "${BASH_SOURCE[0]}")/env.sh"
cd "$LUMORA_ROOT"
lint_status=0
wait "$lint_pid" || lint_status=$?
cat "$lint_log"
if [ "$lint_status" != 0 ]; then exit "$lint_status"; fi
if [ -f build/test/CTestTestfile.cmake ]; then
    ctest --test-dir build/test --output-on-failure -j "$(nproc 2>/dev/null || echo 2)"
fi
# Tests run in one worker process per core, up to 4 (every test holds on a busy machine; two
# cores nearly halve the suite's time). LUMORA_TEST_WORKERS=0 runs them in this process.
workers=${LUMORA_TEST_WORKERS:-$(nproc 2>/dev/null || echo 2)}
if [ "$workers" -gt 4 ]; then workers=4; fi
# Tests marked with one xdist_group run in one worker (the examples share the runs that their
# session fixture starts); the largest group is handed out first.
dist=()
if [ "$workers" -le 1 ]; then workers=0; else dist=(--dist loadgroup); fi
python -m pytest -q -p no:cacheprovider -n "$workers" "${dist[@]}" "$@"
