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
    total=$(grep -c -E '^[A-Za-z0-9]' requirements-lint.txt)
    echo "== creating the lint environment $VENV ($total pinned packages)"
    python3 -m venv "$VENV"
    echo "   collecting them"
    # One line per pinned package as pip collects it; pip's whole output goes to a log. mawk
    # (Debian's awk) reads a pipe line by line only with -W interactive.
    awk=(awk)
    if awk -W version 2>&1 | grep -q mawk; then awk=(awk -W interactive); fi
    if ! PYTHONUNBUFFERED=1 "$VENV/bin/pip" install --progress-bar off --no-compile --disable-pip-version-check \
        -r requirements-lint.txt 2>&1 | tee "$VENV/pip-install.log" | "${awk[@]}" -v total="$total" '
            /^(Collecting|Processing) / {
                if (!/\(from -r /) { deps++; next }
                name = $2
                if ($1 == "Processing") { k = split($2, path, "/"); split(path[k], w, "-"); name = w[1] "==" w[2] }
                printf "   [%d/%d] %s\n", ++n, total, name; fflush() }
            /^Installing collected packages/ { printf "   installing them with %d dependencies\n", deps; fflush() }
            /^Successfully installed/ { printf "   installed %d packages\n", NF - 2; fflush() }'; then
        tail -n 30 "$VENV/pip-install.log"
        echo "== failed: the lint environment's install (whole output in $VENV/pip-install.log)"
        exit 1
    fi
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
