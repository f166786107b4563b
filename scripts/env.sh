#!/usr/bin/env bash
# Sourced by the other scripts: creates (or reuses) the Python environment and
# builds lumora into it as an editable install.
#   PYTHON           the interpreter to build the environment with (default python3; 3.11 or newer)
#   LUMORA_VENV      environment folder (default: a cache folder keyed by requirements.txt and the
#                    interpreter's version)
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
            # A script that sources this file runs the environment's python and tests. The
            # environment is installed without bytecode: each module's is written into it on
            # its first import and shared by every later interpreter.
            export PATH="$_lumora_venv/bin:$PATH" VIRTUAL_ENV="$_lumora_venv" LUMORA_ZARR2="$_lumora_zarr2"
            unset PYTHONDONTWRITEBYTECODE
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
source "$LUMORA_ROOT/scripts/cpus.sh"
PYTHON=${PYTHON:-python3}
# An environment is made for one interpreter: its version is part of every cache key, so that
# PYTHON=python3.13 never reuses the environment of another version.
py_version=$("$PYTHON" -c 'import sys; print("%s-%d.%d" % (sys.implementation.name, *sys.version_info[:2]))') || {
    echo "== PYTHON=$PYTHON does not run" >&2
    exit 1
}
if ! "$PYTHON" -c 'import sys; sys.exit(sys.version_info < (3, 11))'; then
    echo "== PYTHON=$PYTHON is $py_version: lumora needs Python 3.11 or newer" >&2
    exit 1
fi
key_of() {
    "$PYTHON" -c "import hashlib,sys; print(hashlib.sha256(open(sys.argv[1],'rb').read() + sys.argv[2].encode()).hexdigest()[:16])" "$1" "$py_version"
}
req_hash=$(key_of "$LUMORA_ROOT/requirements.txt")
LUMORA_VENV=${LUMORA_VENV:-${XDG_CACHE_HOME:-$HOME/.cache}/lumora/venv-$req_hash}
if [ -f "$LUMORA_VENV/.complete" ]; then
    venv_version=$("$LUMORA_VENV/bin/python" -c 'import sys; print("%s-%d.%d" % (sys.implementation.name, *sys.version_info[:2]))' 2> /dev/null || echo broken)
    if [ "$venv_version" != "$py_version" ]; then
        echo "== $LUMORA_VENV holds $venv_version, not $py_version of PYTHON=$PYTHON: remove it or set LUMORA_VENV" >&2
        exit 1
    fi
fi

LUMORA_BUILD=${LUMORA_BUILD:-release}
if [ "$LUMORA_BUILD" = test ]; then
    build_flags=(-Cbuild-dir=build/test -Ccmake.define.LUMORA_ASSERTIONS=ON -Ccmake.define.BUILD_TESTING=ON)
else
    build_flags=(-Cbuild-dir=build/release -Ccmake.define.BUILD_TESTING=OFF)
fi
export CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-$(lumora_cpus)}
build_dir=${build_flags[0]#-Cbuild-dir=}
mkdir -p "$LUMORA_ROOT/build"
# Lines reach the filters as pip prints them, not in blocks: Python's output unbuffered, and
# mawk (Debian's awk) reading its pipe line by line (-W interactive), not 4 kB at a time.
export PYTHONUNBUFFERED=1
AWK=(awk)
if awk -W version 2>&1 | grep -q mawk; then AWK=(awk -W interactive); fi

# pip's and the build's output is kept in a log: on the terminal, one line per stage (awk
# program $2). A failure shows the log's end.
run_logged() {
    local log=$1 filter=$2
    shift 2
    if ! "$@" 2>&1 | tee ${tee_flags:-} "$log" | "${AWK[@]}" "$filter"; then
        tail -n 30 "$log"
        echo "== failed: $* (whole output in $log)"
        return 1
    fi
}
# The pinned requirements as pip collects them, their own dependencies in tens, the large
# downloads, the install.
PIP_STAGES='
/^(Collecting|Processing) / {
    if (!/\(from -r /) {
        if (++deps % 10 == 0) { printf "   ... %d dependencies collected\n", deps; fflush() }
        next }
    name = $2
    if ($1 == "Processing") { k = split($2, path, "/"); split(path[k], w, "-"); name = w[1] "==" w[2] }
    printf "   [%d/%d] %s\n", ++n, total, name; fflush() }
/^ *Downloading .*\([0-9.]+ (MB|GB)\)$/ {
    size = $(NF-1); sub(/^\(/, "", size); unit = $NF; sub(/\)$/, "", unit)
    if (size + 0 >= 20 || unit == "GB") { printf "   downloading %s (%s %s)\n", $2, size, unit; fflush() } }
/^Installing collected packages/ { printf "   installing them with %d dependencies (a few minutes)\n", deps; fflush() }
/^Successfully installed/ { printf "   installed %d packages\n", NF - 2; fflush() }'
# Ninja's steps, every tenth of the build.
BUILD_STAGES='
/^ *\[[0-9]+\/[0-9]+\] / { split(substr($1, index($1, "[") + 1), s, "[/\\]]"); t = int(10 * s[1] / s[2])
    if (t > shown) { shown = t; printf "   %sstep %d of %d\n", prefix, s[1], s[2]; fflush() } }
/^Successfully installed/ { print "   installed"; fflush() }'
# While pip unpacks (it prints nothing then), the count of packages in place every 20 s.
watch_install() {
    local log=$1 site
    site=$("$LUMORA_VENV/bin/python" -c "import sysconfig; print(sysconfig.get_paths()['purelib'])")
    local before last=-1 now
    before=$(ls -d "$site"/*.dist-info 2> /dev/null | wc -l)
    while sleep 20; do
        grep -q '^Installing collected packages' "$log" 2> /dev/null || continue
        now=$(( $(ls -d "$site"/*.dist-info 2> /dev/null | wc -l) - before ))
        if [ "$now" != "$last" ]; then echo "   ... $now packages in place"; last=$now; fi
    done
}
# The build as pip runs it (same folder and settings), without installing: during the first
# set-up it compiles while pip fetches and installs the large packages.
compile_only() {
    cd "$LUMORA_ROOT" && "$LUMORA_VENV/bin/python" -c '
import sys, tempfile
from scikit_build_core.build import build_editable
settings = dict(a[2:].split("=", 1) for a in sys.argv[1:])
with tempfile.TemporaryDirectory() as wheel_dir:
    build_editable(wheel_dir, config_settings=settings)' "${build_flags[@]}"
}

if [ ! -f "$LUMORA_VENV/.complete" ]; then
    echo "== first set-up: creating environment $LUMORA_VENV"
    echo "   (this downloads and installs torch, tensorflow and the other pinned packages: several"
    echo "   minutes and a few GB once; later runs reuse it while requirements.txt stays the same)"
    rm -rf "$LUMORA_VENV"
    "$PYTHON" -m venv "$LUMORA_VENV"
    echo "   upgrading its pip"
    "$LUMORA_VENV/bin/python" -m pip install -q --upgrade pip
    # The build's own tools first (pinned in requirements.txt), so that the modules compile
    # while pip fetches the rest.
    grep -E '^(scikit-build-core|nanobind|cmake|ninja)==' "$LUMORA_ROOT/requirements.txt" > "$LUMORA_VENV/build-requirements.txt"
    echo "== installing the build tools: $(tr '\n' ' ' < "$LUMORA_VENV/build-requirements.txt")"
    run_logged "$LUMORA_VENV/pip-build-tools.log" '/^Successfully installed/ { print "   installed" }' \
        "$LUMORA_VENV/bin/python" -m pip install --progress-bar off -r "$LUMORA_VENV/build-requirements.txt"
    echo "== building lumora ($LUMORA_BUILD) beside the install: compiling every module, several minutes"
    # Each in a process group of its own (set -m), so that a failure or an interrupt stops it whole.
    set -m
    run_logged "$LUMORA_ROOT/$build_dir.log" "BEGIN { prefix = \"build: \" } $BUILD_STAGES" compile_only &
    build_pid=$!
    watch_install "$LUMORA_VENV/pip-install.log" &
    watch_pid=$!
    total=$(grep -c -E '^[A-Za-z0-9]' "$LUMORA_ROOT/requirements.txt")
    echo "== installing the $total pinned packages of requirements.txt"
    # Not byte-compiled here (three minutes of CPU beside the build, for some 23,000 files of
    # which the whole test suite imports fewer than half): Python writes each module's bytecode
    # into the environment the first time it is imported (the scripts that source this file
    # let it).
    run_logged "$LUMORA_VENV/pip-install.log" "BEGIN { total = $total } $PIP_STAGES" \
        "$LUMORA_VENV/bin/python" -m pip install --progress-bar off --no-compile -r "$LUMORA_ROOT/requirements.txt" &
    pip_pid=$!
    set +m
    trap 'kill -- -$build_pid -$watch_pid -$pip_pid 2> /dev/null' EXIT
    # Whichever fails first ends the set-up at once (the trap stops the other): a failed build
    # does not wait for gigabytes of packages.
    first=0
    first_status=0
    wait -n -p first "$build_pid" "$pip_pid" || first_status=$?
    if [ "$first_status" != 0 ]; then
        if [ "$first" = "$build_pid" ]; then echo "== the build failed: the install is stopped"; fi
        exit 1
    fi
    if [ "$first" = "$pip_pid" ]; then
        kill -- "-$watch_pid" 2> /dev/null || true
        echo "== packages installed; waiting for the build"
        wait "$build_pid" || exit 1
    else
        wait "$pip_pid" || exit 1
        kill -- "-$watch_pid" 2> /dev/null || true
    fi
    trap - EXIT
    built_beside=1
    touch "$LUMORA_VENV/.complete"
fi
# zarr 2 for the checkpoint tests: installed beside the main environment into a
# folder that the tests put in front of it in a subprocess, cached the same way.
z2_hash=$(key_of "$LUMORA_ROOT/requirements-zarr2.txt")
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

if [ -n "${built_beside:-}" ]; then
    echo "== installing lumora ($LUMORA_BUILD) into the environment"
elif [ -f "$LUMORA_ROOT/$build_dir/CMakeCache.txt" ]; then
    echo "== building lumora ($LUMORA_BUILD; incremental: only what changed)"
else
    echo "== building lumora ($LUMORA_BUILD): compiling every module, several minutes the first time"
fi
# After the first set-up's build, its output stays at the head of the log.
tee_flags=${built_beside:+-a}
run_logged "$LUMORA_ROOT/$build_dir.log" "$BUILD_STAGES" \
    bash -c 'cd "$1" && shift && exec python -m pip install -v --no-build-isolation --no-deps -e . "$@"' _ \
    "$LUMORA_ROOT" "${build_flags[@]}" || exit 1
if [ -n "${LUMORA_PRINT_VENV:-}" ]; then printf '%s\n' "$LUMORA_ROOT" "$LUMORA_VENV" "$LUMORA_ZARR2" >&3; fi
