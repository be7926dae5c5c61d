#!/usr/bin/env bash
# The desktop program signed in, once with each of its browser sessions: the hidden web view
# (the default) and a Chromium over its DevTools pipe (--signer cdp:). Before each start, the
# session's store is signed in the way a person's sign-in leaves it: the fake live site's
# /_fake/session page is visited in that store (seed-site-session), which sets an HttpOnly
# session cookie. The fake pushes gifts only to a push connection that carries that cookie.
# Then, as a person would, the room id is typed and "连接房间" clicked, and:
#   - the room's page is loaded once for the attempt, and signed by its own script;
#   - the push handshake carries the session cookie, and a pushed gift is answered;
#   - the cookie's value is in no output of the program's and in no file of its own (the
#     browser's store aside, which keeps it as a browser does).
#
#   OVANTRA_BUILD_DIR=<build folder> [OVANTRA_E2E_ARTIFACTS=<folder>] signed_in_test.sh
set -euo pipefail

build=${OVANTRA_BUILD_DIR:?OVANTRA_BUILD_DIR must name the build folder}
artifacts=${OVANTRA_E2E_ARTIFACTS:-$build/tests/e2e/window}
deadline_s=${OVANTRA_WINDOW_DEADLINE:-120}
here=$(cd "$(dirname "$0")" && pwd)
mkdir -p "$artifacts"
source "$here/x_session.sh"

need_programs "$build/ovantra" "$build/tests/fakes/fake-live" "$build/tests/fakes/fake-speech" \
  "$build/tests/fakes/seed-site-session"
need_tools Xvfb xwininfo xdotool import convert openssl curl chromium

browser=$(test_chromium)

start_fakes --wire current --gifts-need-session
session=$(control "$live_url/_fake/state" | sed -n 's/.*"sessionId":"\([^"]*\)".*/\1/p')
[[ $session == fake-session-* ]] || fail "the fake live site named no session: $session"
# How many handshakes of the fake's state carry a Cookie header.
cookie_handshakes() { { grep -o '"Cookie"' <<<"$1" || true; } | wc -l; }

start_display

room=24680
config=$scratch/home/.config/ovantra
for kind in webview cdp; do
  case $kind in
    webview) store=$config/site seed=webview flags=() ;;
    cdp) store=$config/site-chromium seed=cdp:$browser flags=(--signer "cdp:$browser") ;;
  esac
  in_program_env "$build/tests/fakes/seed-site-session" "$seed" "$store" "$live_url/_fake/session" \
    "$scratch/cert.pem" >"$scratch/seed-$kind.log" 2>&1 || { cat "$scratch/seed-$kind.log" >&2; fail "$kind: the store could not be signed in"; }
  pages_before=$(state_value pageRequests)
  handshakes_before=$(cookie_handshakes "$(control "$live_url/_fake/state")")

  rm -f "$workdir/a.mp3"  # the clip of the run before
  start_program --live-origin "${live_url%/}" --push-host "127.0.0.1:$live_port" --speech-url "$speech_url" \
    --ca-file "$scratch/cert.pem" "${flags[@]}"
  wait_for_window
  wait_for_form "$artifacts/signed-in-$kind-before.png"
  type_room_and_connect "$room" "$artifacts/signed-in-$kind-before.png"

  end=$((SECONDS + deadline_s))
  until [ "$(state_value pushClients)" = 1 ]; do
    alive
    [ $SECONDS -lt $end ] || fail "$kind: the window did not connect to room $room; state: $(control "$live_url/_fake/state" || true)"
    sleep 0.2
  done
  pages=$(($(state_value pageRequests) - pages_before))
  [ "$pages" = 1 ] || fail "$kind: $pages page loads for one attempt"
  state=$(control "$live_url/_fake/state")
  [ "$(cookie_handshakes "$state")" -gt "$handshakes_before" ] || fail "$kind: no new handshake with a Cookie"
  grep -q "sessionid=$session" <<<"$state" || fail "$kind: the push handshake did not carry the session cookie"
  grep -q '"refusals":\[\]' <<<"$state" || fail "$kind: the fake refused a signature: $state"

  # The connect notice is the first clip; the gift's reply is the one written after it.
  end=$((SECONDS + deadline_s))
  until [ -s "$workdir/a.mp3" ]; do
    alive
    [ $SECONDS -lt $end ] || fail "$kind: the connect notice was not written"
    sleep 0.2
  done
  notice_clip=$(stat -c '%.9Y %s' "$workdir/a.mp3")
  count=$(control -H 'Content-Type: application/json' \
    -d '{"method":"WebcastGiftMessage","nickName":"Ann","giftName":"小心心","comboCount":1}' "$live_url/_fake/push")
  [ "$count" = 1 ] || fail "$kind: the gift reached $count push clients"
  end=$((SECONDS + deadline_s))
  until grep -q '\[礼物\] Ann : 小心心 \* 1' "$scratch/ovantra.log" && [ "$(stat -c '%.9Y %s' "$workdir/a.mp3")" != "$notice_clip" ]; do
    alive
    [ $SECONDS -lt $end ] || fail "$kind: the gift was not answered with a clip"
    sleep 0.2
  done
  import -window root "$artifacts/signed-in-$kind-after.png"
  printf '%s: connected with one page load, the session cookie on the handshake, the gift answered with a clip\n' "$kind"

  kill -TERM "$app_pid"
  wait "$app_pid" 2>/dev/null || true
  end=$((SECONDS + deadline_s))
  until [ "$(state_value pushClients)" = 0 ]; do
    [ $SECONDS -lt $end ] || fail "$kind: the push connection outlived the program"
    sleep 0.2
  done

  # The secret: in the requests, and in no output or file of the program's own.
  ! grep -q "$session" "$scratch/ovantra.log" || fail "$kind: the session cookie is in the program's output"
  leaked=$(grep -rl --exclude-dir=site --exclude-dir=site-chromium "$session" "$scratch/work" "$config" \
    "$scratch/home/.cache/ovantra" 2>/dev/null || true)
  [ -z "$leaked" ] || fail "$kind: the session cookie is in $leaked"
  printf '%s: the session cookie is in no output and no file of the program'"'"'s\n' "$kind"
done
