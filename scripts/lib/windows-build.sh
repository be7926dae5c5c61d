# shellcheck shell=bash
# The Windows tree as scripts/windows-test and scripts/package-windows both make it: Wine, the
# libraries, one configure line, the build, and a Wine prefix of a script's own. Sourced, not run.
# With one configure line the two scripts give BUILD_DIR the same cache entries, so the second
# of them run on a tree rebuilds nothing.
#
# The sourcing script sets root (the checkout) and build_dir (absolute), and defines say.

# Runs "$@" as the step NAME, says how long it took and returns its status. The step runs in a
# subshell with errexit on, so that a failing command stops a step that is a function of the
# script's (as long as timed itself is not the test of an if, || or &&, which turns errexit off).
timed() {
  local name=$1 t0 rc
  shift
  t0=$(date +%s)
  set +e
  ( set -e; "$@" )
  rc=$?
  set -e
  say "$name: $(( $(date +%s) - t0 )) s (exit $rc)"
  return "$rc"
}

# Sets wine and wineserver: the 64-bit loader and its server (Debian's wine64), or fails.
windows_find_wine() {
  local w
  wine=
  for w in /usr/lib/wine/wine64 "$(command -v wine64 || true)"; do
    if [ -n "$w" ] && [ -x "$w" ]; then wine=$w; break; fi
  done
  wineserver=
  for w in /usr/lib/wine/wineserver64 /usr/lib/wine/wineserver "$(command -v wineserver || true)"; do
    if [ -n "$w" ] && [ -x "$w" ]; then wineserver=$w; break; fi
  done
  [ -n "$wine" ] && [ -n "$wineserver" ] || { say "error: no wine64 / wineserver (Debian: wine64)" >&2; return 1; }
}

# The libraries (scripts/windows-deps, which also installs the Debian packages of
# scripts/packages-windows.txt) and cmake's configure step. Sets windows_page to the page folder
# embedded, empty when it is the fallback page.
windows_configure() {
  timed deps "$root/scripts/windows-deps" "$build_dir"
  # The page the Linux build made (the Windows build has no npm); without it, the fallback page.
  local page=()
  windows_page=
  if [ -f "$root/frontend/dist/index.html" ]; then
    windows_page=$root/frontend/dist
    page=(-DOVANTRA_PREBUILT_PAGE="$windows_page")
  else
    say "no built page in frontend/dist (build the Linux tree first): the fallback page is embedded"
  fi
  timed configure cmake -S "$root" -B "$build_dir" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" \
    -DCMAKE_BUILD_TYPE="${OVANTRA_WINDOWS_BUILD_TYPE:-Release}" \
    -DOVANTRA_WINDOWS_DEPS="$build_dir/windows-deps/prefix" -DOVANTRA_GUI=OFF -DOVANTRA_FRONTEND=OFF -DOVANTRA_TESTS=ON \
    "${page[@]}"
}

# Builds the targets named, or all of them.
windows_build() {
  local targets=()
  [ $# -eq 0 ] || targets=(--target "$@")
  timed build cmake --build "$build_dir" -j"$(nproc)" "${targets[@]}"
}

# A fresh Wine prefix at $1, so that nothing of the user's ~/.wine is read or changed, with a
# wineserver of its own that an EXIT trap stops on every way out. $2 is the server's persistence:
# empty for as long as the script runs; a number of seconds lets `wineserver -w` return that long
# after the last Windows program ended. winemenubuilder is off: a shortcut or a file type would
# otherwise be mirrored into the desktop menus of the user's home.
windows_stop_server() {
  "$wineserver" -k 2>/dev/null || true
  "$wineserver" -w 2>/dev/null || true
}
windows_wine_prefix() {
  export WINEPREFIX=$1 WINEARCH=win64 WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
  export WINELOADER=$wine WINESERVER=$wineserver
  rm -rf "$WINEPREFIX" && mkdir -p "$WINEPREFIX"
  trap windows_stop_server EXIT
  timed wineserver "$wineserver" -p"${2:-}"
  # The prefix is made by the first program that runs; made here, its set-up is not counted
  # against the first step that follows.
  timed wine-prefix sh -c '"$0" cmd /c exit 0 >/dev/null 2>&1' "$wine" || true
}
