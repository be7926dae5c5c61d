#!/usr/bin/env bash
# A room page that asks for a verification only a person can pass, in the desktop program under
# Xvfb, once with each browser session (the hidden web view, and a Chromium over its DevTools
# pipe). The session is signed in (as a person's sign-in leaves it) before the program starts.
# With the fake live site asking every room page for a verification, "连接房间" opens a window
# titled "请完成验证" on that page, and the status line says why the attempt waits; then:
#   - the person closes the window: the attempt fails at once with "验证未完成";
#   - "断开" ends the wait at once, and the window goes;
#   - nobody is there: the attempt fails with "验证未完成" once the wait (shortened here to a few
#     seconds with --verification-wait) is over;
#   - the fake's verify completes it: the page becomes the room page, and the room connects;
#   - a reconnect that meets a verification again opens no second window.
# After each, the session cookie's value is in no output and no file of the program's own.
#
#   OVANTRA_BUILD_DIR=<build folder> [OVANTRA_E2E_ARTIFACTS=<folder>] [OVANTRA_KINDS="webview cdp"] verification_test.sh
set -euo pipefail

build=${OVANTRA_BUILD_DIR:?OVANTRA_BUILD_DIR must name the build folder}
artifacts=${OVANTRA_E2E_ARTIFACTS:-$build/tests/e2e/window}
deadline_s=${OVANTRA_WINDOW_DEADLINE:-120}
here=$(cd "$(dirname "$0")" && pwd)
mkdir -p "$artifacts"

source "$here/session_bus.sh"

source "$here/x_session.sh"
source "$here/page_reader.sh"

need_programs "$build/ovantra" "$build/tests/fakes/fake-live" "$build/tests/fakes/fake-speech" \
  "$build/tests/fakes/seed-site-session"
need_tools Xvfb xwininfo xdotool import openssl curl chromium

browser=$(test_chromium)

room=24680
wait_s=4
config=$scratch/home/.config/ovantra
unfinished=验证未完成
waiting=需要在弹出的窗口中完成验证

start_fakes --wire current --verify-first
session=$(control "$live_url/_fake/state" | sed -n 's/.*"sessionId":"\([^"]*\)".*/\1/p')
[[ $session == fake-session-* ]] || fail "the fake live site named no session: $session"
start_display

status_says() { objects 'status bar' '房间状态' | grep -qF -- "$1"; }

# The windows titled "请完成验证" that are shown (a browser may keep a closed one's X window a
# moment longer, unmapped).
verification_windows() {
  local line
  while IFS= read -r line; do
    xwininfo -id "$(awk '{ print $1 }' <<<"$line")" 2>/dev/null | grep -q 'Map State: IsViewable' && printf '%s\n' "$line"
  done < <(xwininfo -root -tree 2>/dev/null | grep -F '"请完成验证"' || true)
}
wait_for_verification_window() {
  local end=$((SECONDS + deadline_s))
  until [ -n "$(verification_windows)" ]; do
    alive
    [ $SECONDS -lt $end ] || fail "$kind: no window \"请完成验证\" ($1)"
    sleep 0.3
  done
  until_page "the status line does not say $waiting" status_says "$waiting"
}
wait_for_no_verification_window() {
  local end=$((SECONDS + ${2:-10}))
  until [ -z "$(verification_windows)" ]; do
    [ $SECONDS -lt $end ] || fail "$kind: the window \"请完成验证\" stayed ($1)"
    sleep 0.2
  done
}

connect_clicked() { type_room_and_click_connect "$room"; }

no_secret_left() {
  ! grep -qF -- "$session" "$scratch/ovantra.log" || fail "$kind: the session cookie is in the program's output ($1)"
  local leaked
  leaked=$(grep -rlF --exclude-dir=site --exclude-dir=site-chromium -- "$session" "$scratch/work" "$config" \
    "$scratch/home/.cache/ovantra" 2>/dev/null || true)
  [ -z "$leaked" ] || fail "$kind: the session cookie is in $leaked ($1)"
}

for kind in ${OVANTRA_KINDS:-webview cdp}; do
  case $kind in
    webview) store=$config/site seed=webview flags=() ;;
    cdp) store=$config/site-chromium seed=cdp:$browser flags=(--signer "cdp:$browser") ;;
  esac
  control -X POST "$live_url/_fake/verify" >/dev/null  # the seed's own visit needs no verification
  in_program_env "$build/tests/fakes/seed-site-session" "$seed" "$store" "$live_url/_fake/session" \
    "$scratch/cert.pem" >"$scratch/seed-$kind.log" 2>&1 || { cat "$scratch/seed-$kind.log" >&2; fail "$kind: the store could not be signed in"; }
  control -X POST "$live_url/_fake/require-verification" >/dev/null

  start_program --live-origin "${live_url%/}" --push-host "127.0.0.1:$live_port" --speech-url "$speech_url" \
    --ca-file "$scratch/cert.pem" --verification-wait "$wait_s" "${flags[@]}"
  wait_for_window

  # ---- the person closes the window ---------------------------------------------------------
  connect_clicked
  wait_for_verification_window "after 连接房间"
  import -window root "$artifacts/verification-$kind-window.png"
  "$py" "$here/window_probe.py" close "$(verification_windows | awk '{ print $1; exit }')" || fail "could not close the window"
  closed_at=$SECONDS
  until_page "the status line does not say $unfinished after the window closed" status_says "$unfinished"
  [ $((SECONDS - closed_at)) -lt "$wait_s" ] || fail "$kind: closing the window did not fail the attempt at once"
  wait_for_no_verification_window "after closing it"
  no_secret_left "after the window was closed"
  printf '%s: closing the window failed the attempt at once with %s\n' "$kind" "$unfinished"

  # ---- Disconnect ends the wait -------------------------------------------------------------
  connect_clicked
  wait_for_verification_window "after the second 连接房间"
  # The verification window may lie over the program's: the person brings the program's to the front.
  xdotool windowraise "$(awk '{ print $1 }' <<<"$window")"
  click_when_shown 'push button' '^断开$'
  disconnected_at=$(date +%s.%N)
  wait_for_no_verification_window "after 断开" 2
  printf "%s: the window went %.1fs after 断开\n" "$kind" "$(awk -v a="$disconnected_at" -v b="$(date +%s.%N)" "BEGIN { print b - a }")"
  until_page "the status line still waits after 断开" eval '! status_says "$waiting"'
  no_secret_left "after 断开"
  printf '%s: 断开 closed the window and ended the wait\n' "$kind"

  # ---- nobody there -------------------------------------------------------------------------
  connect_clicked
  wait_for_verification_window "after the third 连接房间"
  opened_at=$SECONDS
  until_page "the status line does not say $unfinished after the wait" status_says "$unfinished"
  [ $((SECONDS - opened_at)) -ge $((wait_s - 1)) ] || fail "$kind: the attempt failed before the wait was over"
  wait_for_no_verification_window "after the wait"
  no_secret_left "after the wait ran out"
  printf '%s: with nobody there the attempt failed with %s after the wait\n' "$kind" "$unfinished"

  # ---- passed, then a reconnect meets it again ----------------------------------------------
  connect_clicked
  wait_for_verification_window "after the fourth 连接房间"
  control -X POST "$live_url/_fake/verify" >/dev/null
  end=$((SECONDS + deadline_s))
  until [ "$(state_value pushClients)" = 1 ]; do
    alive
    [ $SECONDS -lt $end ] || fail "$kind: the room did not connect after the verification; state: $(control "$live_url/_fake/state" || true)"
    sleep 0.2
  done
  wait_for_no_verification_window "once the room connected"
  until_page "the status line does not say 已连接" status_says 已连接
  printf '%s: verified in the window, the room connected\n' "$kind"

  control -X POST "$live_url/_fake/require-verification" >/dev/null
  control -H 'Content-Type: application/json' -d '{"mode":"tcp"}' "$live_url/_fake/close" >/dev/null
  until_page "no reconnect after the drop" status_says 重连中
  # The reconnects meet the verification: they fail with the page's reason and open no window.
  end=$((SECONDS + 8))
  while [ $SECONDS -lt $end ]; do
    alive
    [ -z "$(verification_windows)" ] || fail "$kind: a reconnect opened a second verification window"
    sleep 0.3
  done
  grep -q '需要验证' "$scratch/ovantra.log" || fail "$kind: the reconnect did not meet the verification"
  no_secret_left "after the reconnects"
  printf '%s: the reconnects opened no second window\n' "$kind"

  click_when_shown 'push button' '^断开$'
  kill -TERM "$app_pid"
  wait "$app_pid" 2>/dev/null || true
done
printf 'PASS: the verification window, its close, its wait, its Disconnect and its pass, with both sessions\n'
