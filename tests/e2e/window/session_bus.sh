# Sourced first, before anything is started, by a test that reads the window through AT-SPI: the
# accessibility bus hangs off a session bus, so the test runs again inside a session of its own.
if [ -z "${OVANTRA_TEST_SESSION_BUS:-}" ]; then
  command -v dbus-run-session >/dev/null || { printf 'FAIL: missing tool dbus-run-session\n' >&2; exit 1; }
  exec env OVANTRA_TEST_SESSION_BUS=1 dbus-run-session -- bash "$0" "$@"
fi
