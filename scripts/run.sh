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
# Until the desktop program arrives, start the reference chat service on this machine.
data="${HUSHWREN_SERVICE_DATA:-$root/build/service-data}"
service="$build/server/service/hushwren-service"
[ -f "$data/config.json" ] || "$service" init --data-dir "$data"
echo "The Hushwren desktop program is not built yet; starting the reference chat service (Ctrl-C stops it)."
exec "$service" run --data-dir "$data" "$@"
