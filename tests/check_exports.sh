#!/bin/sh
# Lists the functions the shared library defines in its dynamic symbol table
# and compares them with the six entry points.
set -eu
library=$1
expected=$(cat "$(dirname "$0")/kivio_exports.txt")
defined=$(nm -D --defined-only "$library" | awk '$2 ~ /^[TtWwi]$/ { print $3 }' | sed 's/@.*//' | sort)
if [ "$defined" != "$expected" ]; then
  echo "functions exported by $library:"
  echo "$defined"
  exit 1
fi
echo "exports: $(echo "$defined" | tr '\n' ' ')"
