#!/usr/bin/env bash
# Makes the Debian package from a finished build (cpack into a folder of its own, so nothing is
# built twice) and checks what it holds: exactly the two programs, the desktop entry and the two
# icons; a valid desktop entry; the version of the project; and Depends that name every shared
# library the programs link and what they load at run time.
#
# usage: package_test.sh <build folder> <output folder>
set -euo pipefail
build=$(realpath "$1")
out=$2

fail() {
  printf 'FAIL: %s\n' "$*" >&2
  exit 1
}
for tool in cpack dpkg-deb dpkg-shlibdeps desktop-file-validate; do
  command -v "$tool" >/dev/null || fail "$tool is missing (scripts/setup installs it)"
done

rm -rf "$out"
mkdir -p "$out"
out=$(realpath "$out")
printf 'cpack in %s\n' "$out"
(cd "$build" && cpack -G DEB -B "$out") >"$out/cpack.log" 2>&1 || { cat "$out/cpack.log" >&2; fail "cpack failed"; }
mapfile -t debs < <(find "$out" -maxdepth 1 -name '*.deb')
[ ${#debs[@]} -eq 1 ] || fail "expected one .deb in $out, found ${#debs[@]}"
deb=${debs[0]}
printf 'package: %s (%s bytes)\n' "$(basename "$deb")" "$(stat -c %s "$deb")"

# The version has one home: project(... VERSION) in CMakeLists.txt.
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:[A-Z]*=//p' "$build/CMakeCache.txt")
[ -n "$version" ] || fail "no project version in the build's cache"
[ "$(dpkg-deb -f "$deb" Package)" = ovantra ] || fail "package name: $(dpkg-deb -f "$deb" Package)"
[ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || fail "version $(dpkg-deb -f "$deb" Version), project has $version"
[ "$(basename "$deb")" = "ovantra_${version}_$(dpkg --print-architecture).deb" ] || fail "file name $(basename "$deb")"
[ -n "$(dpkg-deb -f "$deb" Description)" ] || fail "no description"

# Exactly these files, nothing else (no tests, fakes, libraries, headers).
expected="./usr/bin/ovantra
./usr/bin/ovantra-headless
./usr/share/applications/ovantra.desktop
./usr/share/icons/hicolor/256x256/apps/ovantra.png
./usr/share/icons/hicolor/scalable/apps/ovantra.svg"
actual=$(dpkg-deb --fsys-tarfile "$deb" | tar -t | grep -v '/$' | sort)
[ "$actual" = "$expected" ] || fail "package files differ:
$(diff <(printf '%s\n' "$expected") <(printf '%s\n' "$actual") || true)"

tree=$out/tree
dpkg-deb -x "$deb" "$tree"
for program in ovantra ovantra-headless; do
  [ -x "$tree/usr/bin/$program" ] || fail "/usr/bin/$program is not executable"
  grep -q "^usage: $program" <<<"$("$tree/usr/bin/$program" --help)" || fail "$program --help does not print its usage"
done

entry=$tree/usr/share/applications/ovantra.desktop
desktop-file-validate "$entry" || fail "the desktop entry does not validate"
field() { sed -n "s/^$1=//p" "$entry"; }
[ "$(field Name)" = Ovantra ] || fail "Name is '$(field Name)'"
[ "$(field Exec)" = ovantra ] || fail "Exec is '$(field Exec)'"
[ "$(field Icon)" = ovantra ] || fail "Icon is '$(field Icon)'"
grep -q 'AudioVideo;' <<<"$(field Categories)" || fail "Categories: $(field Categories)"

# A real 256 x 256 PNG (signature, then IHDR's width and height, big-endian).
png=$tree/usr/share/icons/hicolor/256x256/apps/ovantra.png
header=$(od -An -tx1 -N24 "$png" | tr -d ' \n')
[ "${header:0:16}" = 89504e470d0a1a0a ] || fail "the icon is no PNG"
[ "${header:32:16}" = 0000010000000100 ] || fail "the PNG icon is not 256 x 256 (IHDR ${header:32:16})"
grep -q '<svg' "$tree/usr/share/icons/hicolor/scalable/apps/ovantra.svg" || fail "the SVG icon is no SVG"

# Depends: the package of every shared library the programs link, as this system has them, and
# what the programs need without linking it.
depends=$(dpkg-deb -f "$deb" Depends)
printf 'Depends: %s\n' "$depends"
names=$(printf '%s\n' "$depends" | tr ',|' '\n\n' | sed 's/(.*)//; s/[[:space:]]//g' | sort -u)
has() { grep -qx -- "$1" <<<"$names"; }
needed=$(for program in ovantra ovantra-headless; do
  objdump -p "$tree/usr/bin/$program" | awk '$1 == "NEEDED" { print $2 }'
done | sort -u)
[ -n "$needed" ] || fail "objdump found no linked libraries"
libraries=$(ldconfig -p)
missing=()
for soname in $needed; do
  path=$(awk -v s="$soname" '$1 == s && /x86-64/ && !found { print $NF; found = 1 }' <<<"$libraries")
  [ -n "$path" ] || fail "cannot find $soname on this system"
  owner=$(dpkg -S "$(realpath "$path")" 2>/dev/null || dpkg -S "$path" 2>/dev/null || true)
  owner=${owner%%:*}
  [ -n "$owner" ] || fail "no package owns $path ($soname)"
  has "$owner" || missing+=("$owner ($soname)")
done
for package in libgtk-3-0 libwebkit2gtk-4.1-0 gstreamer1.0-plugins-base gstreamer1.0-plugins-good fonts-noto-cjk \
  ca-certificates xdg-utils; do
  has "$package" || missing+=("$package")
done
[ ${#missing[@]} -eq 0 ] || fail "Depends lacks: ${missing[*]}"
printf 'ok: %s holds the two programs, the desktop entry and both icons; Depends covers %s linked libraries\n' \
  "$(basename "$deb")" "$(printf '%s\n' "$needed" | wc -l)"
rm -rf "$tree"
