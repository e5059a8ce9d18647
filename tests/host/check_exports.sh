#!/bin/sh
# check_exports.sh LIBRARY EXPORTS: lists the functions the shared library
# defines in its dynamic symbol table and compares them with the six entry
# points that EXPORTS names, one a line.
set -eu
library=$1
expected=$(cat "$2")
defined=$(nm -D --defined-only "$library" | awk '$2 ~ /^[TtWwi]$/ { print $3 }' | sed 's/@.*//' | sort)
if [ "$defined" != "$expected" ]; then
  echo "functions exported by $library:"
  echo "$defined"
  exit 1
fi
echo "exports: $(echo "$defined" | tr '\n' ' ')"
