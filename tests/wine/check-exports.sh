#!/bin/sh
# What a host sees of the DLL before loading it: a PE32 image for i386 that exports
# exactly the three entry points by their plain names and imports only DLLs that every
# Windows has (no compiler runtime that would have to be shipped beside it).
#   check-exports.sh <objdump> <deconvolution.dll>
set -eu
objdump=$1
dll=$2
dump=$("$objdump" -p "$dll")
status=0
complain() { echo "FAIL: $*"; status=1; }

echo "$dump" | grep -q 'file format pei-i386' || complain "not an i386 PE image"
echo "$dump" | grep -Eq '^Magic[[:space:]]+010b' || complain "not PE32 (optional header magic 010b)"

exports=$(echo "$dump" | sed -n '/^\[Ordinal\/Name Pointer\] Table/,/^$/p' |
  sed -n 's/^[[:space:]]*\[[[:space:]]*[0-9]*\][[:space:]]*//p' | sort | tr '\n' ' ')
[ "$exports" = "pi_activate pi_finalize pi_initialize " ] ||
  complain "exports are '$exports', expected 'pi_activate pi_finalize pi_initialize'"

imports=$(echo "$dump" | sed -n 's/^[[:space:]]*DLL Name:[[:space:]]*//p')
for dep in $imports; do
  case $(echo "$dep" | tr 'A-Z' 'a-z') in
    kernel32.dll | user32.dll | gdi32.dll | advapi32.dll | msvcrt.dll | ntdll.dll) ;;
    *) complain "depends on $dep, which Windows does not provide" ;;
  esac
done
[ -n "$imports" ] || complain "no imports found; objdump output not understood"
[ $status -eq 0 ] && echo "exports: $exports; imports: $(echo $imports)"
exit $status
