# Shared by the window tests that listen to the window (sourced after x_session.sh; needs `here`
# and `scratch`): a sound server of the test's own with one null sink, and what the window played
# into it as loud stretches on a time line of the test's own.

rate=16000

# A sound server with one null sink, reached through a socket in the scratch folder; the programs
# started after this play into it.
start_null_sink() {
  mkdir -p "$scratch/pulse" "$scratch/pulse-home"
  export PULSE_SERVER="unix:$scratch/pulse/native"
  HOME="$scratch/pulse-home" XDG_RUNTIME_DIR="$scratch/pulse" pulseaudio -n --daemonize=no --exit-idle-time=-1 \
    --use-pid-file=no --disallow-exit --log-target=stderr \
    --load="module-null-sink sink_name=ovantra_null" \
    --load="module-native-protocol-unix socket=$scratch/pulse/native auth-anonymous=1" \
    >"$scratch/pulseaudio.log" 2>&1 &
  track $!
  for _ in $(seq 100); do pactl info >/dev/null 2>&1 && break; sleep 0.1; done
  pactl info >/dev/null 2>&1 || { cat "$scratch/pulseaudio.log" >&2; fail "PulseAudio did not start"; }
  pactl set-default-sink ovantra_null
}

# Everything the window plays from here on, with the recording's start as time zero.
start_recording() {
  parec --device=ovantra_null.monitor --format=s16le --rate=$rate --channels=1 --raw >"$scratch/recording.raw" 2>"$scratch/parec.log" &
  parec_pid=$!
  track $parec_pid
  recording_start=$(date +%s.%N)
}
since_start() { awk -v a="$recording_start" -v b="$(date +%s.%N)" 'BEGIN { printf "%.2f", b - a }'; }

# The loud stretches recorded so far, on the time line of since_start. parec's first samples come
# a moment after it starts, so the recording is aligned on its end (now).
recorded_stretches() {
  local now size
  now=$(since_start)
  size=$(stat -c %s "$scratch/recording.raw")
  node "$here/loud_stretches.mjs" "$scratch/recording.raw" "$rate" |
    awk -v now="$now" -v d="$(awk -v n="$size" -v r=$rate 'BEGIN { print n / 2 / r }')" \
      '{ printf "%.2f %.2f\n", $1 + now - d, $2 + now - d }'
}

# A loud stretch that begins after the moment $1 (on the recording's time line) and within 8 s.
heard_after() {
  local from=$1 end=$((SECONDS + 20)) found
  while :; do
    found=$(recorded_stretches | awk -v f="$from" '$1 >= f - 0.3 && $1 <= f + 8 { print $1; exit }')
    [ -n "$found" ] && { printf '%s\n' "$found"; return 0; }
    [ $SECONDS -lt $end ] || return 1
    sleep 0.5
  done
}

# Waits until nothing has been heard for a second, so that the next stretch is the next clip's.
until_quiet() {
  local end=$((SECONDS + 30))
  while :; do
    local now last
    now=$(since_start)
    last=$(recorded_stretches | awk 'END { print $2 + 0 }')
    awk -v n="$now" -v l="$last" 'BEGIN { exit !(n - l > 1.0) }' && return 0
    [ $SECONDS -lt $end ] || fail "${kind:+$kind: }the window never went quiet"
    sleep 0.5
  done
}
