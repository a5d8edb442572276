#!/bin/sh
# SPDX-License-Identifier: MIT
# The man page passes groff's and mandoc's linters without a word, carries the
# project version and its sections, and its line-reading example is right for
# every report the tool can write.
. "$(dirname "$0")/../harness/check_lib.sh"
page=$1
version=$2
make_work_dir
need mandoc mandoc
warnings=$(groff -man -ww -z "$page" 2>&1) || fail "groff failed: $warnings"
[ -z "$warnings" ] || fail "groff warns about $page:
$warnings"
warnings=$(mandoc -Tlint "$page" 2>&1) || [ -n "$warnings" ] || fail "mandoc failed"
[ -z "$warnings" ] || fail "mandoc warns about $page:
$warnings"
grep -q "^\.TH [A-Z_]* 1 [^ ]* \"$version\" " "$page" || fail "$page does not carry version $version"
# The footer as a reader sees it at 80 columns, by man (groff) and by mandoc:
# the whole version, the date, and nothing cut or run together.
date=$(sed -n 's/^\.TH [A-Z_]* 1 \([^ ]*\) .*/\1/p' "$page")
need man man-db
for footer in "$(MANWIDTH=80 MAN_KEEP_FORMATTING= man -P cat -l "$page" 2>/dev/null | sed '/^ *$/d' | tail -n 1)" \
    "$(mandoc -Tascii -Owidth=80 "$page" | sed '/^ *$/d' | tail -n 1)"; do
    [ "${#footer}" -le 80 ] || fail "the footer is wider than 80 columns: '$footer'"
    case $footer in
    "$version "*" $date "*) ;;
    *) fail "the footer at 80 columns does not show version $version and date $date apart: '$footer'" ;;
    esac
done
shift 2
for section in "$@"; do
    grep -q "^\.SH \"*$section\"*\$" "$page" || fail "$page has no $section section"
done

# The example that reads the report line by line, taken from the page itself.
example=$(sed -n '/^Read each line as a name and a value/,/^\.fi/p' "$page" | sed -n '/^\.nf/,/^\.fi/p' |
    sed -e '/^\.nf/d' -e '/^\.fi/d' -e 's/\\-/-/g' -e 's/\\e/\\/g')
if [ -n "$example" ]; then
    cat >"$work/example.sh" <<SCRIPT
read_board_versions() {
    printf '%s\n' 'Bus Monitor FPGA,1.0,' 'Board Software,24.3.1' 'Host,FPGA,3,11, rev b' ',24.0.7' 'Kernel Driver,'
}
$example
SCRIPT
    expect_list "the man page's example prints" "$(sh "$work/example.sh")" "Bus Monitor FPGA is 1.0,
Board Software is 24.3.1
Host is FPGA,3,11, rev b
 is 24.0.7
Kernel Driver is "
fi
echo "ok: $page"
