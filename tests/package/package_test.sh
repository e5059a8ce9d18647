#!/usr/bin/env bash
# package_test.sh X64_WINE X86_WINE: makes the release archives with
# scripts/package, twice, from the release, mingw64 and mingw32 build trees
# and checks them as an operator, a Linux developer and a Debian system would
# get them:
# - the two runs give the same bytes, archive by archive;
# - each archive holds exactly its files; the zip's texts have CRLF line ends;
# - each Windows binary is of its folder's architecture, stripped, names its
#   debug file with that file's checksum and keeps its version resource; the
#   DLL exports the six calls, and it and the test menu import system DLLs
#   alone;
# - under Wine (X64_WINE and X86_WINE: scripts/wine-run's arguments before
#   the program, "[--win32] PREFIX"), each test menu run from the unpacked
#   zip with nothing added starts, says what is missing and ends with the
#   no-board status; beside the other architecture's kivio.dll it explains
#   error 193; in a folder with the test build's stand-ins (the simulated
#   cabinet behind libusb0.dll, and velmora.dll) it finds the simulated P2IO
#   board, warning of the velmora.dll it finds; --version names the library;
# - the Linux tree, unpacked anywhere, runs its test menu on its own library;
# - the Debian package passes lintian, installs (dpkg -i), a host builds
#   against it and its test menu runs on a simulated board, and it removes
#   and purges leaving nothing of it behind (as root only: it installs into
#   the machine).
# The Wine servers of both prefixes are stopped at the end.
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$PWD
here=$root/tests/package
declare -A wine=([x64]=$1 [x86]=$2)
declare -A presets=([x64]=mingw64 [x86]=mingw32)
declare -A triples=([x64]=x86_64-w64-mingw32 [x86]=i686-w64-mingw32)
declare -A formats=([x64]=pei-x86-64 [x86]=pei-i386)
declare -A machines=([x64]=x86_64 [x86]=i686)
declare -A other=([x64]=x86 [x86]=x64)

work=$(mktemp -d "${TMPDIR:-/tmp}/kivio-package.XXXXXX")
stop_wine() {
  for arch in x64 x86; do
    WINEPREFIX=${wine[$arch]##* } wineserver -k 2>/dev/null || true
    WINEPREFIX=${wine[$arch]##* } wineserver -w || true
  done
}
# A package this test installed goes again whatever stops the test.
deb_installed=0
remove_deb() {
  [ $deb_installed -eq 0 ] || dpkg --purge kivio >/dev/null 2>&1 || true
}
trap 'stop_wine; remove_deb; rm -rf "$work"' EXIT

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
# wine_menu ARCH FOLDER OUTPUT ARGS...: the test menu of FOLDER under the
# architecture's Wine, its output (carriage returns dropped) in OUTPUT;
# returns its exit status. Into a file, not a pipe: the Wine services the
# run may start keep their output open after the program ends.
wine_menu() {
  local arch=$1 folder=$2 output=$3 status=0
  shift 3
  # shellcheck disable=SC2086
  (cd "$folder" && timeout 180 "$root/scripts/wine-run" ${wine[$arch]} ./kivio-testmenu.exe "$@" \
    >"$output.raw" 2>&1 </dev/null) || status=$?
  tr -d '\r' <"$output.raw" >"$output"
  return $status
}
expect_lines() { # what output lines...
  local what=$1 output=$2 bad=0
  shift 2
  for line in "$@"; do
    grep -qxF -- "$line" "$output" || { fail "$what: no line '$line'"; bad=1; }
  done
  [ $bad -eq 0 ] || { echo "--- output ($what):"; cat "$output"; }
}

# --- Made twice: the same bytes -------------------------------------------------

echo "package: scripts/package, twice"
for run in 1 2; do
  scripts/package --out "$work/dist$run" >"$work/package$run.log" 2>&1 || { cat "$work/package$run.log"; exit 1; }
done
version=$(cat build/release/version.txt)
zip=$work/dist1/kivio-$version-windows.zip
debug_zip=$work/dist1/kivio-$version-windows-debug.zip
linux=kivio-$version-linux-x86_64
tarball=$work/dist1/$linux.tar.gz
deb=$work/dist1/kivio_${version}_amd64.deb
for archive in "$zip" "$debug_zip" "$tarball" "$deb"; do
  [ -f "$archive" ] || { echo "FAIL: scripts/package made no $archive"; cat "$work/package1.log"; exit 1; }
  name=${archive##*/}
  first=$(sha256sum <"$archive" | cut -d' ' -f1)
  second=$(sha256sum <"$work/dist2/$name" | cut -d' ' -f1)
  if [ "$first" = "$second" ]; then
    echo "  $name sha256 $first, both runs"
  else
    fail "$name differs between two runs of scripts/package: $first, then $second"
  fi
done
# It says what it is building as it goes.
grep -q "^package: building build/release$" "$work/package1.log" || fail "scripts/package does not say what it builds"

# --- The files of each archive ----------------------------------------------

same_list "the Windows zip" "CHANGELOG.md
LICENSE
kivio.lua
operator.html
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

same_list "the Linux tarball" "$linux/bin/kivio-replay
$linux/bin/kivio-testmenu
$linux/include/kivio.h
$linux/include/kivio_version.h
$linux/lib/cmake/kivio/kivioConfig.cmake
$linux/lib/cmake/kivio/kivioConfigVersion.cmake
$linux/lib/cmake/kivio/kivioTargets-release.cmake
$linux/lib/cmake/kivio/kivioTargets.cmake
$linux/lib/kivio/kivio-testmenu-sim.so
$linux/lib/libkivio.so
$linux/lib/libkivio.so.1
$linux/lib/libkivio.so.$version
$linux/lib/pkgconfig/kivio.pc
$linux/lib/udev/rules.d/70-kivio.rules
$linux/share/doc/kivio/CHANGELOG.md
$linux/share/doc/kivio/LICENSE
$linux/share/doc/kivio/operator.md
$linux/share/kivio/labels/two-player.txt
$linux/share/kivio/wireshark/kivio.lua" "$(tar -tzf "$tarball" | grep -v '/$' | LC_ALL=C sort)"

multiarch=x86_64-linux-gnu
deb_files=$(dpkg-deb -c "$deb" | grep -v '^d' | awk '{print $6}' | sed 's|^\./|/|' | LC_ALL=C sort)
same_list "the Debian package" "/lib/udev/rules.d/70-kivio.rules
/usr/bin/kivio-replay
/usr/bin/kivio-testmenu
/usr/include/kivio.h
/usr/include/kivio_version.h
/usr/lib/$multiarch/cmake/kivio/kivioConfig.cmake
/usr/lib/$multiarch/cmake/kivio/kivioConfigVersion.cmake
/usr/lib/$multiarch/cmake/kivio/kivioTargets-none.cmake
/usr/lib/$multiarch/cmake/kivio/kivioTargets.cmake
/usr/lib/$multiarch/kivio/kivio-testmenu-sim.so
/usr/lib/$multiarch/libkivio.so
/usr/lib/$multiarch/libkivio.so.1
/usr/lib/$multiarch/libkivio.so.$version
/usr/lib/$multiarch/pkgconfig/kivio.pc
/usr/lib/$multiarch/wireshark/plugins/kivio.lua
/usr/share/doc/kivio/changelog.Debian.gz
/usr/share/doc/kivio/changelog.gz
/usr/share/doc/kivio/copyright
/usr/share/doc/kivio/operator.html
/usr/share/doc/kivio/operator.md.gz
/usr/share/kivio/labels/two-player.txt
/usr/share/lintian/overrides/kivio" "$deb_files"

mkdir "$work/windows" "$work/debug" "$work/linux"
unzip -q "$zip" -d "$work/windows"
unzip -q "$debug_zip" -d "$work/debug"
tar -xzf "$tarball" -C "$work/linux"

# The texts as Notepad shows them: the tree's, each line ending in CRLF.
for file in zorvane.ini:packaging/zorvane.ini two-player.txt:tools/testmenu/labels/two-player.txt \
  operator.md:docs/operator.md LICENSE:LICENSE CHANGELOG.md:CHANGELOG.md kivio.lua:tools/wireshark/kivio.lua; do
  shipped=$work/windows/${file%%:*}
  cmp -s <(tr -d '\r' <"$shipped") "${file#*:}" || fail "the zip's ${file%%:*} is not ${file#*:}"
  [ "$(grep -c $'\r$' "$shipped")" = "$(wc -l <"$shipped")" ] || fail "the zip's ${file%%:*} has lines without CRLF"
done
# The HTML guide: a whole page, its tables drawn, and no link to a file the
# zip does not hold.
html=$work/windows/operator.html
grep -q '<table' "$html" || fail "operator.html has no tables"
[ "$(grep -c '<table' "$html")" = "$(grep -c '^| *-' docs/operator.md)" ] ||
  fail "operator.html has $(grep -c '<table' "$html") tables, operator.md $(grep -c '^| *-' docs/operator.md)"
for target in $(grep -o 'href="[^"#][^"]*"' "$html" | sed 's/^href="//; s/"$//' | sort -u); do
  case $target in
    http://* | https://* | mailto:*) ;;
    *) [ -e "$work/windows/$target" ] || fail "operator.html links $target, which the zip does not hold" ;;
  esac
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

# --- Under Wine, as the operator runs it --------------------------------------

for arch in x64 x86; do
  # The zip unpacked, nothing added: no libusb-win32 on this machine, no
  # host's velmora.dll. It starts, says what is missing, searches, and ends
  # with the no-board status (4).
  unpacked=$work/windows/$arch
  status=0
  wine_menu "$arch" "$unpacked" "$work/bare-$arch" --frames 5 || status=$?
  [ "$status" -eq 4 ] || fail "$arch unpacked: the test menu ended with status $status, not 4 (no board)"
  expect_lines "$arch unpacked" "$work/bare-$arch" "library: kivio.dll" \
    "log info zorvane: Input library velmora.dll not found: input_init, mapper_config_load and input_fini skipped" \
    "libusb0.dll not found (error 126): libusb-win32 is not installed on this machine; no board can be reached" \
    "board: none found" "no board was ever found"
  grep -qE "^loaded: .*\\\\kivio\\.dll, version $version, ${machines[$arch]}$" "$work/bare-$arch" ||
    { fail "$arch unpacked: no line naming the library loaded, its version and architecture"; cat "$work/bare-$arch"; }

  # Beside the other architecture's kivio.dll: error 193, in words.
  mixed=$work/mixed-$arch
  mkdir "$mixed"
  cp "$unpacked/kivio-testmenu.exe" "$mixed/"
  cp "$work/windows/${other[$arch]}/kivio.dll" "$mixed/"
  status=0
  wine_menu "$arch" "$mixed" "$work/mixed-$arch.out" --frames 5 || status=$?
  [ "$status" -eq 1 ] || fail "$arch beside the ${other[$arch]} kivio.dll: status $status, not 1"
  grep -q "error 193" "$work/mixed-$arch.out" && grep -q "other architecture" "$work/mixed-$arch.out" ||
    { fail "$arch beside the ${other[$arch]} kivio.dll: error 193 not explained"; cat "$work/mixed-$arch.out"; }

  # Without kivio.dll at all: error 126, in words.
  alone=$work/alone-$arch
  mkdir "$alone"
  cp "$unpacked/kivio-testmenu.exe" "$alone/"
  status=0
  wine_menu "$arch" "$alone" "$work/alone-$arch.out" --frames 5 || status=$?
  [ "$status" -eq 1 ] || fail "$arch without kivio.dll: status $status, not 1"
  grep -q "error 126" "$work/alone-$arch.out" && grep -q "not found" "$work/alone-$arch.out" ||
    { fail "$arch without kivio.dll: error 126 not explained"; cat "$work/alone-$arch.out"; }

  # --version names the library beside it.
  wine_menu "$arch" "$unpacked" "$work/version-$arch" --version || fail "$arch: --version failed"
  [ "$(head -n 1 "$work/version-$arch")" = "kivio-testmenu $version" ] ||
    fail "$arch: --version says '$(head -n 1 "$work/version-$arch")'"
  grep -qE "^loaded: .*\\\\kivio\\.dll, version $version, ${machines[$arch]}$" "$work/version-$arch" ||
    { fail "$arch: --version does not name the library"; cat "$work/version-$arch"; }

  # The stand-ins, for --simulate only: the simulated cabinet behind
  # libusb0.dll and the stand-in velmora.dll, which the menu warns of.
  folder=$work/run-$arch
  mkdir "$folder"
  cp "$unpacked/kivio.dll" "$unpacked/kivio-testmenu.exe" "$work/windows/two-player.txt" "$folder/"
  cp "build/${presets[$arch]}/bin/libusb0.dll" "build/${presets[$arch]}/bin/velmora.dll" "$folder/"
  status=0
  wine_menu "$arch" "$folder" "$work/out-$arch" --simulate p2io --labels two-player.txt --frames 200 || status=$?
  [ "$status" -eq 0 ] || fail "$arch: the simulated run ended with status $status"
  expect_lines "$arch simulated" "$work/out-$arch" "library: kivio.dll" \
    "log info zorvane: Detected P2IO Board" "board: P2IO"
  grep -qE '^kiv_io_init took [0-9.]+ s: board found$' "$work/out-$arch" || fail "$arch: kiv_io_init found no board"
  grep -q '^200 polls in ' "$work/out-$arch" || fail "$arch: not 200 polls"
  grep -q '^warning: velmora.dll found at .*velmora.dll' "$work/out-$arch" ||
    { fail "$arch: no warning of the velmora.dll beside the test menu"; cat "$work/out-$arch"; }

  # Without --simulate, a velmora.dll it would load stops it before any call.
  status=0
  wine_menu "$arch" "$folder" "$work/host-$arch" --frames 5 || status=$?
  [ "$status" -eq 1 ] || fail "$arch beside a velmora.dll: status $status, not 1"
  if grep -q "kiv_io_init" "$work/host-$arch"; then fail "$arch beside a velmora.dll: kiv_io_init was called"; fi
done

# --- The Linux tree, unpacked elsewhere ---------------------------------------

tree=$work/linux/$linux
[ "$(readlink "$tree/lib/libkivio.so")" = libkivio.so.1 ] || fail "lib/libkivio.so does not lead to libkivio.so.1"
[ "$(readlink "$tree/lib/libkivio.so.1")" = "libkivio.so.$version" ] || fail "lib/libkivio.so.1 does not lead to libkivio.so.$version"
status=0
(cd "$work" && timeout 120 "$tree/bin/kivio-testmenu" --simulate p2io --frames 20 --plain >"$work/linux.out" 2>&1) ||
  status=$?
[ "$status" -eq 0 ] || fail "linux: the test menu ended with status $status"
# The installed labels are the default.
expect_lines linux "$work/linux.out" "library: $tree/lib/libkivio.so.1" \
  "loaded: $tree/lib/libkivio.so.$version, version $version, x86_64" \
  "labels: $tree/share/kivio/labels/two-player.txt" "log info zorvane: Detected P2IO Board"
"$tree/bin/kivio-testmenu" --version >"$work/linux-version" 2>&1 || fail "linux: --version failed"
[ "$(head -n 1 "$work/linux-version")" = "kivio-testmenu $version" ] ||
  fail "linux: --version says '$(head -n 1 "$work/linux-version")'"
expect_lines "linux --version" "$work/linux-version" "loaded: $tree/lib/libkivio.so.$version, version $version, x86_64"

# --- The Debian package ---------------------------------------------------------

# No error and no warning left without its reason (the overrides' comments).
lintian --fail-on error,warning "$deb" >"$work/lintian" 2>&1 || { fail "lintian:"; cat "$work/lintian"; }
dpkg-deb -I "$deb" symbols | grep -q '^ kiv_io_init@Base' || fail "the package has no symbols file"
# umockdev is for the simulated cabinet alone: recommended, never required.
if dpkg-deb -f "$deb" Depends | grep -qE 'umockdev|glib'; then
  fail "the package depends on the simulation's libraries: $(dpkg-deb -f "$deb" Depends)"
fi
dpkg-deb -f "$deb" Recommends | grep -q 'libumockdev0' || fail "the package does not recommend umockdev's library"

if [ "$(id -u)" -ne 0 ]; then
  echo "package: not root: the Debian package is not installed here (dpkg -i); CI runs it as root"
else
  # One installer at a time on this machine; none found there before.
  exec 9>/var/lock/kivio-package-test.lock
  flock 9
  if dpkg-query -W -f='${Status}' kivio 2>/dev/null | grep -q 'ok installed'; then
    fail "a kivio package is installed on this machine already: not replaced"
  else
    deb_failed=0
    deb_installed=1
    dpkg -i "$deb" >"$work/dpkg.log" 2>&1 || { fail "dpkg -i:"; cat "$work/dpkg.log"; deb_failed=1; }
    if [ $deb_failed -eq 0 ]; then
      ldconfig -p | grep -q "libkivio.so.1 .*=> .*/$multiarch/libkivio.so.1$" ||
        fail "ldconfig does not know the installed libkivio.so.1"
      tshark -G plugins 2>/dev/null | grep -q "kivio.lua" || fail "tshark does not load the installed kivio.lua"
      # The test menu as installed, on a simulated board.
      status=0
      (cd "$work" && timeout 120 kivio-testmenu --simulate p2io --frames 20 --plain >"$work/deb.out" 2>&1) ||
        status=$?
      [ "$status" -eq 0 ] || fail "deb: the test menu ended with status $status"
      expect_lines deb "$work/deb.out" "library: /usr/lib/$multiarch/libkivio.so.1" \
        "loaded: /usr/lib/$multiarch/libkivio.so.$version, version $version, x86_64" \
        "labels: /usr/share/kivio/labels/two-player.txt" "log info zorvane: Detected P2IO Board"
      # A host built against it, with find_package and with pkg-config, on a
      # simulated board (the install test's host and plug).
      plug=build/release/tests/install/libkivio_test_plug.so
      host_out() { # name program
        (cd "$work" && printf 'io=VCOM2\nx=3\nextio=VNONE\nhd=0\n' >zorvane.ini &&
          LD_PRELOAD=libumockdev-preload.so.0 KIVIO_TEST_PLUG=$root/$plug "$2" 2>&1) >"$work/host-$1.out" ||
          fail "deb: the $1 host failed"
        expect_lines "deb $1 host" "$work/host-$1.out" "log zorvane: Detected P2IO Board" "init 1" "done"
      }
      if cmake -S tests/install/host -B "$work/deb-host" -G Ninja >"$work/host.log" 2>&1 &&
        cmake --build "$work/deb-host" >>"$work/host.log" 2>&1; then
        host_out find_package "$work/deb-host/host"
      else
        fail "deb: no host built with find_package:"; cat "$work/host.log"
      fi
      # shellcheck disable=SC2046
      if cc -o "$work/pc-host" tests/install/host/host.c $(pkg-config --cflags --libs kivio) -ldl 2>"$work/host.log"; then
        host_out pkg-config "$work/pc-host"
      else
        fail "deb: no host built with pkg-config:"; cat "$work/host.log"
      fi
      dpkg -r kivio >"$work/dpkg.log" 2>&1 || { fail "dpkg -r:"; cat "$work/dpkg.log"; }
      dpkg --purge kivio >"$work/dpkg.log" 2>&1 || { fail "dpkg --purge:"; cat "$work/dpkg.log"; }
      deb_installed=0
      # Nothing of it behind: no file it brought, no folder of its own, no
      # record in dpkg's database, no library in ldconfig's cache.
      while read -r path; do
        if [ -e "$path" ] || [ -L "$path" ]; then fail "left behind after the purge: $path"; fi
      done <<<"$deb_files"
      for folder in /usr/share/doc/kivio /usr/share/kivio "/usr/lib/$multiarch/cmake/kivio"; do
        [ ! -e "$folder" ] || fail "left behind after the purge: $folder"
      done
      if dpkg-query -W kivio >/dev/null 2>&1; then fail "dpkg still knows kivio after the purge"; fi
      if ldconfig -p | grep -q libkivio; then fail "ldconfig still lists libkivio after the purge"; fi
    fi
  fi
  flock -u 9
fi

if [ $failed -eq 0 ]; then
  echo "package: all checks passed"
  (cd "$work/dist1" && for f in *; do echo "  $f $(stat -c %s "$f") bytes"; done)
fi
exit $failed
