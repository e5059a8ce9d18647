#!/bin/sh
# abi_check.sh LIBRARY BASELINE [--update]: the ABI of LIBRARY (a build with
# debug information), as abidw reads it from the six exports, against the
# baseline kept in the tree; abidiff's report and a failure on any change of
# an export, its arguments or their types. --update writes the baseline
# anew, for a release that changes the ABI on purpose (and the SONAME with it).
set -eu
library=$1 baseline=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# The source paths relative to the tree, so that the baseline is the same
# from every checkout.
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
abidw --exported-interfaces-only --no-corpus-path --no-comp-dir-path --no-show-locs --type-id-style hash \
  "$library" | sed "s|path='$source_dir/|path='|" >"$work/current.abi"
if [ "${3:-}" = --update ]; then
  cp "$work/current.abi" "$baseline"
  echo "abi: wrote $baseline"
  exit 0
fi
status=0
abidiff --no-show-locs "$baseline" "$work/current.abi" >"$work/report" || status=$?
if [ "$status" -ne 0 ]; then
  cat "$work/report"
  echo "FAIL: the ABI of $library is not the baseline's (abidiff status $status); if the change is meant,"
  echo "      raise the SONAME and write the baseline anew: $0 LIBRARY $baseline --update"
  exit 1
fi
echo "abi: $library matches $baseline"
