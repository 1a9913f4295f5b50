#!/usr/bin/env bash
# Installs what is needed, proves the run command (its optimised build of what it starts, start-up
# to the ready line, stop), builds everything with AddressSanitizer and UndefinedBehaviorSanitizer
# with warnings as errors, and runs every test. Benchmarks are built here but run by
# scripts/bench.sh.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh"
bash "$root/scripts/run.sh" --check
build="$root/build/test"
# Let ccache reuse objects across checkouts in different folders.
export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=true
launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DHUSHWREN_SANITIZE=ON -DHUSHWREN_WERROR=ON "${launcher[@]}"
cmake --build "$build"
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:strict_string_checks=1:detect_stack_use_after_return=1"
export LSAN_OPTIONS="suppressions=$root/scripts/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export QT_QPA_PLATFORM=offscreen
ctest --test-dir "$build" --output-on-failure -j "$(nproc)"
