#!/bin/sh
# byteflip on an input of more than 2^31 words, where a 32-bit count would
# wrap: a sparse file of 8 GiB and 4 bytes (2^31 + 1 words) with known
# words at its start, past 2 GiB and at its end.  Checks the closing count
# and those words in the copy, which is written in full (8 GiB of disk),
# so this runs in the architecture check rather than in the suite.
#   tests/bigcount.sh BYTEFLIP [DIR]    DIR: where the files go (/var/tmp)
set -u
byteflip=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
dir=$(mktemp -d "${2:-/var/tmp}/bigcount-XXXXXX")
trap 'rm -rf "$dir"' EXIT
fails=0
passes=0
check() {  # check DESCRIPTION COMMAND...
	d=$1
	shift
	if "$@" >"$dir/out" 2>&1; then
		passes=$((passes + 1))
	else
		fails=$((fails + 1))
		echo "FAIL: $d"
		sed 's/^/    /' "$dir/out"
	fi
}
# put OFFSET OCTAL-ESCAPES: writes those bytes at OFFSET of the input.
put() {
	printf "$2" | dd of="$dir/in" bs=1 seek="$1" conv=notrunc status=none
}
# bytes FILE OFFSET: the 4 bytes at OFFSET, in hex, one space apart.
bytes() {
	od -An -tx1 -j "$2" -N4 "$1" | tr -s ' ' | sed 's/^ //; s/ $//'
}

size=8589934596  # 2^33 + 4 bytes
check "make the sparse input" truncate -s "$size" "$dir/in"
put 0 '\001\002\003\004\005\006\007\010'
put 2147483648 '\041\042\043\044'
put 8589934592 '\021\022\023\024'

cd "$dir"
check "byteflip runs" sh -c "'$byteflip' in >log"
check "Converted 2147483649 points." grep -qx 'Converted 2147483649 points.' log
# stat, not wc -c: coreutils' wc on i386 gives 4 for this size.
check "output size" test "$(stat -c %s in_swapped)" = "$size"
check "first word" test "$(bytes in_swapped 0)" = "04 03 02 01"
check "second word" test "$(bytes in_swapped 4)" = "08 07 06 05"
check "word at 2 GiB" test "$(bytes in_swapped 2147483648)" = "24 23 22 21"
check "a zero word at 4 GiB" test "$(bytes in_swapped 4294967296)" = "00 00 00 00"
check "last word" test "$(bytes in_swapped 8589934592)" = "14 13 12 11"
[ "$fails" = 0 ] || sed 's/^/    byteflip: /' log 2>/dev/null
echo "bigcount: $passes passed, $fails failed"
[ "$fails" = 0 ]
