# Shared by the window tests that read the page the way assistive technology reads it (sourced
# after x_session.sh; needs `here` and `scratch`): each object's role, name and place on the
# screen, through window_probe.py inside the test's own D-Bus session.

# The system's python3, which has the GObject bindings (a python3 earlier on PATH may not).
py=/usr/bin/python3
[ -x "$py" ] || py=$(command -v python3 || true)
[ -n "$py" ] && "$py" -c 'import gi; gi.require_version("Atspi", "2.0"); from gi.repository import Atspi' 2>/dev/null ||
  fail "missing python3-gi and gir1.2-atspi-2.0 (the AT-SPI bindings that read the window)"

# Reads the window's objects into `tree` (also kept in $scratch/tree.txt for a failure's report).
read_tree() {
  tree=$("$py" "$here/window_probe.py" dump 2>"$scratch/probe.err" || true)
  printf '%s\n' "$tree" >"$scratch/tree.txt"
}

# The objects of `tree` with role $1 whose name matches the pattern $2.
objects() { awk -F'\t' -v role="$1" -v name="$2" '$1 == role && $2 ~ name' <<<"$tree"; }

# Clicks the middle of the first object of role $1 whose name matches $2.
click_on() {
  local line
  line=$(objects "$1" "$2" | head -n 1)
  [ -n "$line" ] || fail "nothing to click: $1 \"$2\" (see $scratch/tree.txt)"
  xdotool mousemove "$(awk -F'\t' '{ print int($3 + $5 / 2) }' <<<"$line")" \
    "$(awk -F'\t' '{ print int($4 + $6 / 2) }' <<<"$line")" click 1
}

# Reads the window until an object of role $1 whose name matches $2 shows (the accessibility tree
# is read while the page may be laying itself out), then clicks it.
click_when_shown() {
  local end=$((SECONDS + ${deadline_s:-60}))
  until read_tree; [ -n "$(objects "$1" "$2")" ]; do
    [ $SECONDS -lt $end ] || fail "nothing to click: $1 \"$2\" (see $scratch/tree.txt)"
    sleep 0.3
  done
  click_on "$1" "$2"
}

# Whether the page's text holds $1 anywhere (a label's name or its text).
page_says() { grep -qF -- "$1" <<<"$tree"; }

# Reads the window until the check "$@" holds; fails with $what after the deadline (the test's
# `kind`, when it has one, leads the message).
until_page() {
  local what=$1 end=$((SECONDS + deadline_s))
  shift
  until read_tree; "$@"; do
    alive
    [ $SECONDS -lt $end ] || fail "${kind:+$kind: }$what (see $scratch/tree.txt)"
    sleep 0.3
  done
}

connect_shown() { [ -n "$(objects 'push button' '^连接房间$')" ] && [ -n "$(objects entry '房间id')" ]; }

# As a person would: the room id $1 typed into its field, and "连接房间" clicked.
type_room_and_click_connect() {
  until_page "no room id field and \"连接房间\"" connect_shown
  click_on entry '房间id'
  xdotool key ctrl+a
  xdotool type --delay 60 "$1"
  click_when_shown 'push button' '^连接房间$'
}
