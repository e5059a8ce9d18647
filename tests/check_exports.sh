#!/bin/sh
# Lists the functions the shared library defines in its dynamic symbol table
# and compares them with the six entry points.
set -eu
library=$1
expected="kiv_io_fini
kiv_io_init
kiv_io_read_pad
kiv_io_set_lights_extio
kiv_io_set_lights_p3io
kiv_io_set_loggers"
defined=$(nm -D --defined-only "$library" | awk '$2 ~ /^[TtWwi]$/ { print $3 }' | sed 's/@.*//' | sort)
if [ "$defined" != "$expected" ]; then
  echo "functions exported by $library:"
  echo "$defined"
  exit 1
fi
echo "exports: $(echo "$defined" | tr '\n' ' ')"
