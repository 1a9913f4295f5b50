#!/usr/bin/env bash
# Builds every libFuzzer target fuzz/<target>.cpp with clang (AddressSanitizer and
# UndefinedBehaviorSanitizer, the protocol core instrumented too) and runs each for a bounded time.
# Inputs that reach new code are merged into fuzz/corpus/<target>/, which the regular test command
# replays; crashing inputs are kept under build/fuzz/artifacts/.
#
# Usage: scripts/fuzz.sh [seconds per target, default 60 | --runs N] [target ...]
#        (default: every target; --runs stops each target after N executions instead of a time)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
usage() { echo "usage: $0 [seconds | --runs N] [target ...]" >&2; exit 2; }
seconds=60
runs=-1
if [ "${1:-}" = --runs ]; then
  runs=${2:-}
  seconds=0
  shift 2 || usage
  case "$runs" in '' | *[!0-9]*) usage ;; esac
elif [ $# -gt 0 ]; then
  seconds=$1
  shift
  case "$seconds" in '' | *[!0-9]*) usage ;; esac
fi

"$root/scripts/install-deps.sh" "$root/scripts/packages-fuzz.txt"
clang=$(command -v clang++-14 || command -v clang++)

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for source in "$root"/fuzz/*.cpp; do targets+=("$(basename "$source" .cpp)"); done
fi
for target in "${targets[@]}"; do
  [ -f "$root/fuzz/$target.cpp" ] || { echo "no fuzz target fuzz/$target.cpp" >&2; exit 2; }
done

build="$root/build/fuzz"
mkdir -p "$build/core" "$build/bin" "$build/artifacts" "$build/logs"
flags=(-std=c++20 -O1 -g -fno-omit-frame-pointer -fsanitize=address,undefined -fno-sanitize-recover=undefined
       -I"$root")

# The protocol core, instrumented for coverage; an object is rebuilt when its source or any core
# header is newer.
newest_header=$(find "$root/core" -name '*.h' -o -name '*.inc' | xargs stat -c %Y | sort -n | tail -1)
stale=()
for source in "$root"/core/*.cpp; do
  object="$build/core/$(basename "$source" .cpp).o"
  if [ ! -f "$object" ] || [ "$source" -nt "$object" ] || [ "$(stat -c %Y "$object")" -lt "$newest_header" ]; then
    stale+=("$source")
  fi
done
if [ ${#stale[@]} -gt 0 ]; then
  echo "== compiling ${#stale[@]} core sources"
  # clang -c writes <name>.o into the working directory.
  (cd "$build/core" && printf '%s\n' "${stale[@]}" |
    xargs -d '\n' -P 2 -n 1 "$clang" "${flags[@]}" -fsanitize=fuzzer-no-link -c)
fi
# Objects of core sources that no longer exist must not be linked.
for object in "$build"/core/*.o; do
  [ -f "$root/core/$(basename "$object" .o).cpp" ] || rm -f "$object"
done

export ASAN_OPTIONS="detect_leaks=1:strict_string_checks=1:detect_stack_use_after_return=1"
export LSAN_OPTIONS="suppressions=$root/scripts/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"

failed=()
for target in "${targets[@]}"; do
  binary="$build/bin/$target"
  echo "== building $target"
  "$clang" "${flags[@]}" -fsanitize=fuzzer "$root/fuzz/$target.cpp" "$build"/core/*.o -lcrypto -lsodium -o "$binary"

  corpus="$root/fuzz/corpus/$target"
  fresh="$build/new/$target"
  mkdir -p "$corpus" "$fresh"
  log="$build/logs/$target.log"
  if [ "$runs" -ge 0 ]; then
    echo "== fuzzing $target for $runs executions (log: $log)"
  else
    echo "== fuzzing $target for ${seconds}s (log: $log)"
  fi
  status=0
  "$binary" "$fresh" "$corpus" -max_total_time="$seconds" -runs="$runs" -timeout=10 -rss_limit_mb=2048 -max_len=16384 \
    -print_final_stats=1 -artifact_prefix="$build/artifacts/$target-" >"$log" 2>&1 || status=$?
  grep -E '^stat::number_of_executed_units|^Done [0-9]+ runs' "$log" || true
  if [ "$status" -ne 0 ]; then
    echo "!! $target failed (exit $status); see $log and $build/artifacts/" >&2
    failed+=("$target")
  fi
  # Keep the hand-written seeds ("seed-*") and a minimal set of inputs covering everything reached.
  minimal="$build/minimal/$target"
  rm -rf "$minimal"
  mkdir -p "$minimal"
  if "$binary" -merge=1 "$minimal" "$corpus" "$fresh" >"$build/logs/$target.merge.log" 2>&1 &&
     [ -n "$(ls -A "$minimal")" ]; then
    find "$corpus" -type f ! -name 'seed-*' -delete
    cp "$minimal"/* "$corpus"/
  fi
  rm -rf "$fresh" "$minimal"
  echo "   corpus: $(find "$corpus" -type f | wc -l) files"
done

if [ ${#failed[@]} -gt 0 ]; then
  echo "failed: ${failed[*]}" >&2
  exit 1
fi
