#!/usr/bin/env bash
# install_test.sh BUILD_DIR HOST_SOURCE PLUG_MODULE: installs the build into a
# fresh prefix, checks what lies there, then builds a small host against it
# with find_package and with pkg-config and runs each on a simulated board.
set -euo pipefail
build=$1 host_source=$2 plug=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix

fail() { echo "FAIL: $*"; exit 1; }

cmake --install "$build" --prefix "$prefix" >/dev/null
expected="bin/kivio-replay
bin/kivio-testmenu
include/kivio.h
include/kivio_version.h
lib/cmake/kivio/kivioConfig.cmake
lib/cmake/kivio/kivioConfigVersion.cmake
lib/cmake/kivio/kivioTargets-CONFIG.cmake
lib/cmake/kivio/kivioTargets.cmake
lib/kivio/kivio-testmenu-sim.so
lib/libkivio.so
lib/libkivio.so.1
lib/libkivio.so.VERSION
lib/pkgconfig/kivio.pc
lib/udev/rules.d/70-kivio.rules
share/doc/kivio/CHANGELOG.md
share/doc/kivio/LICENSE
share/doc/kivio/operator.md
share/kivio/labels/two-player.txt
share/kivio/wireshark/kivio.lua"
actual=$(cd "$prefix" && find . \( -type f -o -type l \) | sed 's|^\./||' | sort \
  | sed -E 's|kivioTargets-[a-z]+\.cmake|kivioTargets-CONFIG.cmake|; s|libkivio\.so\.[0-9]+\.[0-9]+\.[0-9]+|libkivio.so.VERSION|')
[ "$actual" = "$expected" ] || fail "installed files differ:"$'\n'"$(diff <(echo "$expected") <(echo "$actual"))"

dynamic=$(readelf -d "$prefix/lib/libkivio.so.1")
grep -q 'Library soname: \[libkivio.so.1\]' <<<"$dynamic" || fail "SONAME: $dynamic"
# The host's input library is found at run time, never bound at load: no
# stand-in to depend on, no search path of our own.
! grep -q 'velmora' <<<"$dynamic" || fail "the library names an input library: $dynamic"
! grep -qE 'R(UN)?PATH' <<<"$dynamic" || fail "the library carries a search path: $dynamic"
[ "$(readlink "$prefix/lib/libkivio.so")" = libkivio.so.1 ] || fail "libkivio.so does not lead to libkivio.so.1"
# The CMake package names the library alone: no stand-in input library.
! grep -q velmora "$prefix"/lib/cmake/kivio/*.cmake || fail "the CMake package names a velmora"
for id in 1ccf:8008 0000:5731 0000:7305; do
  grep -q "ATTR{idVendor}==\"${id%:*}\", ATTR{idProduct}==\"${id#*:}\", TAG+=\"uaccess\"" \
    "$prefix/lib/udev/rules.d/70-kivio.rules" || fail "udev rule lacks $id"
done

run_host() { # name program
  local out
  out=$(cd "$work" && printf 'io=VCOM2\nx=3\nextio=VNONE\nhd=0\n' >zorvane.ini &&
        LD_PRELOAD=libumockdev-preload.so.0 KIVIO_TEST_PLUG=$plug "$2" 2>&1) || fail "$1: host failed: $out"
  grep -qx 'log zorvane: Detected P2IO Board' <<<"$out" || fail "$1: no detection: $out"
  grep -qx 'init 1' <<<"$out" || fail "$1: init: $out"
  grep -qx 'done' <<<"$out" || fail "$1: $out"
  echo "$1: host built against the install found the simulated P2IO board"
}

# The installed test menu needs the library, libusb and ncurses alone: the
# simulated cabinet (umockdev, GLib) is a part it loads only for --simulate.
needed=$(readelf -d "$prefix/bin/kivio-testmenu" | sed -n 's/.*Shared library: \[\(.*\)\]/\1/p' | sort | tr '\n' ' ')
case $needed in
  *umockdev* | *glib* | *gobject*) fail "the test menu needs the simulation's libraries: $needed" ;;
esac

# The installed test menu loads the installed library, not the build tree's.
menu=$(cd "$work" && "$prefix/bin/kivio-testmenu" --simulate p2io --frames 20 --plain 2>&1) || fail "test menu: $menu"
grep -qx "library: $prefix/lib/libkivio.so.1" <<<"$menu" || fail "test menu loaded another library: $menu"
grep -qx 'log info zorvane: Detected P2IO Board' <<<"$menu" || fail "test menu found no board: $menu"

cmake -S "$host_source" -B "$work/cmake-host" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$work/cmake-host" >/dev/null
run_host find_package "$work/cmake-host/host"

PKG_CONFIG_PATH=$prefix/lib/pkgconfig
export PKG_CONFIG_PATH
[ "$(pkg-config --modversion kivio)" = "$(sed -n 's/^Version: //p' "$prefix/lib/pkgconfig/kivio.pc")" ] || fail "pkg-config version"
# shellcheck disable=SC2046
cc -o "$work/pc-host" "$host_source/host.c" $(pkg-config --cflags --libs kivio) -ldl \
  -Wl,-rpath,"$(pkg-config --variable=libdir kivio)"
run_host pkg-config "$work/pc-host"
echo "install: all checks passed"
