#!/bin/sh
# with-pulseaudio.sh CMD [ARGS...]: runs CMD against a private, headless PulseAudio server, then
# stops it by process ID. The server has no hardware: a null sink "hushwren-speaker" (the default
# output, so playback goes nowhere) and a microphone "hushwren-microphone" (the default input),
# which hears whatever is played into the null sink "hushwren-feed":
#     paplay --device=hushwren-feed speech.wav    # the microphone records it
# The server's socket and state live in a temporary directory that is removed afterwards; the
# user's own sound server is never touched. CMD sees PULSE_SERVER and HUSHWREN_PULSE_FEED (the feed
# sink's name). Exit code: CMD's.
set -eu
tmp=$(mktemp -d)
server_pid=
cleanup() {
  if [ -n "$server_pid" ]; then
    kill "$server_pid" 2>/dev/null || true
    i=0; while kill -0 "$server_pid" 2>/dev/null && [ "$i" -lt 60 ]; do i=$((i + 1)); sleep 0.05; done
    kill -9 "$server_pid" 2>/dev/null || true
  fi
  rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
mkdir -m 700 "$tmp/run" "$tmp/home" "$tmp/state"
export XDG_RUNTIME_DIR="$tmp/run" PULSE_STATE_PATH="$tmp/state" PULSE_RUNTIME_PATH="$tmp/run/pulse"
export PULSE_SERVER="unix:$tmp/run/pulse/native" PULSE_COOKIE="$tmp/home/cookie"
HOME="$tmp/home" pulseaudio --daemonize=no --exit-idle-time=-1 --disallow-exit -n -F /dev/null \
  --use-pid-file=no --log-target=file:"$tmp/pulse.log" \
  --load="module-native-protocol-unix auth-anonymous=1 socket=$tmp/run/pulse/native" \
  --load="module-null-sink sink_name=hushwren-speaker" \
  --load="module-null-sink sink_name=hushwren-feed rate=16000 channels=1" \
  --load="module-remap-source source_name=hushwren-microphone master=hushwren-feed.monitor" >/dev/null 2>&1 &
server_pid=$!
i=0
until pactl info >/dev/null 2>&1; do
  i=$((i + 1))
  if [ "$i" -ge 200 ] || ! kill -0 "$server_pid" 2>/dev/null; then
    echo "with-pulseaudio.sh: the PulseAudio server did not start" >&2
    cat "$tmp/pulse.log" >&2 2>/dev/null || true
    exit 1
  fi
  sleep 0.05
done
pactl set-default-sink hushwren-speaker >/dev/null
pactl set-default-source hushwren-microphone >/dev/null
export HUSHWREN_PULSE_FEED=hushwren-feed
set +e
"$@"
rc=$?
exit $rc
