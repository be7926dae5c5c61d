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
deadline_s=${OVANTRA_WINDOW_DEADLINE:-120}
mkdir -p "$artifacts"

source "$(dirname "$0")/x_session.sh"

[ -x "$build/ovantra" ] || fail "missing program $build/ovantra: build the whole tree first"
need_tools Xvfb xwininfo import convert

# WebKit plays the speech audio through GStreamer: WebM container, Opus sound, a playbin, an
# audio sink. Find the plugin folder next to the GStreamer library the program will load.
gst_lib=$(ldconfig -p | awk '/libgstreamer-1\.0\.so\.0 / && !found {print $NF; found = 1}')
[ -n "$gst_lib" ] || fail "GStreamer library not found"
plugins=$(dirname "$gst_lib")/gstreamer-1.0
for plugin in matroska opus playback typefindfunctions audioconvert audioresample autodetect; do
  [ -f "$plugins/libgst$plugin.so" ] || fail "GStreamer plugin $plugin missing in $plugins (WebM/Opus playback)"
done

# Big enough for the window at 1280 by 800 as well.
OVANTRA_XVFB_SCREEN=1280x800 start_display
# No session bus, no sound server: the window must come up anyway.
start_program
wait_for_window
# A first start opens the window 1000 by 700, which the screen holds.
grep -qE ' 1000x700\+' <<<"$window" || fail "the window is not 1000x700: $window"
shot=$artifacts/window-1000x700.png
wait_for_form "$shot"

# A normal page: the button is small next to a mostly white page (an error page or a page all
# in blue would not pass either bound).
awk -v s="$share" 'BEGIN { exit !(s < 0.05) }' || fail "unexpected amount of primary blue ($share); see $shot"
white=$(colour_share "$shot" white)
printf 'screenshot %s: primary blue %s, white %s\n' "$shot" "$share" "$white"
awk -v w="$white" 'BEGIN { exit !(w > 0.3) }' || fail "the window is not showing the white page ($white); see $shot"

# The window resizes, and the page still shows its form at 1280 by 800 (the feed then sits beside
# the form). Without a window manager, the program's own window is resized directly.
command -v xdotool >/dev/null || fail "missing tool xdotool (scripts/setup installs it)"
id=$(awk '{print $1}' <<<"$window")
xdotool windowsize "$id" 1280 800
end=$((SECONDS + 30))
until xwininfo -id "$id" | grep -q 'geometry 1280x800'; do
  [ $SECONDS -lt $end ] || fail "the window did not take 1280x800: $(xwininfo -id "$id" | grep geometry)"
  sleep 0.5
done
sleep 2
wide=$artifacts/window-1280x800.png
import -window root "$wide"
wide_share=$(colour_share "$wide" '#409eff')
awk -v s="$wide_share" 'BEGIN { exit !(s > 0.0005) }' || fail "no form at 1280x800 (blue share $wide_share); see $wide"
wide_white=$(colour_share "$wide" white)
printf 'screenshot %s: primary blue %s, white %s\n' "$wide" "$wide_share" "$wide_white"
awk -v w="$wide_white" 'BEGIN { exit !(w > 0.5) }' || fail "the resized window is not showing the page ($wide_white); see $wide"
printf 'PASS: the window shows the control page at 1000x700 and at 1280x800\n'
