#!/usr/bin/env bash
# Renders every screen of the desktop program in Chinese and English and in both palettes under a
# private Xvfb display into build/screenshots/ (not part of CI: for a person to look at). Starts
# its own reference chat service on loopback and a private sound server (whose microphone hears
# the speech the tour plays into it), and stops everything it started.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh"
extra=$(mktemp)
trap 'rm -f "$extra"' EXIT
printf 'xvfb\nxauth\n' >"$extra"
"$root/scripts/install-deps.sh" "$extra"
build="$root/build/release"
export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=true
launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DHUSHWREN_WERROR=OFF -DHUSHWREN_LOCAL_SETTINGS=ON \
  "${launcher[@]}" >/dev/null
cmake --build "$build" --target app_screenshots hushwren-service
out="$root/build/screenshots"
rm -rf "$out" && mkdir -p "$out"
export HUSHWREN_SCREENSHOT_DIR="$out" QT_QPA_PLATFORM=xcb HUSHWREN_PEER_TO_PEER=0
"$root/scripts/with-pulseaudio.sh" xvfb-run -a -s "-screen 0 1280x800x24" \
  "$build/tests/app/app_screenshots" --gtest_filter=Screenshots.*
echo "Screenshots: $out ($(ls "$out" | wc -l) files)"
