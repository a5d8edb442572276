#!/bin/sh
# SPDX-License-Identifier: MIT
# Checks on built ELF files, read with readelf (which reads any architecture).
#   needed FILE LIB... [-- MAYBE...]
#                        the NEEDED entries of FILE are LIB..., plus any of MAYBE...
#   exports FILE         FILE is libqen_mil.so.24 and defines the six operations, nothing else
#   armv5te FILE         FILE is 32-bit ARM code for an ARMv5TE-class CPU
. "$(dirname "$0")/../harness/check_lib.sh"
mode=$1
file=$2
shift 2
need readelf binutils

case $mode in
needed)
    actual=$(readelf -d -W "$file" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | sort)
    required=
    while [ $# -gt 0 ] && [ "$1" != -- ]; do
        required="$required$1
"
        shift
    done
    [ $# -gt 0 ] && shift
    # An optional entry counts only where the file has it.
    expected=$required
    for maybe in "$@"; do
        if printf '%s\n' "$actual" | grep -qxF "$maybe"; then
            expected="$expected$maybe
"
        fi
    done
    expected=$(printf '%s' "$expected" | sort)
    expect_list "$file needs" "$actual" "$expected"
    ;;
exports)
    soname=$(readelf -d -W "$file" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
    [ "$soname" = libqen_mil.so.24 ] || fail "soname is '$soname', expected libqen_mil.so.24"
    actual=$(readelf --dyn-syms -W "$file" |
        awk '($5 == "GLOBAL" || $5 == "WEAK") && $7 != "UND" { print $8 }' | sed 's/@.*//' | sort)
    expected=$(printf '%s\n' ApiClose ApiCmdSysGetBoardInfo ApiGetErrorDescription ApiInit ApiOpenEx \
        ApiReadVersion | sort)
    expect_list "$file exports" "$actual" "$expected"
    ;;
armv5te)
    header=$(readelf -h "$file")
    echo "$header" | grep -q 'Class: *ELF32' || fail "$file is not a 32-bit ELF file"
    echo "$header" | grep -q 'Machine: *ARM' || fail "$file is not ARM code"
    arch=$(readelf -A "$file" | sed -n 's/^ *Tag_CPU_arch: *//p')
    case $arch in
    v5TE | v5TEJ) ;;
    *) fail "$file is built for CPU architecture '$arch', expected v5TE or v5TEJ" ;;
    esac
    ;;
*)
    fail "unknown check '$mode'"
    ;;
esac
echo "ok: $mode $file"
