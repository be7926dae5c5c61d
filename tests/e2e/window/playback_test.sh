#!/usr/bin/env bash
# The desktop program under Xvfb, used as a streamer uses it, and heard: a room id typed and
# "连接房间" clicked with xdotool (no token, no scripted gesture), viewer comments pushed by the
# fake live service 2 s, 10 s and 20 s after connecting, and what the window plays recorded from
# a PulseAudio null sink. Every comment's reply must be heard after its push: a web view whose
# autoplay policy wants a recent click goes silent a few seconds after the click.
# The program runs as installed: today's wire values, the push address signed by the site's page in
# the hidden web view (the fake's page carries its own signing function and checks the signature),
# the fake pinging the client as the service does.
#
#   OVANTRA_BUILD_DIR=<build folder> [OVANTRA_E2E_ARTIFACTS=<folder>] playback_test.sh
set -euo pipefail

build=${OVANTRA_BUILD_DIR:?OVANTRA_BUILD_DIR must name the build folder}
artifacts=${OVANTRA_E2E_ARTIFACTS:-$build/tests/e2e/window}
deadline_s=${OVANTRA_WINDOW_DEADLINE:-120}
here=$(cd "$(dirname "$0")" && pwd)
mkdir -p "$artifacts"
source "$here/x_session.sh"

need_programs "$build/ovantra" "$build/tests/fakes/fake-live" "$build/tests/fakes/fake-speech"
need_tools Xvfb xwininfo xdotool import convert pulseaudio pactl parec openssl curl node

comment_offsets=(2 10 20)
room=24680

source "$here/null_sink.sh"
start_null_sink

start_fakes --wire current --ping-ms 5000

start_display
start_program --live-origin "${live_url%/}" --push-host "127.0.0.1:$live_port" --speech-url "$speech_url" \
  --ca-file "$scratch/cert.pem"
wait_for_window
wait_for_form "$artifacts/playback-before.png"

start_recording

type_room_and_connect "$room" "$artifacts/playback-before.png"

# Connected when the fake holds a push client (a room id field left empty would not connect) and
# the connect notice has been written for the page to play.
end=$((SECONDS + deadline_s))
until control "$live_url/_fake/state" 2>/dev/null | grep -q '"pushClients":1' && [ -s "$workdir/a.mp3" ]; do
  alive
  [ $SECONDS -lt $end ] || fail "the window did not connect to room $room; state: $(control "$live_url/_fake/state" || true)"
  sleep 0.1
done
connected_at=$(since_start)
printf 'connected at %ss\n' "$connected_at"

# The comments are timed from the end of the connect notice as heard: on a first start the web
# view loads its media back end with the first clip, which can take a few seconds.
end=$((SECONDS + deadline_s))
notice_end=
while [ -z "$notice_end" ]; do
  alive
  [ $SECONDS -lt $end ] || fail "the connect notice was not heard within ${deadline_s}s"
  sleep 0.3
  notice_end=$(recorded_stretches | awk -v c="$connected_at" -v now="$(since_start)" \
    '$1 >= c - 1 && $2 < now - 0.5 { print $2; exit }')
done
printf 'connect notice heard until %ss\n' "$notice_end"

pushed=()
last_push=-100
for offset in "${comment_offsets[@]}"; do
  # At its offset, but never less than 6 s after the comment before: the page plays the replies
  # one after another, so two replies close together would sound as one long stretch. (On a busy
  # machine the notice may be found late, when the first offsets have already passed.)
  push_at=$(awk -v c="$notice_end" -v o="$offset" -v l="$last_push" 'BEGIN { a = c + o; if (a < l + 6) a = l + 6; print a }')
  while awk -v now="$(since_start)" -v at="$push_at" 'BEGIN { exit !(now < at) }'; do
    sleep 0.1
  done
  alive
  # Taken before the push: the reply may well sound before the push request has returned.
  pushed+=("$(since_start)")
  count=$(control -H 'Content-Type: application/json' -d "{\"method\":\"WebcastChatMessage\",\"nickName\":\"viewer$offset\",\"content\":\"comment at $offset seconds\"}" "$live_url/_fake/push")
  [ "$count" = 1 ] || fail "the comment at ${offset}s reached $count push clients"
  last_push=${pushed[-1]}
  printf 'comment pushed at %ss of the recording\n' "${pushed[-1]}"
done

# The last reply needs its synthesis and its playing time.
sleep 8
alive
import -window root "$artifacts/playback-after.png"
kill -TERM "$parec_pid"
wait "$parec_pid" 2>/dev/null || true
stretches=$(recorded_stretches)
printf 'loud stretches (start end, seconds):\n%s\n' "${stretches:-  none}"
printf '%s\n' "$stretches" >"$artifacts/playback-stretches.txt"
heard_between() { awk -v from="$1" -v to="$2" '$1 >= from && $1 <= to { print $1; exit }' <<<"$stretches"; }

# Each comment is heard: a loud stretch begins after its push and within 6 s of it. The
# recording's time line is aligned on its end, which leaves it a few tens of milliseconds off:
# a stretch that begins up to 0.3 s before the push counts (the reply before it began at least 6 s
# earlier).
for i in "${!pushed[@]}"; do
  at=${pushed[i]}
  heard=$(heard_between "$(awk -v a="$at" 'BEGIN { print a - 0.3 }')" "$(awk -v a="$at" 'BEGIN { print a + 6 }')")
  [ -n "$heard" ] || fail "the reply to the comment pushed at ${at}s was not heard (see $artifacts/playback-stretches.txt)"
  printf 'comment %d (pushed %ss) heard from %ss\n' $((i + 1)) "$at" "$heard"
done
state=$(control "$live_url/_fake/state")
grep -q '"refusals":\[\]' <<<"$state" || fail "the fake refused a handshake: $state"
grep -q '"pushClients":1' <<<"$state" || fail "the push connection did not last: $state"
printf 'PASS: the window signed its push address, connected, and played every reply without a gesture after the connect click\n'
