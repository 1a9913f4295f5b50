#!/usr/bin/env bash
# Installs what is needed, builds the Hushwren program and starts it.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh"
build="$root/build/release"
launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release "${launcher[@]}"
cmake --build "$build"
if [ -x "$build/host/Hushwren" ]; then
  exec "$build/host/Hushwren" "$@"
fi
echo "The Hushwren desktop program is not built yet: this checkout holds the protocol core and its tests."
echo "Run scripts/test.sh to build and test what exists."
