#!/usr/bin/env bash
# Set-up on a fresh machine, build with assertions, and run every test (ctest and pytest).
#   LUMORA_TEST_WORKERS   pytest worker processes (default: the CPUs this process may use, up to
#                         4; 0 runs the tests in this process)
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
source "$ROOT/scripts/cpus.sh"
# Checked before the set-up, which may take minutes.
if [ -n "${LUMORA_TEST_WORKERS+x}" ] && ! [[ "$LUMORA_TEST_WORKERS" =~ ^[0-9]+$ ]]; then
    echo "LUMORA_TEST_WORKERS must be a whole number of test worker processes (0 runs the tests in this process), not '$LUMORA_TEST_WORKERS'" >&2
    exit 2
fi
cpus=$(lumora_cpus)
# The stub test runs mypy from the lint environment (cached; CI has just made it). A first
# set-up makes it beside the main environment's; its lines are shown once it is done. The log
# stays in build/, where nothing is left behind in a temporary folder whatever ends the run.
mkdir -p "$ROOT/build"
lint_log="$ROOT/build/lint-setup.log"
bash "$ROOT/scripts/lint.sh" --setup > "$lint_log" 2>&1 &
lint_pid=$!
LUMORA_BUILD=test
source "$ROOT/scripts/env.sh"
cd "$LUMORA_ROOT"
lint_status=0
wait "$lint_pid" || lint_status=$?
cat "$lint_log"
if [ "$lint_status" != 0 ]; then exit "$lint_status"; fi
if [ -f build/test/CTestTestfile.cmake ]; then
    ctest --test-dir build/test --output-on-failure -j "$cpus"
fi
# Tests run in one worker process per usable CPU, up to 4 (every test holds on a busy machine;
# two cores nearly halve the suite's time).
workers=${LUMORA_TEST_WORKERS:-$cpus}
if [ "$workers" -gt 4 ]; then workers=4; fi
# Tests marked with one xdist_group run in one worker (the examples share the runs that their
# session fixture starts); the largest group is handed out first.
dist=()
if [ "$workers" -le 1 ]; then workers=0; else dist=(--dist loadgroup); fi
python -m pytest -q -p no:cacheprovider -n "$workers" "${dist[@]}" "$@"
