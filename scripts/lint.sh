#!/usr/bin/env bash
# Style checks: clang-format for C++ and ruff (lint + format) for Python, and mypy over
# examples/ against the library's stubs and the typed dependencies (numpy, pandas).
#   bash scripts/lint.sh          check only (CI)
#   bash scripts/lint.sh --fix    rewrite files in place
#   bash scripts/lint.sh --setup  only create the environment (scripts/test.sh: the stub test's mypy)
# The environment is cached beside the main one (XDG_CACHE_HOME, default ~/.cache), or at LUMORA_LINT_VENV.
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$ROOT"
hash=$(sha256sum requirements-lint.txt | cut -c1-12)
VENV=${LUMORA_LINT_VENV:-${XDG_CACHE_HOME:-$HOME/.cache}/lumora/lint-$hash}
if [ ! -x "$VENV/bin/ruff" ] || [ ! -x "$VENV/bin/clang-format" ] || [ ! -x "$VENV/bin/mypy" ] ||
    [ ! -f "$VENV/.complete" ]; then
    python3 -m venv "$VENV"
    "$VENV/bin/pip" install -q --disable-pip-version-check -r requirements-lint.txt
    touch "$VENV/.complete"
fi
if [ "${1:-}" = "--setup" ]; then
    exit 0
fi
if git rev-parse --is-inside-work-tree > /dev/null 2>&1; then
    mapfile -t cpp < <(git ls-files '*.cpp' '*.hpp')
else
    mapfile -t cpp < <(find src tests benchmarks -name '*.cpp' -o -name '*.hpp')
fi
if [ "${1:-}" = "--fix" ]; then
    "$VENV/bin/clang-format" -i "${cpp[@]}"
    "$VENV/bin/ruff" check --fix .
    "$VENV/bin/ruff" format .
else
    "$VENV/bin/clang-format" --dry-run -Werror "${cpp[@]}"
    "$VENV/bin/ruff" check .
    "$VENV/bin/ruff" format --check .
fi
# The cache lives beside the environment, so that CI's fresh checkouts reuse it.
"$VENV/bin/mypy" --cache-dir "$VENV/mypy-cache"
