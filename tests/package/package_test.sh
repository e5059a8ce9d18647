#!/usr/bin/env bash
# package_test.sh X64_WINE X86_WINE: makes the release archives with
# scripts/package from the release, mingw64 and mingw32 build trees and
# checks them as an operator and a Linux developer would get them:
# - each archive holds exactly its files;
# - each Windows binary is of its folder's architecture, stripped, names its
#   debug file with that file's checksum and keeps its version resource; the
#   DLL exports the six calls and imports nothing new, the test menu imports
#   system DLLs alone;
# - under Wine (X64_WINE and X86_WINE: scripts/wine-run's arguments before
#   the program, "[--win32] PREFIX"), each bundled kivio.dll and test menu,
#   in a folder of their own with the test build's stand-in libusb0.dll and
#   velmora.dll put beside them, find the simulated P2IO board, and the test
#   menu tells the version;
# - the Linux tree, unpacked anywhere, runs its test menu on its own library.
# The Wine servers of both prefixes are stopped at the end.
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$PWD
here=$root/tests/package
declare -A wine=([x64]=$1 [x86]=$2)
declare -A presets=([x64]=mingw64 [x86]=mingw32)
declare -A triples=([x64]=x86_64-w64-mingw32 [x86]=i686-w64-mingw32)
declare -A formats=([x64]=pei-x86-64 [x86]=pei-i386)

work=$(mktemp -d "${TMPDIR:-/tmp}/kivio-package.XXXXXX")
stop_wine() {
  for arch in x64 x86; do
    WINEPREFIX=${wine[$arch]##* } wineserver -k 2>/dev/null || true
    WINEPREFIX=${wine[$arch]##* } wineserver -w || true
  done
}
trap 'stop_wine; rm -rf "$work"' EXIT

failed=0
fail() {
  echo "FAIL: $*"
  failed=1
}
same_list() { # what expected actual
  if [ "$2" != "$3" ]; then
    fail "$1 holds other files than it should:"$'\n'"$(diff <(echo "$2") <(echo "$3") || true)"
  fi
}

scripts/package --out "$work/dist" >"$work/package.log" 2>&1 || { cat "$work/package.log"; exit 1; }
version=$(cat build/release/version.txt)
zip=$work/dist/kivio-$version-windows.zip
debug_zip=$work/dist/kivio-$version-windows-debug.zip
linux=kivio-$version-linux-x86_64
tarball=$work/dist/$linux.tar.gz
for archive in "$zip" "$debug_zip" "$tarball"; do
  [ -f "$archive" ] || { echo "FAIL: scripts/package made no $archive"; cat "$work/package.log"; exit 1; }
done

# --- The files of each archive ----------------------------------------------

same_list "the Windows zip" "CHANGELOG.md
LICENSE
operator.md
two-player.txt
x64/kivio-testmenu.exe
x64/kivio.dll
x86/kivio-testmenu.exe
x86/kivio.dll
zorvane.ini" "$(unzip -Z1 "$zip" | grep -v '/$' | LC_ALL=C sort)"

same_list "the debug zip" "x64/kivio-testmenu.exe.debug
x64/kivio.dll.debug
x86/kivio-testmenu.exe.debug
x86/kivio.dll.debug" "$(unzip -Z1 "$debug_zip" | grep -v '/$' | LC_ALL=C sort)"

same_list "the Linux tarball" "$linux/bin/kivio-testmenu
$linux/include/kivio.h
$linux/include/kivio_version.h
$linux/lib/cmake/kivio/kivioConfig.cmake
$linux/lib/cmake/kivio/kivioConfigVersion.cmake
$linux/lib/cmake/kivio/kivioTargets-release.cmake
$linux/lib/cmake/kivio/kivioTargets.cmake
$linux/lib/libkivio.so
$linux/lib/libkivio.so.1
$linux/lib/libkivio.so.$version
$linux/lib/pkgconfig/kivio.pc
$linux/lib/udev/rules.d/70-kivio.rules
$linux/share/doc/kivio/CHANGELOG.md
$linux/share/doc/kivio/LICENSE
$linux/share/doc/kivio/operator.md
$linux/share/kivio/labels/two-player.txt" "$(tar -tzf "$tarball" | grep -v '/$' | LC_ALL=C sort)"

mkdir "$work/windows" "$work/debug" "$work/linux"
unzip -q "$zip" -d "$work/windows"
unzip -q "$debug_zip" -d "$work/debug"
tar -xzf "$tarball" -C "$work/linux"

for file in zorvane.ini:packaging/zorvane.ini two-player.txt:tools/testmenu/labels/two-player.txt \
  operator.md:docs/operator.md LICENSE:LICENSE CHANGELOG.md:CHANGELOG.md; do
  cmp -s "$work/windows/${file%%:*}" "${file#*:}" || fail "the zip's ${file%%:*} is not ${file#*:}"
done

# --- Each Windows binary ------------------------------------------------------

for arch in x64 x86; do
  triple=${triples[$arch]}
  for name in kivio.dll kivio-testmenu.exe; do
    binary=$work/windows/$arch/$name
    debug_file=$work/debug/$arch/$name.debug
    format=$("$triple-objdump" -f "$binary" | sed -n 's/.*file format //p')
    [ "$format" = "${formats[$arch]}" ] || fail "$arch/$name is $format, not ${formats[$arch]}"
    sections=$("$triple-objdump" -h "$binary")
    if grep -q ' \.debug_' <<<"$sections"; then
      fail "$arch/$name keeps debug sections: $(grep -o '\.debug_[a-z_]*' <<<"$sections" | tr '\n' ' ')"
    fi
    "$triple-objdump" -h "$debug_file" | grep -q ' \.debug_info ' || fail "$arch/$name.debug has no .debug_info"
    python3 "$here/check_windows_binary.py" "$triple-objdump" "$binary" "$debug_file" "$version" || failed=1
  done
  tests/windows/check_dll.sh "$triple-objdump" "$work/windows/$arch/kivio.dll" \
    tests/support/kivio_exports.txt >"$work/check.log" || { fail "$arch/kivio.dll:"; cat "$work/check.log"; }
  tests/windows/check_imports.sh "$triple-objdump" "$work/windows/$arch/kivio-testmenu.exe" \
    KERNEL32.dll msvcrt.dll USER32.dll ADVAPI32.dll >"$work/check.log" ||
    { fail "$arch/kivio-testmenu.exe:"; cat "$work/check.log"; }
done

# --- Under Wine, each architecture in a folder of its own -------------------

for arch in x64 x86; do
  folder=$work/run-$arch
  mkdir "$folder"
  cp "$work/windows/$arch/kivio.dll" "$work/windows/$arch/kivio-testmenu.exe" "$work/windows/two-player.txt" "$folder/"
  # The test build's stand-ins: the simulated cabinet behind libusb0.dll,
  # and the host's input library.
  cp "build/${presets[$arch]}/bin/libusb0.dll" "build/${presets[$arch]}/bin/velmora.dll" "$folder/"
  status=0
  # Into a file, not a pipe: the Wine services the run may start keep their
  # output open after the program ends.
  # shellcheck disable=SC2086
  (cd "$folder" && timeout 180 "$root/scripts/wine-run" ${wine[$arch]} ./kivio-testmenu.exe \
    --simulate p2io --labels two-player.txt --frames 200 >"$work/out-$arch" 2>&1 </dev/null) || status=$?
  # Wine writes text-mode output: strip the carriage returns.
  out=$(tr -d '\r' <"$work/out-$arch")
  bad=0
  [ "$status" -eq 0 ] || { fail "$arch: the test menu ended with status $status"; bad=1; }
  for line in "library: kivio.dll" "log info zorvane: Detected P2IO Board" "board: P2IO"; do
    grep -qxF -- "$line" <<<"$out" || { fail "$arch: no line '$line'"; bad=1; }
  done
  grep -qE '^kiv_io_init took [0-9.]+ s: board found$' <<<"$out" || { fail "$arch: kiv_io_init found no board"; bad=1; }
  grep -q '^200 polls in ' <<<"$out" || { fail "$arch: not 200 polls"; bad=1; }
  [ $bad -eq 0 ] || { echo "--- output ($arch):"; echo "$out"; }
  # shellcheck disable=SC2086
  (cd "$folder" && timeout 60 "$root/scripts/wine-run" ${wine[$arch]} ./kivio-testmenu.exe --version \
    >"$work/version-$arch" 2>&1 </dev/null) || true
  [ "$(tr -d '\r' <"$work/version-$arch")" = "kivio-testmenu $version" ] ||
    fail "$arch: --version says '$(tr -d '\r' <"$work/version-$arch")'"
done

# --- The Linux tree, unpacked elsewhere ---------------------------------------

tree=$work/linux/$linux
[ "$(readlink "$tree/lib/libkivio.so")" = libkivio.so.1 ] || fail "lib/libkivio.so does not lead to libkivio.so.1"
[ "$(readlink "$tree/lib/libkivio.so.1")" = "libkivio.so.$version" ] || fail "lib/libkivio.so.1 does not lead to libkivio.so.$version"
status=0
out=$(cd "$work" && timeout 120 "$tree/bin/kivio-testmenu" --simulate p2io --frames 20 --plain 2>&1) || status=$?
bad=0
[ "$status" -eq 0 ] || { fail "linux: the test menu ended with status $status"; bad=1; }
# The installed labels are the default.
for line in "library: $tree/lib/libkivio.so.1" "labels: $tree/share/kivio/labels/two-player.txt" \
  "log info zorvane: Detected P2IO Board"; do
  grep -qxF -- "$line" <<<"$out" || { fail "linux: no line '$line'"; bad=1; }
done
[ $bad -eq 0 ] || { echo "--- output (linux):"; echo "$out"; }
[ "$("$tree/bin/kivio-testmenu" --version 2>&1)" = "kivio-testmenu $version" ] ||
  fail "linux: --version says '$("$tree/bin/kivio-testmenu" --version 2>&1)'"

if [ $failed -eq 0 ]; then
  echo "package: all checks passed"
  (cd "$work/dist" && for f in *; do echo "  $f $(stat -c %s "$f") bytes"; done)
fi
exit $failed
