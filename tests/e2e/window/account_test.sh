#!/usr/bin/env bash
# Signing in to the live site and out again, in the desktop program under Xvfb, as a person would,
# once with each browser session (the hidden web view, and a Chromium over its DevTools pipe).
# The fake live site pushes gifts only to a push connection that carries its session cookie.
#   - The page says "未登录" with the hint under the gift template; "登录抖音" opens a window of
#     that title on the fake's QR sign-in page; the fake's scan signs it in, the window closes by
#     itself, and the page says "已登录：<the fake's account name>".
#   - Connected, a gift pushed by the fake is heard on the null sink.
#   - "退出登录": the page says "未登录" with the hint again, no file under the session's store
#     holds the session cookie's value, and after a new connect a gift is no longer delivered
#     (a comment pushed with it still is).
#   - Signed in again, a session the site then ends shows as "未登录" after the next connect.
#   - The cookie's value is in no output of the program's.
# Screenshots: account-<kind>-signed-in.png, account-<kind>-signed-out.png.
#
#   OVANTRA_BUILD_DIR=<build folder> [OVANTRA_E2E_ARTIFACTS=<folder>] [OVANTRA_KINDS="webview cdp"] account_test.sh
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
need_tools Xvfb xwininfo xdotool import pulseaudio pactl parec openssl curl node chromium

browser=$(test_chromium)

account=测试观众
hint=未登录时部分直播间不推送礼物消息
room=24680
config=$scratch/home/.config/ovantra

start_null_sink
start_fakes --wire current --gifts-need-session --account-name "$account"
start_display
start_recording

signed_out_shown() { page_says 未登录 && page_says "$hint" && [ -n "$(objects 'push button' '^登录抖音$')" ]; }
signed_in_shown() { page_says "已登录：$account" && ! page_says "$hint" && [ -n "$(objects 'push button' '^退出登录$')" ]; }

sign_in_window() { xwininfo -root -tree 2>/dev/null | grep -F '"登录抖音"' || true; }

# The room id typed into its field and "连接房间" clicked; waits until the fake holds one push client.
connect_room() {
  type_room_and_click_connect "$room"
  local end=$((SECONDS + deadline_s))
  until [ "$(state_value pushClients)" = 1 ]; do
    alive
    [ $SECONDS -lt $end ] || fail "$kind: the window did not connect; state: $(control "$live_url/_fake/state" || true)"
    sleep 0.2
  done
}

disconnect_room() {
  click_when_shown 'push button' '^断开$'
  local end=$((SECONDS + deadline_s))
  until [ "$(state_value pushClients)" = 0 ]; do
    alive
    [ $SECONDS -lt $end ] || fail "$kind: the window did not disconnect"
    sleep 0.2
  done
}

# "登录抖音" clicked; the window of that title opens on the fake's sign-in page, the fake's scan
# signs it in, the window closes by itself and the page says who is signed in.
sign_in_through_window() {
  local end
  click_when_shown 'push button' '^登录抖音$'
  end=$((SECONDS + deadline_s))
  until [ -n "$(sign_in_window)" ] && [ "$(state_value signInsWaiting)" -ge 1 ]; do
    alive
    [ $SECONDS -lt $end ] || fail "$kind: no window \"登录抖音\" waiting on the sign-in page ($(sign_in_window))"
    sleep 0.3
  done
  printf '%s: the sign-in window is open: %s\n' "$kind" "$(sign_in_window | head -n 1)"
  control -X POST "$live_url/_fake/scan" >/dev/null
  end=$((SECONDS + deadline_s))
  until [ -z "$(sign_in_window)" ]; do
    alive
    [ $SECONDS -lt $end ] || fail "$kind: the sign-in window stayed open after the scan"
    sleep 0.3
  done
  until_page "the page does not say 已登录：$account" signed_in_shown
}

push() { control -H 'Content-Type: application/json' -d "$1" "$live_url/_fake/push" >/dev/null; }

for kind in ${OVANTRA_KINDS:-webview cdp}; do
  case $kind in
    webview) store=$config/site flags=() ;;
    cdp) store=$config/site-chromium flags=(--signer "cdp:$browser") ;;
  esac
  start_program --live-origin "${live_url%/}" --push-host "127.0.0.1:$live_port" --speech-url "$speech_url" \
    --ca-file "$scratch/cert.pem" --login-url "${live_url%/}/login" "${flags[@]}"
  wait_for_window
  until_page "the page does not say 未登录 with the hint and \"登录抖音\"" signed_out_shown

  # ---- signing in, as a person does with the phone app ----------------------------------------
  sign_in_through_window
  import -window root "$artifacts/account-$kind-signed-in.png"
  session=$(control "$live_url/_fake/state" | sed -n 's/.*"sessionId":"\([^"]*\)".*/\1/p')
  [[ $session == fake-session-* ]] || fail "the fake live site named no session: $session"
  printf '%s: signed in as %s\n' "$kind" "$account"

  # ---- signed in: the gift is heard ----------------------------------------------------------
  connect_room
  state=$(control "$live_url/_fake/state")
  grep -q "sessionid=$session" <<<"$state" || fail "$kind: the push handshake did not carry the session cookie"
  until_quiet  # the connect notice
  pushed_at=$(since_start)
  push '{"method":"WebcastGiftMessage","nickName":"Ann","giftName":"小心心","comboCount":1}'
  heard=$(heard_after "$pushed_at") || fail "$kind: the gift pushed at ${pushed_at}s was not heard"
  grep -q '\[礼物\] Ann : 小心心 \* 1' "$scratch/ovantra.log" || fail "$kind: the gift is not in the program's output"
  printf '%s: the gift pushed at %ss was heard from %ss\n' "$kind" "$pushed_at" "$heard"
  until_quiet
  disconnect_room

  # ---- signing out ---------------------------------------------------------------------------
  until_page "no \"退出登录\" after the disconnect" signed_in_shown
  click_when_shown 'push button' '^退出登录$'
  until_page "the page does not say 未登录 with the hint after signing out" signed_out_shown
  import -window root "$artifacts/account-$kind-signed-out.png"
  # The old store goes once the browser lets go of it.
  end=$((SECONDS + 30))
  while leaked=$(grep -rlF -- "$session" "$store" 2>/dev/null); [ -n "$leaked" ]; do
    [ $SECONDS -lt $end ] || fail "$kind: the session cookie is still on disk after signing out: $leaked"
    sleep 0.5
  done
  printf '%s: signed out, and no file under the store holds the session cookie\n' "$kind"

  connect_room
  state=$(control "$live_url/_fake/state")
  # Earlier handshakes carried it; the newest must not.
  last_handshake=$(grep -o '"target":"[^"]*"[^}]*}' <<<"$state" | tail -n 1)
  ! grep -q "sessionid=" <<<"$last_handshake" || fail "$kind: the handshake after signing out carried a session cookie"
  until_quiet
  push '{"method":"WebcastGiftMessage","nickName":"Bob","giftName":"玫瑰","comboCount":1}'
  push '{"method":"WebcastChatMessage","nickName":"Bob","content":"还在吗"}'
  end=$((SECONDS + deadline_s))
  until grep -q '\[弹幕\] Bob : 还在吗' "$scratch/ovantra.log"; do
    alive
    [ $SECONDS -lt $end ] || fail "$kind: the comment after signing out did not arrive"
    sleep 0.3
  done
  ! grep -q '\[礼物\] Bob' "$scratch/ovantra.log" || fail "$kind: a gift was delivered to a signed-out viewer"
  printf '%s: signed out, a gift is no longer delivered (the comment with it is)\n' "$kind"

  # ---- a session the site ended counts as signed out ------------------------------------------
  disconnect_room
  until_page "no \"登录抖音\" after the disconnect" signed_out_shown
  sign_in_through_window
  control -X POST "$live_url/_fake/expire" >/dev/null
  connect_room  # the room's page tells the browser that its session is over
  disconnect_room  # the settings, with the account's row, lead again
  until_page "the page still says 已登录 after the site ended the session" signed_out_shown
  printf '%s: a session the site ended shows as signed out\n' "$kind"

  kill -TERM "$app_pid"
  wait "$app_pid" 2>/dev/null || true
  end=$((SECONDS + deadline_s))
  until [ "$(state_value pushClients)" = 0 ]; do
    [ $SECONDS -lt $end ] || fail "$kind: the push connection outlived the program"
    sleep 0.2
  done
  ! grep -qF -- "$session" "$scratch/ovantra.log" || fail "$kind: the session cookie is in the program's output"
  # The browser's store keeps the second sign-in as a browser does; nothing else may.
  leaked=$(grep -rlF --exclude-dir=site --exclude-dir=site-chromium -- "$session" "$scratch/work" "$config" \
    "$scratch/home/.cache/ovantra" 2>/dev/null || true)
  [ -z "$leaked" ] || fail "$kind: the session cookie is in $leaked"
done
printf 'PASS: signed in through the site'"'"'s window, heard the gift, signed out and left no trace, with both sessions\n'
