#!/bin/sh
# check_dll.sh OBJDUMP DLL EXPORTS: the DLL's export table holds exactly the
# six entry points that EXPORTS names, by their plain names, and it imports
# only system DLLs: the host's velmora.dll and libusb-win32's libusb0.dll are
# found at run time, so that it loads where either is missing.
set -eu
objdump=$1
dll=$2
expected=$(cat "$3")
table=$("$objdump" -p "$dll")
# The names follow the "[Ordinal/Name Pointer] Table" heading, one a line.
exports=$(printf '%s\n' "$table" | sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/p' \
  | sed -n 's/^[[:space:]]*\[ *[0-9]*\] \(.*\)$/\1/p' | sort)
if [ "$exports" != "$expected" ]; then
  echo "exports of $dll:"
  echo "$exports"
  exit 1
fi
imports=$(printf '%s\n' "$table" | sed -n 's/^[[:space:]]*DLL Name: //p' | sort -u)
allowed="KERNEL32.dll msvcrt.dll USER32.dll ADVAPI32.dll"
for name in $imports; do
  case " $allowed " in
    *" $name "*) ;;
    *) echo "$dll imports $name"; exit 1 ;;
  esac
done
echo "exports: $(echo "$exports" | tr '\n' ' ')"
echo "imports: $(echo "$imports" | tr '\n' ' ')"
