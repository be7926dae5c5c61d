#!/usr/bin/env bash
# The desktop program under Xvfb, at the two smallest sizes a streamer would give it, read the way
# assistive technology reads it (AT-SPI: each object's role, name and place on the screen):
#   - disconnected, at 800x600 and 640x480: the room id field and "连接房间" lie inside the window;
#   - connected (the room id typed and "连接房间" clicked with xdotool) with 10 comments in the
#     feed, at 640x480 and 800x600: the status line, "跳过", the feed's rows from the first to the
#     newest with their "屏蔽", and everything else lie inside the window, none beyond its edges;
#   - the window opens at 1000x700 on a first start, and after it is closed (WM_DELETE_WINDOW, as
#     a window manager's close button sends) at 900x650 at (40, 30), it opens there again; the
#     settings file keeps the page's keys beside the window's.
# Screenshots of the window: window-disconnected-<size>.png, window-live-<size>.png,
# window-reopened.png.
#
#   OVANTRA_BUILD_DIR=<build folder> [OVANTRA_E2E_ARTIFACTS=<folder>] live_view_test.sh
set -euo pipefail

build=${OVANTRA_BUILD_DIR:?OVANTRA_BUILD_DIR must name the build folder}
artifacts=${OVANTRA_E2E_ARTIFACTS:-$build/tests/e2e/window}
deadline_s=${OVANTRA_WINDOW_DEADLINE:-120}
here=$(cd "$(dirname "$0")" && pwd)
mkdir -p "$artifacts"

source "$here/session_bus.sh"

source "$here/x_session.sh"

need_programs "$build/ovantra" "$build/tests/fakes/fake-live" "$build/tests/fakes/fake-speech"
need_tools Xvfb xwininfo xdotool import openssl curl node
source "$here/page_reader.sh"

settings_file=$scratch/home/.config/ovantra/settings.json
room=13579

start_fakes

# The 2023 wire values need no signer: the test is about the window, not about signing.
program_args=(--wire legacy --live-origin "${live_url%/}" --push-host "127.0.0.1:$live_port" --speech-url "$speech_url"
  --ca-file "$scratch/cert.pem")

# ---- reading the window -------------------------------------------------------------------

# The window's place and size: "x y width height".
geometry() {
  xwininfo -id "$id" | awk '/Absolute upper-left X/ { x = $NF } /Absolute upper-left Y/ { y = $NF }
    /^ *Width:/ { w = $NF } /^ *Height:/ { h = $NF } END { print x, y, w, h }'
}

# Why the objects given on standard input do not all lie whole inside the window at $1 (an empty
# answer when they do); $2 names them.
outside() {
  awk -F'\t' -v g="$1" -v what="$2" '
    BEGIN { split(g, w, " ") }
    { seen++
      if ($5 <= 0 || $6 <= 0 || $3 < w[1] || $4 < w[2] || $3 + $5 > w[1] + w[3] || $4 + $6 > w[2] + w[4])
        printf "%s \"%s\" at %s,%s %sx%s is not inside the window at %s,%s %sx%s; ", what, $2, $3, $4, $5, $6, w[1], w[2], w[3], w[4] }
    END { if (!seen) printf "%s: not shown; ", what }'
}

# Waits until every check "role|name pattern|what" holds in one reading of the window (the page
# lays itself out again after a resize), and fails with the last reason after the deadline.
until_inside() {
  local end=$((SECONDS + 30)) reasons check role name what
  while :; do
    alive
    read_tree
    reasons=
    for check in "$@"; do
      IFS='|' read -r role name what <<<"$check"
      reasons+=$(objects "$role" "$name" | outside "$(geometry)" "$what")
    done
    [ -z "$reasons" ] && return 0
    [ $SECONDS -lt $end ] || fail "${reasons}see $scratch/tree.txt and the screenshots in $artifacts"
    sleep 1
  done
}

# Nothing of the page reaches beyond the window's right edge (the page would scroll sideways), nor,
# with $1 = whole, beyond its bottom edge (the page would scroll down).
assert_no_overflow() {
  local beyond
  beyond=$(awk -F'\t' -v g="$(geometry)" -v whole="${1:-}" '
    BEGIN { split(g, w, " ") }
    $5 > 0 && $6 > 0 && ($3 + $5 > w[1] + w[3] + 1 || (whole == "whole" && $4 + $6 > w[2] + w[4] + 1)) {
      printf "%s \"%s\" at %s,%s %sx%s; ", $1, $2, $3, $4, $5, $6 }' <<<"$tree")
  [ -z "$beyond" ] || fail "beyond the window's edge at $(geometry): $beyond(see $scratch/tree.txt)"
}

# Resizes the window as a window manager would, and waits for it to take the size.
resize() {
  xdotool windowsize "$id" "$1" "$2"
  local end=$((SECONDS + 30))
  until [ "$(geometry | awk '{ print $3 "x" $4 }')" = "$1x$2" ]; do
    [ $SECONDS -lt $end ] || fail "the window did not take $1x$2: $(geometry)"
    sleep 0.3
  done
}

shot() { import -window "$id" "$artifacts/$1"; }

open_window() {
  start_program "${program_args[@]}"
  wait_for_window
  id=$(awk '{ print $1 }' <<<"$window")
}

# ---- the test -----------------------------------------------------------------------------

OVANTRA_XVFB_SCREEN=1280x800 start_display
open_window
[ "$(geometry)" = "0 0 1000 700" ] || fail "a first start opens at 1000x700: $(geometry)"

# Disconnected: the settings lead, with the room id and "连接房间" in sight at both sizes.
disconnected_checks=('entry|房间id|the room id field' 'push button|^连接房间$|"连接房间"' 'status bar|房间状态|the status line')
for size in 800x600 640x480; do
  resize "${size%x*}" "${size#*x}"
  until_inside "${disconnected_checks[@]}"
  assert_no_overflow
  [ -z "$(objects 'page tab' '.')" ] || fail "a view to switch to without a room (see $scratch/tree.txt)"
  shot "window-disconnected-$size.png"
  printf 'disconnected at %s: the room id field and "连接房间" inside the window\n' "$size"
done

# As a person would: click into the room id field, type, click "连接房间".
click_on entry '房间id'
sleep 0.3
xdotool type --delay 60 "$room"
read_tree
click_on 'push button' '^连接房间$'
end=$((SECONDS + deadline_s))
until control "$live_url/_fake/state" 2>/dev/null | grep -q '"pushClients":1'; do
  alive
  [ $SECONDS -lt $end ] || fail "the window did not connect to room $room; state: $(control "$live_url/_fake/state" || true)"
  sleep 0.2
done
for i in $(seq 1 10); do
  count=$(control -H 'Content-Type: application/json' \
    -d "{\"method\":\"WebcastChatMessage\",\"nickName\":\"观众$i\",\"content\":\"第${i}条弹幕\"}" "$live_url/_fake/push")
  [ "$count" = 1 ] || fail "comment $i reached $count push clients"
done

# Connected, with 10 rows: what the streamer needs during the show, at both sizes, nothing beyond
# the window's edges.
live_checks=('status bar|房间状态|the status line' 'push button|^跳过$|"跳过"' 'push button|^清空队列$|"清空队列"'
  'push button|^断开$|"断开"' 'log|.*|the feed' 'push button|^屏蔽观众1$|the feed'"'"'s first row ("屏蔽")'
  'push button|^屏蔽观众10$|the feed'"'"'s newest row ("屏蔽")' 'push button|^屏蔽观众|every feed row ("屏蔽")')
for size in 640x480 800x600; do
  resize "${size%x*}" "${size#*x}"
  until_inside "${live_checks[@]}"
  rows=$(objects 'push button' '^屏蔽观众' | wc -l)
  [ "$rows" -eq 10 ] || fail "$rows rows in the feed at $size, not 10 (see $scratch/tree.txt)"
  objects 'status bar' '房间状态' | grep -q $'\t已连接$' || fail "the status line does not say 已连接: $(objects 'status bar' '房间状态')"
  [ -n "$(objects 'page tab' '^设置$')" ] || fail "no \"设置\" view to switch to during the show"
  [ -z "$(objects 'entry' '房间id')" ] || fail "the settings lead during the show at $size"
  assert_no_overflow whole
  shot "window-live-$size.png"
  printf 'live at %s: the status line, "跳过" and the 10 feed rows inside the window\n' "$size"
done

# The window is closed at another size and place, at once (before its move has settled), and
# comes back there; the page's settings stay in the file beside the window's.
resize 900 650
xdotool windowmove "$id" 40 30
end=$((SECONDS + 30))
until [ "$(geometry)" = "40 30 900 650" ]; do
  [ $SECONDS -lt $end ] || fail "the window did not move to 40,30: $(geometry)"
  sleep 0.3
done
closed_pid=$app_pid
"$py" "$here/window_probe.py" close "$id" || fail "could not ask the window to close"
end=$((SECONDS + 30))
while kill -0 "$closed_pid" 2>/dev/null; do
  [ $SECONDS -lt $end ] || fail "the program did not end when its window was closed"
  sleep 0.2
done
wait "$closed_pid" 2>/dev/null || true
kept=$(node -e '
  const s = JSON.parse(require("fs").readFileSync(process.argv[1], "utf8"))
  console.log([s.windowWidth, s.windowHeight, s.windowX, s.windowY, s.roomId].join(" "))' "$settings_file") ||
  fail "no settings file after the window closed"
[ "$kept" = "900 650 40 30 $room" ] || fail "the settings file keeps \"$kept\", not \"900 650 40 30 $room\": $(cat "$settings_file")"
mode=$(stat -c %a "$settings_file")
[ "$mode" = 600 ] || fail "the settings file has mode $mode, not 600"

open_window
[ "$(geometry)" = "40 30 900 650" ] || fail "the window reopens at $(geometry), not at 40,30 900x650"
until_inside 'entry|房间id|the room id field'
objects entry '房间id' | grep -q $'\t'"$room"'$' || fail "the room id is not shown again: $(objects entry '房间id')"
shot window-reopened.png
printf 'PASS: the live view fits 800x600 and 640x480, the settings lead without a room, and the window reopens as it was closed\n'
