#!/usr/bin/env bash
# Makes (or reuses) .venv with CPython 3.12, builds vqgauss into a wheel in
# build/wheel and installs it with the given extras.  Run by scripts/demo,
# scripts/test, scripts/bench and scripts/wheel; usage: bootstrap.sh [EXTRAS]
#
# A second run costs little: the wheel is rebuilt only when a file it is made
# of changed (a fingerprint of them is kept beside it), and then in the same
# CMake tree (build/<wheel tag>), which only recompiles what changed; the
# venv is touched only when the wheel or the extras changed.  While it
# compiles, each step of the build is shown; the whole log is kept in
# build/wheel/build.log.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
extras="${1:-}"

find_python() {
  if command -v python3.12 >/dev/null 2>&1 && python3.12 -c 'import sys' >/dev/null 2>&1; then
    command -v python3.12; return
  fi
  if command -v pyenv >/dev/null 2>&1; then
    for p in "$(pyenv root)"/versions/3.12.*/bin/python3.12; do
      [ -x "$p" ] && { echo "$p"; return; }
    done
  fi
  for p in "$HOME"/.pyenv/versions/3.12.*/bin/python3.12 /usr/bin/python3.12 /usr/local/bin/python3.12; do
    [ -x "$p" ] && { echo "$p"; return; }
  done
  echo "CPython 3.12 not found: install it (pyenv install 3.12, or apt-get install python3.12-venv python3.12-dev where the system has it)" >&2
  exit 1
}

venv="$root/.venv"
py="$venv/bin/python"
if [ ! -x "$py" ] || ! "$py" -c 'import sys; assert sys.version_info[:2] == (3, 12)' 2>/dev/null; then
  echo "vqgauss: making the virtual environment .venv"
  rm -rf "$venv"
  "$(find_python)" -m venv "$venv"
  "$py" -m pip install -q --upgrade pip
fi

# The build runs in .venv itself rather than in a fresh isolated environment
# per run, so that the CMake tree stays valid between runs.  Its tools are
# the build-system requirements of pyproject.toml, plus CMake and Ninja.
tools=$("$py" -c 'import sys, tomllib; print(" ".join(tomllib.load(open(sys.argv[1], "rb"))["build-system"]["requires"]))' \
  "$root/pyproject.toml")
tools="$tools cmake>=3.18 ninja"
if [ "$(cat "$venv/.vqgauss-tools" 2>/dev/null)" != "$tools" ]; then
  echo "vqgauss: installing the build tools ($tools)"
  # shellcheck disable=SC2086  # one argument per requirement
  "$py" -m pip install -q $tools
  echo "$tools" >"$venv/.vqgauss-tools"
fi

# Everything the wheel is made of (.gitignore keeps the build and caches out
# of these folders' tracked files, so hash what is there, caches excepted).
fingerprint=$(cd "$root" && find CMakeLists.txt pyproject.toml LICENSE README.md src python stubs -type f \
                 ! -path '*/__pycache__/*' -print0 | sort -z | xargs -0 sha256sum | sha256sum | cut -c1-16)
out="$root/build/wheel"
wheel=$(ls "$out"/vqgauss-*.whl 2>/dev/null | head -n1 || true)
if [ -z "$wheel" ] || [ "$(cat "$out/fingerprint" 2>/dev/null)" != "$fingerprint" ]; then
  echo "vqgauss: building the wheel (C++17 with g++; the first build takes a minute or two)"
  rm -rf "$out"
  mkdir -p "$out"
  set +e
  # pip -v passes on the build's own output; of it, show scikit-build-core's
  # steps and Ninja's [done/total] lines, shortened to the file at work.
  "$py" -m pip wheel -v --no-build-isolation --no-deps -w "$out" "$root" 2>&1 | tee "$out/build.log" |
    sed -u -n -E -e 's/^ *\*\*\* (Configuring|Building|Created)(.*)/  \1\2/p' \
      -e 's/^ *(\[[0-9]+\/[0-9]+\]) (Building|Linking) CXX [a-z ]* (.*\/)?([^/ ]+)$/  \1 \2 \4/p'
  status=${PIPESTATUS[0]}
  set -e
  if [ "$status" != 0 ]; then
    tail -n 60 "$out/build.log" >&2
    echo "vqgauss: the build failed; the whole log is in build/wheel/build.log" >&2
    exit "$status"
  fi
  wheel=$(ls "$out"/vqgauss-*.whl)
  echo "$fingerprint" >"$out/fingerprint"
fi

# One line per installed wheel and set of extras: the same line again means
# nothing to do.
want="$fingerprint [$extras]"
if ! grep -qxF "$want" "$venv/.vqgauss-installed" 2>/dev/null; then
  echo "vqgauss: installing $(basename "$wheel")${extras:+ with [$extras]}"
  if ! grep -q "^$fingerprint " "$venv/.vqgauss-installed" 2>/dev/null; then
    "$py" -m pip install -q --force-reinstall --no-deps "$wheel"
    : >"$venv/.vqgauss-installed"
  fi
  "$py" -m pip install -q "$wheel${extras:+[$extras]}"
  echo "$want" >>"$venv/.vqgauss-installed"
fi
