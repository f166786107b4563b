#!/usr/bin/env bash
# Sourced by the other scripts: creates (or reuses) the Python environment and
# builds lumora into it as an editable install.
#   LUMORA_VENV      environment folder (default: a cache folder keyed by requirements.txt)
#   LUMORA_BUILD     "test" (bounds assertions, C++ tests) or "release" (default)
#   XDG_CACHE_HOME   the cache root of every environment (default ~/.cache)
# `source scripts/env.sh` in an interactive bash also activates the environment in that shell.
if [[ "${BASH_SOURCE[0]}" != "$0" ]]; then
    # Sourced: the set-up runs in a child shell, so that its strict options and any failure stay
    # there, and `source` returns its status (`source scripts/env.sh && python ...` stops at a
    # failed set-up). The child prints the checkout, the environment and the zarr 2 folder.
    _lumora_status=0
    _lumora_paths=$(LUMORA_PRINT_VENV=1 LUMORA_BUILD="${LUMORA_BUILD:-}" bash "${BASH_SOURCE[0]}") || _lumora_status=$?
    if [ "$_lumora_status" = 0 ]; then
        { IFS= read -r LUMORA_ROOT; IFS= read -r _lumora_venv; IFS= read -r _lumora_zarr2; } <<< "$_lumora_paths"
        if [[ $- == *i* ]]; then
            source "$_lumora_venv/bin/activate"
            echo "== environment $_lumora_venv is active (deactivate to leave it)"
        else
            # A script that sources this file runs the environment's python and tests.
            export PATH="$_lumora_venv/bin:$PATH" VIRTUAL_ENV="$_lumora_venv" LUMORA_ZARR2="$_lumora_zarr2"
        fi
    else
        echo "== set-up failed (status $_lumora_status): see the messages above" >&2
    fi
    unset _lumora_paths _lumora_venv _lumora_zarr2
    eval "unset _lumora_status; return $_lumora_status"
fi
set -euo pipefail
# Only the environment's path on standard output: the rest goes to standard error.
if [ -n "${LUMORA_PRINT_VENV:-}" ]; then exec 3>&1 1>&2; fi
LUMORA_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
PYTHON=${PYTHON:-python3}
req_hash=$("$PYTHON" -c "import hashlib,sys; print(hashlib.sha256(open(sys.argv[1],'rb').read()).hexdigest()[:16])" "$LUMORA_ROOT/requirements.txt")
LUMORA_VENV=${LUMORA_VENV:-${XDG_CACHE_HOME:-$HOME/.cache}/lumora/venv-$req_hash}

# pip's output is kept in a log: on the terminal, one line per stage (awk program $2). A failure
# shows the log's end.
run_logged() {
    local log=$1 filter=$2
    shift 2
    if ! "$@" 2>&1 | tee "$log" | awk "$filter"; then
        tail -n 30 "$log"
        echo "== failed: $* (whole output in $log)"
        exit 1
    fi
}
# The pinned requirements as pip collects them, the count of their own dependencies, the install.
PIP_STAGES='
/^(Collecting|Processing) / {
    if (!/\(from -r /) { deps++; next }
    name = $2
    if ($1 == "Processing") { k = split($2, path, "/"); split(path[k], w, "-"); name = w[1] "==" w[2] }
    printf "   [%d/%d] %s\n", ++n, total, name; fflush() }
/^Installing collected packages/ { printf "   installing them with %d dependencies (a few minutes)\n", deps; fflush() }
/^Successfully installed/ { printf "   installed %d packages\n", NF - 2; fflush() }'
# Ninja's steps, every tenth of the build.
BUILD_STAGES='
/^ *\[[0-9]+\/[0-9]+\] / { split(substr($1, index($1, "[") + 1), s, "[/\\]]"); t = int(10 * s[1] / s[2])
    if (t > shown) { shown = t; printf "   step %d of %d\n", s[1], s[2]; fflush() } }
/^Successfully installed/ { print "   installed"; fflush() }'

if [ ! -f "$LUMORA_VENV/.complete" ]; then
    echo "== first set-up: creating environment $LUMORA_VENV"
    echo "   (this downloads and installs torch, tensorflow and the other pinned packages: several"
    echo "   minutes and a few GB once; later runs reuse it while requirements.txt stays the same)"
    rm -rf "$LUMORA_VENV"
    "$PYTHON" -m venv "$LUMORA_VENV"
    "$LUMORA_VENV/bin/python" -m pip install -q --upgrade pip
    total=$(grep -c -E '^[A-Za-z0-9]' "$LUMORA_ROOT/requirements.txt")
    echo "== installing the $total pinned packages of requirements.txt"
    run_logged "$LUMORA_VENV/pip-install.log" "BEGIN { total = $total } $PIP_STAGES" \
        "$LUMORA_VENV/bin/python" -m pip install --progress-bar off -r "$LUMORA_ROOT/requirements.txt"
    touch "$LUMORA_VENV/.complete"
fi
# zarr 2 for the checkpoint tests: installed beside the main environment into a
# folder that the tests put in front of it in a subprocess, cached the same way.
z2_hash=$("$PYTHON" -c "import hashlib,sys; print(hashlib.sha256(open(sys.argv[1],'rb').read()).hexdigest()[:16])" "$LUMORA_ROOT/requirements-zarr2.txt")
LUMORA_ZARR2=${LUMORA_ZARR2:-$(dirname "$LUMORA_VENV")/zarr2-$z2_hash}
if [ ! -f "$LUMORA_ZARR2/.complete" ]; then
    echo "== creating zarr 2 environment $LUMORA_ZARR2"
    rm -rf "$LUMORA_ZARR2"
    "$LUMORA_VENV/bin/python" -m pip install -q --no-deps --target "$LUMORA_ZARR2" -r "$LUMORA_ROOT/requirements-zarr2.txt"
    touch "$LUMORA_ZARR2/.complete"
fi
export LUMORA_ZARR2
export PATH="$LUMORA_VENV/bin:$PATH"
export VIRTUAL_ENV="$LUMORA_VENV"

LUMORA_BUILD=${LUMORA_BUILD:-release}
if [ "$LUMORA_BUILD" = test ]; then
    build_flags=(-Cbuild-dir=build/test -Ccmake.define.LUMORA_ASSERTIONS=ON -Ccmake.define.BUILD_TESTING=ON)
else
    build_flags=(-Cbuild-dir=build/release -Ccmake.define.BUILD_TESTING=OFF)
fi
export CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc 2>/dev/null || echo 2)}
build_dir=${build_flags[0]#-Cbuild-dir=}
mkdir -p "$LUMORA_ROOT/build"
if [ -f "$LUMORA_ROOT/$build_dir/CMakeCache.txt" ]; then
    echo "== building lumora ($LUMORA_BUILD; incremental: only what changed)"
else
    echo "== building lumora ($LUMORA_BUILD): compiling every module, several minutes the first time"
fi
run_logged "$LUMORA_ROOT/$build_dir.log" "$BUILD_STAGES" \
    bash -c 'cd "$1" && shift && exec python -m pip install -v --no-build-isolation --no-deps -e . "$@"' _ \
    "$LUMORA_ROOT" "${build_flags[@]}"
if [ -n "${LUMORA_PRINT_VENV:-}" ]; then printf '%s\n' "$LUMORA_ROOT" "$LUMORA_VENV" "$LUMORA_ZARR2" >&3; fi
