#!/usr/bin/env bash
# The desktop program under Xvfb: its window "Ovantra" must come up and show the control page
# (not a blank or error page). Checks the rendered form by the colour of Element Plus's primary
# button (#409eff) in a screenshot of the screen, and that the GStreamer elements the web view
# needs for the WebM/Opus speech audio are installed.
#
#   OVANTRA_BUILD_DIR=<build folder> [OVANTRA_E2E_ARTIFACTS=<folder>] window_test.sh
set -euo pipefail

build=${OVANTRA_BUILD_DIR:?OVANTRA_BUILD_DIR must name the build folder}
artifacts=${OVANTRA_E2E_ARTIFACTS:-$build/tests/e2e/window}
program=$build/ovantra
deadline_s=${OVANTRA_WINDOW_DEADLINE:-120}
mkdir -p "$artifacts"

fail() {
  printf 'FAIL: %s\n' "$*" >&2
  exit 1
}

[ -x "$program" ] || fail "missing program $program: build the whole tree first"
for tool in Xvfb xwininfo import convert; do
  command -v "$tool" >/dev/null || fail "missing tool $tool (scripts/setup installs it)"
done

# WebKit plays the speech audio through GStreamer: WebM container, Opus sound, a playbin, an
# audio sink. Find the plugin folder next to the GStreamer library the program will load.
gst_lib=$(ldconfig -p | awk '/libgstreamer-1\.0\.so\.0 / && !found {print $NF; found = 1}')
[ -n "$gst_lib" ] || fail "GStreamer library not found"
plugins=$(dirname "$gst_lib")/gstreamer-1.0
for plugin in matroska opus playback typefindfunctions audioconvert audioresample autodetect; do
  [ -f "$plugins/libgst$plugin.so" ] || fail "GStreamer plugin $plugin missing in $plugins (WebM/Opus playback)"
done

scratch=$(mktemp -d "${TMPDIR:-/tmp}/ovantra-window.XXXXXX")
xvfb_pid=
app_pid=
cleanup() {
  local status=$?
  for pid in $app_pid $xvfb_pid; do
    if kill -0 "$pid" 2>/dev/null; then
      kill -TERM "$pid" 2>/dev/null || true
      for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
      kill -KILL "$pid" 2>/dev/null || true
      wait "$pid" 2>/dev/null || true
    fi
  done
  if [ $status -ne 0 ] && [ -f "$scratch/ovantra.log" ]; then
    printf -- '--- ovantra output\n' >&2
    tail -n 60 "$scratch/ovantra.log" >&2
  fi
  rm -rf "$scratch"
  exit $status
}
trap cleanup EXIT
trap 'exit 1' INT TERM

# Xvfb picks a free display itself and tells its number through -displayfd.
exec 3>"$scratch/display"
Xvfb -displayfd 3 -screen 0 1024x768x24 -br -nolisten tcp -noreset >"$scratch/xvfb.log" 2>&1 &
xvfb_pid=$!
exec 3>&-
for _ in $(seq 200); do
  [ -s "$scratch/display" ] && break
  kill -0 "$xvfb_pid" 2>/dev/null || { cat "$scratch/xvfb.log" >&2; fail "Xvfb did not start"; }
  sleep 0.1
done
[ -s "$scratch/display" ] || fail "Xvfb did not report its display"
export DISPLAY=":$(tr -d '[:space:]' <"$scratch/display")"
printf 'Xvfb on %s\n' "$DISPLAY"

# The program writes a.mp3 into its working folder and WebKit keeps caches under HOME: both go
# into the scratch folder. No session bus, no sound server: the window must come up anyway.
mkdir -p "$scratch/work" "$scratch/home"
(
  cd "$scratch/work"
  exec env HOME="$scratch/home" XDG_CACHE_HOME="$scratch/home/.cache" XDG_DATA_HOME="$scratch/home/.local/share" \
    XDG_CONFIG_HOME="$scratch/home/.config" XDG_RUNTIME_DIR="$scratch/home" LIBGL_ALWAYS_SOFTWARE=1 \
    "$program"
) >"$scratch/ovantra.log" 2>&1 &
app_pid=$!

alive() { kill -0 "$app_pid" 2>/dev/null || fail "ovantra ended early"; }

end=$((SECONDS + deadline_s))
# A window whose name (not just its class) is "Ovantra". Whole outputs are searched: grep -q
# would cut the pipe short.
window_line() { xwininfo -root -tree 2>/dev/null | grep -E '^ *0x[0-9a-f]+ "Ovantra":' || true; }
until [ -n "$(window_line)" ]; do
  alive
  [ $SECONDS -lt $end ] || fail "no window titled \"Ovantra\" within ${deadline_s}s"
  sleep 0.5
done
window=$(window_line)
printf 'window: %s\n' "$window"
# The window is opened 800 by 600.
grep -qE ' 800x600\+' <<<"$window" || fail "the window is not 800x600: $window"

# The page loads after the window appears: take screenshots until the primary button shows.
shot=$artifacts/window.png
share=0
while :; do
  alive
  import -window root "$shot"
  # Share of the screen in the primary button's blue (a little fuzz for anti-aliasing).
  share=$(convert "$shot" -alpha off -fuzz 2% -fill black +opaque '#409eff' -fill white -opaque '#409eff' \
    -colorspace gray -format '%[fx:mean]' info:)
  if awk -v s="$share" 'BEGIN { exit !(s > 0.0008) }'; then break; fi
  [ $SECONDS -lt $end ] || fail "the page did not render the form within ${deadline_s}s (blue share $share); see $shot"
  sleep 1
done

# A normal page: the button is small next to a mostly white page (an error page or a page all
# in blue would not pass either bound).
awk -v s="$share" 'BEGIN { exit !(s < 0.05) }' || fail "unexpected amount of primary blue ($share); see $shot"
white=$(convert "$shot" -alpha off -fuzz 2% -fill black +opaque white -fill white -opaque white \
  -colorspace gray -format '%[fx:mean]' info:)
printf 'screenshot %s: primary blue %s, white %s\n' "$shot" "$share" "$white"
awk -v w="$white" 'BEGIN { exit !(w > 0.3) }' || fail "the window is not showing the white page ($white); see $shot"
printf 'PASS: the window shows the control page\n'
