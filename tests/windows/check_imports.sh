#!/bin/sh
# check_imports.sh OBJDUMP FILE ALLOWED...: FILE imports from no DLL but the
# ones named. Windows refuses to start a program with an import it cannot
# resolve (Wine only warns), so this is checked on the file itself.
set -eu
objdump=$1
file=$2
shift 2
imports=$("$objdump" -p "$file" | sed -n 's/^[[:space:]]*DLL Name: //p' | sort -u)
status=0
for name in $imports; do
  case " $* " in
    *" $name "*) ;;
    *) echo "$file imports $name"; status=1 ;;
  esac
done
echo "imports: $(echo "$imports" | tr '\n' ' ')"
exit $status
