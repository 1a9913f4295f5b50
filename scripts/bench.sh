#!/usr/bin/env bash
# Builds an optimised tree without sanitizers and runs every benchmark several times (medians reported).
# The service's benchmark runs against a throw-away durable PostgreSQL server as well (its SQLite
# figures beside those of PostgreSQL); where none can be started, on SQLite alone.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh"
build="$root/build/release"
launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release "${launcher[@]}"
cmake --build "$build"
for b in "$build"/bench/*/bench_*; do
  [ -x "$b" ] || continue
  echo "== $(basename "$b")"
  args=(--benchmark_repetitions=5 --benchmark_report_aggregates_only=true "$@")
  if [ "$(basename "$b")" = bench_server ]; then
    status=0
    HUSHWREN_POSTGRES_DURABLE=1 bash "$root/scripts/with-postgres.sh" "$b" "${args[@]}" || status=$?
    if [ "$status" = 77 ]; then "$b" "${args[@]}"; elif [ "$status" != 0 ]; then exit "$status"; fi
  else
    "$b" "${args[@]}"
  fi
done
