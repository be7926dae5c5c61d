# Shared by the window tests (sourced, not run): a scratch folder, an Xvfb display of its own,
# the programs started in the background, and a cleanup that ends them all in reverse order.
#
# The sourcing script sets `build`, `artifacts` and `deadline_s` first.

fail() {
  printf 'FAIL: %s\n' "$*" >&2
  exit 1
}

# Each program named is there to be run.
need_programs() {
  local program
  for program in "$@"; do
    [ -x "$program" ] || fail "missing program $program: build the whole tree first"
  done
}

# Each tool named is on PATH.
need_tools() {
  local tool
  for tool in "$@"; do
    command -v "$tool" >/dev/null || fail "missing tool $tool (scripts/setup installs it)"
  done
}

scratch=$(mktemp -d "${TMPDIR:-/tmp}/ovantra-window.XXXXXX")
# The desktop program's working folder, where it writes a.mp3.
workdir=$scratch/work
started_pids=()
app_pid=

# Remembers a background program so that the cleanup ends it.
track() { started_pids+=("$1"); }

cleanup() {
  local status=$?
  local i pid
  for ((i = ${#started_pids[@]} - 1; i >= 0; i--)); do
    pid=${started_pids[i]}
    if kill -0 "$pid" 2>/dev/null; then
      kill -TERM "$pid" 2>/dev/null || true
      for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
      kill -KILL "$pid" 2>/dev/null || true
      wait "$pid" 2>/dev/null || true
    fi
  done
  if [ $status -ne 0 ] && [ -f "$scratch/ovantra.log" ]; then
    printf -- '--- ovantra output\n' >&2
    # Without the accessibility bridge's warnings, which the tests that read the window bring.
    grep -v -e 'impl_GetExtents: assertion' -e '^$' "$scratch/ovantra.log" | tail -n 60 >&2
  fi
  rm -rf "$scratch"
  exit $status
}
trap cleanup EXIT
trap 'exit 1' INT TERM

# Xvfb picks a free display itself and tells its number through -displayfd.
start_display() {
  exec 3>"$scratch/display"
  Xvfb -displayfd 3 -screen 0 "${OVANTRA_XVFB_SCREEN:-1024x768}x24" -br -nolisten tcp -noreset >"$scratch/xvfb.log" 2>&1 &
  track $!
  local xvfb_pid=$!
  exec 3>&-
  for _ in $(seq 200); do
    [ -s "$scratch/display" ] && break
    kill -0 "$xvfb_pid" 2>/dev/null || { cat "$scratch/xvfb.log" >&2; fail "Xvfb did not start"; }
    sleep 0.1
  done
  [ -s "$scratch/display" ] || fail "Xvfb did not report its display"
  export DISPLAY=":$(tr -d '[:space:]' <"$scratch/display")"
  printf 'Xvfb on %s\n' "$DISPLAY"
}

# Starts the desktop program with the given arguments. It writes a.mp3 into its working folder
# and WebKit keeps caches under HOME: both go into the scratch folder.
start_program() {
  mkdir -p "$scratch/work" "$scratch/home"
  (
    cd "$scratch/work"
    exec env "${program_env[@]}" "$build/ovantra" "$@"
  ) >"$scratch/ovantra.log" 2>&1 &
  app_pid=$!
  track "$app_pid"
}

# The program's home, data and cache folders, for start_program and for what prepares them.
program_env=(HOME="$scratch/home" XDG_CACHE_HOME="$scratch/home/.cache" XDG_DATA_HOME="$scratch/home/.local/share"
  XDG_CONFIG_HOME="$scratch/home/.config" XDG_RUNTIME_DIR="$scratch/home" LIBGL_ALWAYS_SOFTWARE=1)
in_program_env() {
  mkdir -p "$scratch/home"
  env "${program_env[@]}" "$@"
}

# As a person would: click the page's empty top margin, Tab into the room id field, type the room
# id $1, and click the primary button where the screenshot $2 (taken by wait_for_form) shows it.
type_room_and_connect() {
  local room=$1 shot=$2 wx wy bx by
  read -r wx wy < <(xwininfo -id "$(awk '{ print $1 }' <<<"$window")" | awk '/Absolute upper-left X/ { x = $NF } /Absolute upper-left Y/ { y = $NF } END { print x, y }')
  xdotool mousemove $((wx + 20)) $((wy + 8)) click 1
  sleep 0.3
  xdotool key Tab
  xdotool type --delay 80 "$room"
  # The page has other things in that blue (the volume slider): the button is the blob of a
  # button's size.
  read -r bx by < <(convert "$shot" -alpha off -fuzz 2% -fill black +opaque '#409eff' \
    -fill white -opaque '#409eff' -define connected-components:verbose=true \
    -define connected-components:area-threshold=50 -connected-components 8 null: |
    awk '/srgb\(255,255,255\)|gray\(255\)/ { split($2, g, /[x+]/)
           if (g[1] >= 60 && g[1] <= 200 && g[2] >= 24 && g[2] <= 48) { print g[3] + int(g[1] / 2), g[4] + int(g[2] / 2); exit } }') || true
  [ -n "${bx:-}" ] || fail "no primary button in $shot"
  xdotool mousemove "$bx" "$by" click 1
}

alive() { kill -0 "$app_pid" 2>/dev/null || fail "ovantra ended early"; }

# A window whose name (not just its class) is "Ovantra". Whole outputs are searched: grep -q
# would cut the pipe short.
window_line() { xwininfo -root -tree 2>/dev/null | grep -E '^ *0x[0-9a-f]+ "Ovantra":' || true; }

wait_for_window() {
  local end=$((SECONDS + deadline_s))
  until [ -n "$(window_line)" ]; do
    alive
    [ $SECONDS -lt $end ] || fail "no window titled \"Ovantra\" within ${deadline_s}s"
    sleep 0.5
  done
  window=$(window_line)
  printf 'window: %s\n' "$window"
}

# Share of the screenshot in one colour (a little fuzz for anti-aliasing), 0..1.
colour_share() {
  convert "$1" -alpha off -fuzz 2% -fill black +opaque "$2" -fill white -opaque "$2" \
    -colorspace gray -format '%[fx:mean]' info:
}

# The page loads after the window appears: takes screenshots into $1 until Element Plus's primary
# button (#409eff) shows, and leaves its share of the screen in `share`.
wait_for_form() {
  local shot=$1 end=$((SECONDS + deadline_s))
  share=0
  while :; do
    alive
    import -window root "$shot"
    share=$(colour_share "$shot" '#409eff')
    if awk -v s="$share" 'BEGIN { exit !(s > 0.0008) }'; then break; fi
    [ $SECONDS -lt $end ] || fail "the page did not render the form within ${deadline_s}s (blue share $share); see $shot"
    sleep 1
  done
}

# The two fakes on loopback, sharing one test certificate that ovantra trusts through --ca-file;
# arguments go to fake-live. Sets live_url, speech_url and live_port; control() talks to the fake.
start_fakes() {
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout "$scratch/key.pem" \
    -out "$scratch/cert.pem" -days 2 -subj '/CN=Ovantra window-test loopback' \
    -addext 'subjectAltName=IP:127.0.0.1,DNS:localhost' >/dev/null 2>&1 || fail "openssl could not make the certificate"
  "$build/tests/fakes/fake-live" "$@" --cert "$scratch/cert.pem" --key "$scratch/key.pem" >"$scratch/live.out" 2>"$scratch/live.err" &
  track $!
  # speech_mode: how the fake speech service behaves (see fake-speech --mode); normal unless set.
  "$build/tests/fakes/fake-speech" --mode "${speech_mode:-normal}" --cert "$scratch/cert.pem" --key "$scratch/key.pem" \
    >"$scratch/speech.out" 2>"$scratch/speech.err" &
  track $!
  live_url=$(fake_url "$scratch/live.out")
  speech_url=$(fake_url "$scratch/speech.out")
  live_port=${live_url##*:}
  live_port=${live_port%/}
}

fake_url() {
  for _ in $(seq 100); do
    local url
    url=$(awk '$1 == "url" { print $2; exit }' "$1")
    [ -n "$url" ] && { printf '%s\n' "$url"; return; }
    sleep 0.1
  done
  fail "$1: no address from the fake"
}

control() { curl -sS --fail --cacert "$scratch/cert.pem" "$@"; }

# A number or word of the fake live site's state by its key ("pushClients").
state_value() { control "$live_url/_fake/state" | sed -n "s/.*\"$1\":\([0-9a-z]*\).*/\1/p"; }

# The Chromium the tests drive. It will not start as root with its sandbox; only a test run as root
# gets the flag, through a wrapper of its own (the program's defaults never pass it).
test_chromium() {
  local browser
  browser=$(command -v chromium) || fail "missing tool chromium (scripts/setup installs it)"
  if [ "$(id -u)" = 0 ]; then
    printf '#!/bin/sh\nexec %q --no-sandbox "$@"\n' "$browser" >"$scratch/chromium-without-sandbox"
    chmod 700 "$scratch/chromium-without-sandbox"
    browser=$scratch/chromium-without-sandbox
  fi
  printf '%s\n' "$browser"
}
