#!/usr/bin/env bash
# Builds the modules against the newest CPython on this machine (python3.X on PATH or under
# pyenv) and imports every one there: the main environment is made for one interpreter, and
# this keeps the others the README names building. CI runs it after the tests.
#   bash scripts/check_newest_python.sh [PYTHON]    (default: the newest one found)
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
source "$ROOT/scripts/cpus.sh"
cd "$ROOT"
version_of() { "$1" -c 'import sys; print("%d.%d" % sys.version_info[:2]) if sys.implementation.name == "cpython" else sys.exit(1)' 2> /dev/null; }
py=${1:-}
if [ -z "$py" ]; then
    best=0
    candidates=()
    for minor in $(seq 11 20); do candidates+=("python3.$minor"); done
    for found in "${PYENV_ROOT:-$HOME/.pyenv}"/versions/3.*/bin/python3.*; do
        if [[ "$found" =~ /python3\.[0-9]+$ ]]; then candidates+=("$found"); fi
    done
    for c in "${candidates[@]}"; do
        v=$(version_of "$c") || continue
        minor=${v#3.}
        if [ "$minor" -ge 11 ] && [ "$minor" -gt "$best" ]; then best=$minor py=$c; fi
    done
    if [ -z "$py" ]; then
        echo "== no CPython 3.11 or newer found" >&2
        exit 1
    fi
fi
v=$(version_of "$py") || { echo "== $py is not a CPython interpreter that runs" >&2; exit 1; }
echo "== building the modules against CPython $v ($py)"
# A small environment of the build tools and numpy (pinned as in requirements.txt), cached.
pins=$(grep -E '^(scikit-build-core|nanobind|cmake|ninja|numpy)==' requirements.txt)
key=$(printf '%s\n%s\n' "$v" "$pins" | sha256sum | cut -c1-16)
venv=${XDG_CACHE_HOME:-$HOME/.cache}/lumora/build-$key
if [ ! -f "$venv/.complete" ]; then
    rm -rf "$venv"
    "$py" -m venv "$venv"
    printf '%s\n' "$pins" > "$venv/requirements.txt"
    "$venv/bin/python" -m pip install -q --disable-pip-version-check --no-compile -r "$venv/requirements.txt"
    touch "$venv/.complete"
fi
B="$ROOT/build/py$v"
mkdir -p "$ROOT/build"
if [ ! -f "$B/CMakeCache.txt" ]; then
    "$venv/bin/cmake" -S "$ROOT" -B "$B" -G Ninja -DCMAKE_MAKE_PROGRAM="$venv/bin/ninja" -DCMAKE_BUILD_TYPE=Release \
        -DLUMORA_ASSERTIONS=ON -DBUILD_TESTING=OFF -DPython_EXECUTABLE="$venv/bin/python" > "$B.configure.log" ||
        { tail -n 30 "$B.configure.log"; exit 1; }
fi
if ! "$venv/bin/cmake" --build "$B" -j "$(lumora_cpus)" > "$B.log" 2>&1; then
    grep -m 10 -E 'error|Error' "$B.log" || tail -n 30 "$B.log"
    echo "== failed: the build against CPython $v (whole output in $B.log)"
    exit 1
fi
rm -rf "$B/stage"
mkdir -p "$B/stage"
(cd src && find lumora \( -name '*.py' -o -name '*.pyi' -o -name py.typed \) -exec install -D -m 644 {} "$B/stage/{}" \;)
"$venv/bin/cmake" --install "$B" --prefix "$B/stage" > /dev/null
# Every extension module is imported (their imports of optional packages are lazy).
cd "$B/stage"
"$venv/bin/python" -W ignore::UserWarning - "$B/stage" << 'PY'
import importlib, importlib.machinery, os, sys
stage = sys.argv[1]
names = []
for folder, _, files in os.walk(os.path.join(stage, "lumora")):
    for f in files:
        for suffix in importlib.machinery.EXTENSION_SUFFIXES:
            if f.endswith(suffix):
                rel = os.path.relpath(os.path.join(folder, f[: -len(suffix)]), stage)
                names.append(rel.replace(os.sep, "."))
                break
failed, lacking = [], {}
for name in sorted(names):
    try:
        module = importlib.import_module(name)
        assert module.__file__.startswith(stage), module.__file__
    except ModuleNotFoundError as e:
        # The module loaded and began its initialisation, which imports a package that this
        # small environment leaves out (torch, scipy, ...): compiled and linked all the same.
        if not e.name or e.name.split(".")[0] == "lumora":
            failed.append(f"{name}: {type(e).__name__}: {e}")
        else:
            lacking.setdefault(e.name.split(".")[0], []).append(name)
    except Exception as e:
        failed.append(f"{name}: {type(e).__name__}: {e}")
loaded = len(names) - len(failed)
print(f"== CPython {sys.version.split()[0]}: {loaded} of {len(names)} modules load", end="")
print(f" ({sum(map(len, lacking.values()))} of them stop at a package this check does not install: "
      + ", ".join(sorted(lacking)) + ")" if lacking else "")
for line in failed:
    print("   " + line)
sys.exit(1 if failed or not names else 0)
PY
