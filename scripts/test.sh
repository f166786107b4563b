#!/usr/bin/env bash
# Set-up on a fresh machine, build with assertions, and run every test (ctest and pytest).
set -euo pipefail
LUMORA_BUILD=test
source "$(dirname "${BASH_SOURCE[0]}")/env.sh"
cd "$LUMORA_ROOT"
# The stub test runs mypy from the lint environment (cached; CI has just made it).
bash scripts/lint.sh --setup
if [ -f build/test/CTestTestfile.cmake ]; then
    ctest --test-dir build/test --output-on-failure
fi
python -m pytest -q -p no:cacheprovider "$@"
