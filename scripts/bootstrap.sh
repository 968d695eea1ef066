#!/usr/bin/env bash
# Makes (or reuses) .venv with CPython 3.12, builds vqgauss into a wheel in
# build/wheel and installs it there with the given dependency groups of
# pyproject.toml.  Run by scripts/demo, scripts/test, scripts/bench,
# scripts/wheel and the sessions of noxfile.py; usage: bootstrap.sh [GROUP...]
#
# A second run costs little: the wheel is rebuilt only when a file it is made
# of changed (a fingerprint of them is kept beside it), and then in the same
# CMake tree (build/scripts-<wheel tag>, this script's own: pip install .
# never touches it), which only recompiles what changed; the venv is touched
# only when the wheel or the groups changed.  While it compiles, each step of
# the build is shown; the whole log is kept in build/wheel/build.log.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
groups=("$@")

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
fi

# The build runs in .venv itself rather than in a fresh isolated environment
# per run, so that the CMake tree stays valid between runs.  Its tools are
# the build-system requirements of pyproject.toml, plus CMake and Ninja, and
# a pip that installs dependency groups (25.1 or later; a venv made with an
# older one gets it here once).
tools=$("$py" -c 'import sys, tomllib; print(" ".join(tomllib.load(open(sys.argv[1], "rb"))["build-system"]["requires"]))' \
  "$root/pyproject.toml")
tools="$tools cmake>=3.18 ninja pip>=25.1"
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
  "$py" -m pip wheel -v --no-build-isolation --no-deps -w "$out" "$root" \
      -C build-dir="$root/build/scripts-{wheel_tag}" 2>&1 | tee "$out/build.log" |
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

# A line for the installed wheel, and one for each group installed with it:
# what is listed is not installed again.  A new wheel (its version stays the
# same from build to build) is forced in, and the groups follow it anew.
installed="$venv/.vqgauss-installed"
grep -qxF "$fingerprint" "$installed" 2>/dev/null || : >"$installed"
missing=()
for g in "" "${groups[@]/#/ }"; do
  grep -qxF "$fingerprint$g" "$installed" || missing+=("$g")
done
if [ ${#missing[@]} != 0 ]; then
  echo "vqgauss: installing $(basename "$wheel")${groups[*]:+ with the groups ${groups[*]}}"
  [ -s "$installed" ] || "$py" -m pip install -q --force-reinstall --no-deps "$wheel"
  "$py" -m pip install -q "$wheel" "${groups[@]/#/--group=$root/pyproject.toml:}"
  printf '%s\n' "${missing[@]/#/$fingerprint}" >>"$installed"
fi
