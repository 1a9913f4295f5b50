#!/usr/bin/env bash
# The README's first command: installs what is needed, builds only what it starts (optimised, no
# tests or benchmarks) and starts it. Once the build has the desktop program (target `Hushwren`),
# that is the program, pointed at a reference chat service started beside it on this machine; until
# then it is the reference chat service alone.
#
#   scripts/run.sh [ARG ...]   builds and starts; ARGs go to the program
#   scripts/run.sh --check     builds the same, starts it on a throw-away data directory, waits until
#                              it is ready and stops it by process ID (the test command runs this)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
check=false
if [ "${1:-}" = --check ]; then
  check=true
  shift
fi

"$root/scripts/install-deps.sh"
build="$root/build/release"
# Let ccache reuse objects across checkouts in different folders.
export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=true
launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
# Warnings never stop a user's build; the program may read its service settings from the
# environment, so that it can be pointed at the service started here.
mkdir -p "$build"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DHUSHWREN_WERROR=OFF \
  -DHUSHWREN_LOCAL_SETTINGS=ON "${launcher[@]}" >"$build/configure.log" 2>&1 ||
  { cat "$build/configure.log" >&2; exit 1; }

# The configure step lists the programs this command can start, one "target path" per line.
declare -A program
while read -r name path; do program[$name]=$path; done <"$build/run-targets.txt"
targets=(hushwren-service)
[ -n "${program[Hushwren]:-}" ] && targets+=(Hushwren)
cmake --build "$build" --target "${targets[@]}"
service=${program[hushwren-service]}

service_pid=
app_pid=
stop_all() {
  for pid in $app_pid $service_pid; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in $app_pid $service_pid; do wait "$pid" 2>/dev/null || true; done
}

# Starts the service on a data directory (prepared on first use) in the background, its output in
# files beside its data, and waits at most 60 s for its ready line (kept in `ready`); extra
# arguments go to `run`.
ready=
start_service() {
  local data=$1
  shift
  [ -f "$data/config.json" ] || "$service" init --data-dir "$data" >/dev/null
  "$service" run --data-dir "$data" "$@" >"$data/run.out" 2>"$data/run.log" &
  service_pid=$!
  for _ in $(seq 600); do
    ready=$(grep -m 1 '"event":"ready"' "$data/run.out" 2>/dev/null) && return 0
    kill -0 "$service_pid" 2>/dev/null || break
    sleep 0.1
  done
  echo "run.sh: the reference chat service did not become ready:" >&2
  tail -n 20 "$data/run.log" >&2
  return 1
}

# A text member of the one-line JSON ready line.
member() { sed -n "s/.*\"$1\":\"\\([^\"]*\\)\".*/\\1/p" <<<"$2"; }

# Starts the desktop program pointed at the service of the ready line, unless the environment
# already names a service.
start_app() {
  local ready=$1
  shift
  HUSHWREN_DEFAULT_SERVER=${HUSHWREN_DEFAULT_SERVER:-$(member url "$ready")} \
  HUSHWREN_DEFAULT_CODE=${HUSHWREN_DEFAULT_CODE:-$(member accessCode "$ready")} \
  HUSHWREN_POLICY_KEY=${HUSHWREN_POLICY_KEY:-$(member policyKey "$ready")} \
  HUSHWREN_EXTRA_CA_FILE=${HUSHWREN_EXTRA_CA_FILE:-$(member caFile "$ready")} \
    "${program[Hushwren]}" "$@" &
  app_pid=$!
}

if $check; then
  tmp=$(mktemp -d)
  trap 'stop_all; rm -rf "$tmp"' EXIT
  start_service "$tmp/data" --listen 127.0.0.1:0
  if [ -n "${program[Hushwren]:-}" ]; then
    # Headless, with throw-away settings and storage: the window must draw its first frame and the
    # program must still be running a little later.
    mkdir -p "$tmp/home" "$tmp/runtime" && chmod 700 "$tmp/runtime"
    HOME="$tmp/home" XDG_CONFIG_HOME="$tmp/home/.config" XDG_DATA_HOME="$tmp/home/.local/share" \
      XDG_CACHE_HOME="$tmp/home/.cache" XDG_RUNTIME_DIR="$tmp/runtime" QT_QPA_PLATFORM=offscreen \
      start_app "$ready" --profile "$tmp/profile" --report-first-frame >"$tmp/app.out" 2>"$tmp/app.log"
    frame=
    for _ in $(seq 600); do
      frame=$(grep -m 1 '"event":"first-frame"' "$tmp/app.out" 2>/dev/null) && break
      kill -0 "$app_pid" 2>/dev/null || break
      sleep 0.1
    done
    if [ -z "$frame" ]; then
      echo "run check: Hushwren did not draw its first frame:" >&2
      tail -n 20 "$tmp/app.log" >&2
      exit 1
    fi
    sleep 2
    kill -0 "$app_pid" 2>/dev/null || { echo "run check: Hushwren ended after its first frame" >&2; tail -n 20 "$tmp/app.log" >&2; exit 1; }
    echo "run check: Hushwren drew its first frame: $frame"
  fi
  kill -TERM $app_pid $service_pid
  status=0
  for pid in $app_pid $service_pid; do wait "$pid" || status=$?; done
  app_pid= service_pid=
  if [ "$status" -ne 0 ]; then
    echo "run check: a program did not stop cleanly (exit $status)" >&2
    [ -f "$tmp/app.log" ] && { echo "Hushwren's log:" >&2; tail -n 30 "$tmp/app.log" >&2; }
    echo "the service's log:" >&2
    tail -n 30 "$tmp/data/run.log" >&2
    exit 1
  fi
  echo "run check: $(IFS=' '; echo "${targets[*]}") built, ready and stopped"
  exit 0
fi

data="${HUSHWREN_SERVICE_DATA:-$root/build/service-data}"
if [ -z "${program[Hushwren]:-}" ]; then
  echo "The Hushwren desktop program is not built yet; starting the reference chat service (Ctrl-C stops it)."
  [ -f "$data/config.json" ] || "$service" init --data-dir "$data"
  exec "$service" run --data-dir "$data" "$@"
fi
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ] && [ -z "${QT_QPA_PLATFORM:-}" ]; then
  echo "Hushwren is a desktop program and needs a graphical session (no DISPLAY or WAYLAND_DISPLAY is set)." >&2
  echo "Start it from a desktop session. The reference chat service alone runs with:" >&2
  echo "  $service init --data-dir $data   (once)" >&2
  echo "  $service run --data-dir $data" >&2
  exit 1
fi
trap stop_all EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
start_service "$data"
echo "The reference chat service runs at $(member url "$ready"); starting Hushwren (closing its window stops both)."
start_app "$ready" "$@"
status=0
wait "$app_pid" || status=$?
app_pid=
exit "$status"
