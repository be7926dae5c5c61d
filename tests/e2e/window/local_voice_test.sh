#!/usr/bin/env bash
# The online speech service refuses every client, as it did for months after each change of its
# token rules, and the desktop program under Xvfb still speaks: the connect notice and a viewer's
# comment are heard on a null sink in this machine's own voice (espeak-ng), and the status line
# says "在线语音不可用，已改用本地语音". a.mp3, which holds the online service's audio only, is not
# written.
#
#   OVANTRA_BUILD_DIR=<build folder> [OVANTRA_E2E_ARTIFACTS=<folder>] local_voice_test.sh
set -euo pipefail

build=${OVANTRA_BUILD_DIR:?OVANTRA_BUILD_DIR must name the build folder}
artifacts=${OVANTRA_E2E_ARTIFACTS:-$build/tests/e2e/window}
deadline_s=${OVANTRA_WINDOW_DEADLINE:-120}
here=$(cd "$(dirname "$0")" && pwd)
mkdir -p "$artifacts"

source "$here/session_bus.sh"

source "$here/x_session.sh"
source "$here/page_reader.sh"
source "$here/null_sink.sh"

need_programs "$build/ovantra" "$build/tests/fakes/fake-live" "$build/tests/fakes/fake-speech"
need_tools Xvfb xwininfo xdotool import pulseaudio pactl parec openssl curl node espeak-ng

room=24680
fallback_words=在线语音不可用，已改用本地语音

start_null_sink
speech_mode=forbidden
start_fakes --wire current
start_display
start_recording
start_program --live-origin "${live_url%/}" --push-host "127.0.0.1:$live_port" --speech-url "$speech_url" \
  --ca-file "$scratch/cert.pem"
wait_for_window

clicked_at=$(since_start)
type_room_and_click_connect "$room"
end=$((SECONDS + deadline_s))
until [ "$(state_value pushClients)" = 1 ]; do
  alive
  [ $SECONDS -lt $end ] || fail "the window did not connect; state: $(control "$live_url/_fake/state" || true)"
  sleep 0.2
done

# The connect notice is the first utterance the service refuses.
until_page "the status line does not say \"$fallback_words\"" page_says "$fallback_words"
import -window root "$artifacts/local-voice.png"
notice=$(heard_after "$clicked_at") || fail "the connect notice was not heard (see $scratch/recording.raw)"
printf 'connect notice heard from %ss\n' "$notice"
until_quiet

pushed=$(since_start)
count=$(control -H 'Content-Type: application/json' \
  -d '{"method":"WebcastChatMessage","nickName":"viewer","content":"你好主播"}' "$live_url/_fake/push")
[ "$count" = 1 ] || fail "the comment reached $count push clients"
heard=$(heard_after "$pushed") || fail "the reply to the comment pushed at ${pushed}s was not heard"
printf 'comment pushed at %ss, heard from %ss\n' "$pushed" "$heard"

[ ! -e "$workdir/a.mp3" ] || fail "a.mp3 was written, though the online service never spoke"
grep -q 'speech: local voice' "$scratch/ovantra.log" || fail "the program's log does not tell of the local voice"
printf 'PASS: with the online service refusing, the window spoke in the local voice and said so\n'
