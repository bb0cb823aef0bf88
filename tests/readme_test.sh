#!/bin/bash
# The README's examples, run as they stand. Each block of its Examples
# section is a transcript: a line "$ COMMAND", then what the command
# prints (standard output and error). Every command is run in bash, in
# order, with the tools of TOOLDIR first on PATH, and the block is held
# against what they printed. Twice: in demo-out/ after the demo, without
# the section's first block (which makes the demo's files elsewhere), and
# in an empty folder, with it.
#
# What may differ from a machine to another: the free space that blockpad
# names. Blanks at the end of a line, and blank lines at the end of a
# block, are not compared.
#   readme_test.sh SOURCE TOOLDIR
src=$1
tooldir=$(cd "$2" && pwd)
tmp=$(mktemp -d /tmp/readmetest-XXXXXX)
trap 'rm -rf "$tmp"' EXIT
fails=0
passes=0
pass() { passes=$((passes + 1)); }
fail() {
	fails=$((fails + 1))
	echo "FAIL: $1"
	[ -n "${2-}" ] && printf '%s\n' "$2" | sed 's/^/    /'
}

# The blocks of the Examples section, each in $tmp/blocks/N, unindented.
mkdir "$tmp/blocks"
awk -v dir="$tmp/blocks" '
	/^## / { on = ($0 == "## Examples"); next }
	!on { next }
	/^    / { if (!inblock) { n++; inblock = 1; blank = 0 }
		while (blank > 0) { print "" > (dir "/" n); blank-- }
		print substr($0, 5) > (dir "/" n); next }
	/^$/ && inblock { blank++; next }
	{ inblock = 0; blank = 0 }
' "$src/README.md"
nblocks=$(ls "$tmp/blocks" | wc -l)
[ "$nblocks" -gt 5 ] && pass || fail "the README's Examples have blocks ($nblocks)"

# What is compared: no blanks at the ends of lines or blank lines at the
# end, and the free space a number of its own.
norm() {
	sed -e 's/[[:space:]]*$//' \
		-e 's/\(but its file system has only \)[0-9][0-9]*\( free\)/\1N\2/' "$1" |
		sed -e :a -e '/^\n*$/{$d;N;ba' -e '}'
}

# runblock DIR N: the commands of block N run in DIR, as a transcript.
runblock() {
	while IFS= read -r line; do
		case $line in
		'$ '*)
			printf '%s\n' "$line"
			(cd "$1" && PATH=$tooldir:$PATH bash -c "${line#\$ }" 2>&1)
			;;
		esac
	done <"$tmp/blocks/$2"
}

# examples WHERE DIR FIRST: blocks FIRST to the last, run in DIR.
examples() {
	for n in $(seq "$3" "$nblocks"); do
		if ! head -1 "$tmp/blocks/$n" | grep -q '^\$ '; then
			fail "$1: block $n is not a transcript" "$(cat "$tmp/blocks/$n")"
			continue
		fi
		runblock "$2" "$n" >"$tmp/got"
		norm "$tmp/blocks/$n" >"$tmp/want.n"
		norm "$tmp/got" >"$tmp/got.n"
		if cmp -s "$tmp/want.n" "$tmp/got.n"; then pass; else
			fail "$1: block $n, $(head -1 "$tmp/blocks/$n")" "$(diff "$tmp/want.n" "$tmp/got.n")"
		fi
	done
}

mkdir "$tmp/clone"
if (cd "$tmp/clone" && sh "$src/scripts/demo" "$tooldir") >"$tmp/demo.out" 2>&1; then
	pass
	examples "in demo-out/ after the demo" "$tmp/clone/demo-out" 2
else
	fail "the demo" "$(tail -20 "$tmp/demo.out")"
fi
mkdir "$tmp/empty"
examples "in an empty folder" "$tmp/empty" 1

echo "$passes passed, $fails failed"
[ "$fails" = 0 ]
