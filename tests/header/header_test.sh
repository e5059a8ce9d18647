#!/bin/sh
# header_test.sh CC CXX VERSION INCLUDE...: kivio.h compiles as C89, C99, C11
# and C17 and as C++98 to C++20, each with -Wall -Wextra -pedantic -Werror,
# for the compilers given (a host's, or mingw's for Windows hosts), and its
# version macros are VERSION.
set -eu
cc=$1 cxx=$2 version=$3
shift 3
includes=
for dir in "$@"; do includes="$includes -I$dir"; done
here=$(dirname "$0")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
major=${version%%.*} rest=${version#*.}
minor=${rest%%.*} patch=${rest#*.}
defines="-DEXPECTED_MAJOR=$major -DEXPECTED_MINOR=$minor -DEXPECTED_PATCH=$patch -DEXPECTED_VERSION=\"$version\""
failed=0
for standard in c89 c99 c11 c17 c++98 c++11 c++14 c++17 c++20; do
  case $standard in
    c++*) compiler=$cxx language=c++ ;;
    *) compiler=$cc language=c ;;
  esac
  # shellcheck disable=SC2086
  if "$compiler" -x "$language" -std="$standard" -Wall -Wextra -pedantic -Werror $includes $defines \
      -c "$here/host_use.c" -o "$work/host_use.o" 2>"$work/errors"; then
    echo "$standard: compiles"
  else
    echo "FAIL $standard:"
    cat "$work/errors"
    failed=1
  fi
done
exit $failed
