#!/bin/bash
# The bash completion of the five tools, in a real bash: each tool's
# completion function is called as bash calls it (COMP_WORDS, COMP_CWORD)
# in a folder of FITS files made by the library and of raw files, and the
# candidates it leaves in COMPREPLY are checked. The HDUs that it reads
# from a file's headers are held against the library's own view of the
# file, for the test's files and the fuzzing corpus, and odd or hostile
# files must neither hang it nor make it offer what is not there.
#   completion_test.sh COMPLETION FITSMAKE CORPUS
comp=$1
fitsmake=$2
corpus=$3
tmp=$(mktemp -d /tmp/completiontest-XXXXXX)
trap 'rm -rf "$tmp"' EXIT
fails=0
passes=0
pass() { passes=$((passes + 1)); }
fail() {
	fails=$((fails + 1))
	echo "FAIL: $1"
	[ -n "${2-}" ] && printf '%s\n' "$2" | sed 's/^/    /'
}
# same DESCRIPTION WANT GOT
same() {
	if [ "$2" = "$3" ]; then pass; else
		fail "$1" "$(diff <(printf '%s\n' "$2") <(printf '%s\n' "$3"))"; fi
}

. "$comp" || { echo "FAIL: $comp does not load"; exit 1; }
# compopt works only while bash itself runs a completion: here it notes
# the options asked for.
opts=
compopt() { opts+=" $*"; }

cd "$tmp" || exit 1
mk() { "$fitsmake" "$@" || fail "fitsmake $*"; }
mk fixture obs.fits
mk heap "my data.fits"
mk groups g.fits
mk compressed c.fits
mk var v.fits
cp obs.fits OBS.FIT
gzip -c obs.fits >obs.fits.gz
mkdir sub
cp obs.fits sub/t.fits
: >notes.txt
: >a.hdr
: >a.dat
: >b.hdr
: >c.dat
: >x.pkmb
: >y.PKMB
: >z.txt

# The HDUs of each file, as the completion reads them and as the library
# does.
for f in obs.fits "my data.fits" g.fits c.fits v.fits; do
	same "the HDUs of $f, as the library reads them" "$("$fitsmake" list "$f")" "$(_pkmb_hdus "$f")"
done
# A newline and a byte that is not ASCII in a comment: read past, as the
# library reads past them.
mkdir hostile
cp obs.fits hostile/comment.fits
at=$(grep -abo 'fixture' hostile/comment.fits | head -1 | cut -d: -f1)
printf '\n\351' | dd of=hostile/comment.fits bs=1 seek="$at" conv=notrunc status=none
same "a newline and a byte not ASCII in a comment" "$("$fitsmake" list obs.fits)" "$(_pkmb_hdus hostile/comment.fits)"
# The fuzzing corpus: where the library and the completion both read an
# HDU, they see the same; one of them may stop before the other.
n=0
for f in "$corpus"/*.fits; do
	a=$("$fitsmake" list "$f" 2>/dev/null)
	b=$(timeout 20 bash -c '. "$1"; _pkmb_hdus "$2"' sh "$comp" "$f")
	case $a in "$b"*) ;; *) case $b in "$a"*) ;; *)
		fail "corpus $(basename "$f"): the completion and the library differ" \
			"$(diff <(printf '%s\n' "$a") <(printf '%s\n' "$b"))" ;;
	esac ;; esac
	n=$((n + 1))
done
[ "$n" -gt 10 ] && pass || fail "the corpus has files ($n)"

# Odd and hostile files: each is read within the bounds, and offers only
# what is there. card TEXT: one 80-character card.
card() { printf '%-80s' "$1"; }
fill() { head -c "$1" /dev/zero | tr '\0' ' '; }
primary() { card 'SIMPLE  =                    T'; card 'BITPIX  =                    8'; card 'NAXIS   =                    0'; card END; fill $((2880 - 320)); }
# table NAME: an empty binary table of one column.
table() {
	card "XTENSION= 'BINTABLE'"; card 'BITPIX  =                    8'; card 'NAXIS   =                    2'
	card 'NAXIS1  =                    4'; card 'NAXIS2  =                    0'; card 'PCOUNT  =                    0'
	card 'GCOUNT  =                    1'; card 'TFIELDS =                    1'; card "TTYPE1  = 'V'"
	card "TFORM1  = '1J'"; card "EXTNAME = '$1'"; card END; fill $((2880 - 12 * 80))
}
walk() { timeout 60 bash -c '. "$1"; _pkmb_hdus "$2"' sh "$comp" "$1"; }
cd hostile || exit 1
{ card 'SIMPLE  =                    T'; fill $((2000 * 2880 - 80)); } >noend.fits
same "a header with no END: nothing" "" "$(walk noend.fits)"
{ primary; for i in $(seq 300); do table "T$i"; done; } >many.fits
got=$(walk many.fits)
same "300 tables: the first 127 of them" "128 127 H	127	table	T127" \
	"$(grep -c ^H <<<"$got") $(grep -c ^C <<<"$got") $(grep ^H <<<"$got" | tail -1)"
{ card 'SIMPLE  =                    T'; card 'BITPIX  =                    8'; card 'NAXIS   =                    1'
  card 'NAXIS1  =       99999999999999'; card END; fill $((2880 - 400)); table AFTER; } >beyond.fits
same "data that runs past the end of the file" "H	0	image	" "$(walk beyond.fits)"
{ card 'SIMPLE  =                    T'; card 'BITPIX  =                  -64'; card 'NAXIS   =                    2'
  card 'NAXIS1  =      999999999999999'; card 'NAXIS2  =      999999999999999'; card END; fill $((2880 - 480)); } >huge.fits
same "a data size past 2^53 bytes: nothing" "" "$(walk huge.fits)"
{ primary; table CUT | head -c 1000; } >cut.fits
same "a header cut short" "H	0	image	" "$(walk cut.fits)"
# A header of 10 records, read in chunks of 1, 2, 4 and 8: its column
# named at the end of it.
{ primary; table LONG | head -c 640; for i in $(seq 338); do card "COMMENT $i"; done
  card "TFORM1  = '1J'"; card "TTYPE1  = 'LAST'"; card "EXTNAME = 'LONG'"; card END
  fill $((10 * 2880 - 350 * 80)); table NEXT; } >long.fits
same "a header of 10 records" "$("$fitsmake" list long.fits)" "$(walk long.fits)"
same "a header of 10 records: its column, and the table after it" "C	1	column	LAST H	2	table	NEXT" \
	"$(walk long.fits | sed -n 3,4p | tr '\n' ' ' | sed 's/ $//')"
# A heap of 3000 bytes after no rows: the next table two records on.
{ primary; table T1 | sed 's/PCOUNT  =                    0/PCOUNT  =                 3000/'; head -c 5760 /dev/zero; table T2; } >heap.fits
same "a heap that takes records of its own" "$("$fitsmake" list heap.fits)" "$(walk heap.fits)"
same "a heap: the table after it" "H	2	table	T2" "$(walk heap.fits | grep ^H | tail -1)"
{ primary; table T1 | sed 's/PCOUNT  =                    0/PCOUNT  =                   -1/'; table T2; } >negative.fits
same "a negative PCOUNT: no further" "H	0	image	" "$(walk negative.fits)"
{ primary; table T1 | sed 's/XTENSION=/XTENSIOM=/'; } >noxt.fits
same "an extension without XTENSION" "H	0	image	" "$(walk noxt.fits)"
mkfifo fifo.fits
same "a FIFO: nothing, and no wait" "" "$(walk fifo.fits)"
same "not a file: nothing" "" "$(walk nosuch.fits)"
# Names that the library would not read in FILE[NAME] (it fails, or opens
# another HDU): offered by number only.
{ primary; table "O''BRIEN [1]"; table 'A,B'; table 'A:B'; table '12'; table 'P'; table 'Primary'
  table ' LEAD'; table 'A=B'; table 'FLUX DENSITY'; table 'X-1.B+'; } >names.fits
{ primary; table ' LEAD'; } >one.fits
cd .. || exit 1

# The candidates: COMMAND|WORD|...|WORD => CANDIDATE|... (in any order),
# the last word the one completed.
cases=(
	"fieldstrip|o => obs.fits"
	"fieldstrip|obs => obs.fits"
	"fieldstrip|O => OBS.FIT"
	"fieldstrip|obs.fits => obs.fits|obs.fits[1]|obs.fits[2]|obs.fits[3]|obs.fits[EVENTS]|obs.fits[OTHER]|obs.fits[LIST]"
	"?fieldstrip|obs.fits => obs.fits[1]|obs.fits[2]|obs.fits[3]|obs.fits[EVENTS]|obs.fits[OTHER]|obs.fits[LIST]"
	"fieldstrip|hostile/one.fits => hostile/one.fits[1]"
	"fieldstrip|hostile/names.fits[ => hostile/names.fits[1]|hostile/names.fits[2]|hostile/names.fits[3]|hostile/names.fits[4]|hostile/names.fits[5]|hostile/names.fits[6]|hostile/names.fits[7]|hostile/names.fits[8]|hostile/names.fits[9]|hostile/names.fits[10]|hostile/names.fits[FLUX DENSITY]|hostile/names.fits[X-1.B+]"
	"fieldstrip|hostile/names.fits[o => "
	"fieldstrip|hostile/names.fits[fl => hostile/names.fits[FLUX DENSITY]"
	"fieldstrip|obs.fits[ => obs.fits[1]|obs.fits[2]|obs.fits[3]|obs.fits[EVENTS]|obs.fits[OTHER]|obs.fits[LIST]"
	"fieldstrip|obs.fits[e => obs.fits[EVENTS]"
	"fieldstrip|obs.fits\\[L => obs.fits[LIST]"
	"fieldstrip|'obs.fits[3 => obs.fits[3]"
	"fieldstrip|my\\ d => my data.fits"
	"fieldstrip|\"my data.fits[ => my data.fits[1]|my data.fits[3]|my data.fits[HEAP]|my data.fits[PAIRS]"
	"fieldstrip|g.fits[ => g.fits[2]|g.fits[mixed]"
	"fieldstrip|c.fits[ => "
	"fieldstrip|v => v.fits"
	"fieldstrip|sub/ => sub/t.fits"
	"fieldstrip|s => sub"
	"fieldstrip|h => hostile"
	"fieldstrip|no => notes.txt"
	"fieldstrip|obs.fits[1]| => ID|ENERGY|LABEL|IMG|FLUX|FLAG"
	"fieldstrip|obs.fits[EVENTS]|f => FLUX|FLAG"
	"fieldstrip|obs.fits[events,1]|fl => FLUX|FLAG"
	"fieldstrip|obs.fits\\[1\\]|flux|ID|f => FLAG"
	"fieldstrip|'obs.fits[LIST]'| => A|B|C"
	"fieldstrip|obs.fits[1]|4|l => LABEL"
	"fieldstrip|obs.fits| => "
	"fieldstrip|obs.fits[0]| => "
	"fieldstrip|obs.fits[9]| => "
	"fieldstrip|g.fits[MIXED]| => Flux\\ Density|it\\'s|N"
	"?fieldstrip|g.fits[MIXED]| => Flux Density|it's|N"
	"?fieldstrip|g.fits[MIXED]|f => Flux Density"
	"fieldstrip|my\\ data.fits[PAIRS]| => N|W|U"
	"fieldstrip|hostile/many.fits[T12 => hostile/many.fits[T12]|hostile/many.fits[T120]|hostile/many.fits[T121]|hostile/many.fits[T122]|hostile/many.fits[T123]|hostile/many.fits[T124]|hostile/many.fits[T125]|hostile/many.fits[T126]|hostile/many.fits[T127]"
	"spanstrip|obs.fits[o => obs.fits[OTHER]"
	"spanstrip|obs.fits[1]| => "
	"spanstrip|obs.fits[1]|2| => "
	"blockjoin| => a|hostile|sub"
	"blockjoin|a => a"
	"blockjoin|a| => "
	"blockpad| => hostile|sub|x.pkmb|y.PKMB"
	"blockpad|x.pkmb| => hostile|sub|x.pkmb|y.PKMB"
	"blockpad|x.pkmb|y.PKMB| => "
	"blockpad|z => z.txt"
	"byteflip|n => notes.txt"
	"byteflip|a. => a.dat|a.hdr"
	"byteflip|a.dat| => "
)
# A case that begins with ? is a Tab that lists (COMP_TYPE 63), the rest a
# Tab that completes (9).
for c in "${cases[@]}"; do
	COMP_TYPE=9
	[[ $c == '?'* ]] && COMP_TYPE=63
	line=${c#'?'}
	IFS='|' read -ra COMP_WORDS <<<"${line%% => *}"
	COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
	# A line that ends in | completes an empty word.
	[[ ${c%% => *} == *'|' ]] && COMP_WORDS+=("") && COMP_CWORD=$((COMP_CWORD + 1))
	fn=$(complete -p "${COMP_WORDS[0]}" 2>/dev/null | sed -n 's/^complete -F \([^ ]*\) .*/\1/p')
	if [ -z "$fn" ]; then
		fail "$c: no completion for ${COMP_WORDS[0]}"
		continue
	fi
	COMPREPLY=()
	"$fn" "${COMP_WORDS[0]}" "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
	want=$(tr '|' '\n' <<<"${c#* => }" | sed '/^$/d' | LC_ALL=C sort)
	got=$(printf '%s\n' "${COMPREPLY[@]}" | sed '/^$/d' | LC_ALL=C sort)
	same "$c" "$want" "$got"
done

# The options: file names quoted as file names; a lone FITS file with no
# space after it, so that the bracket can follow; a whole table with one.
complete_opts() {
	opts=
	COMP_WORDS=("$@")
	COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
	COMPREPLY=()
	"_$1"
}
complete_opts fieldstrip o
same "fieldstrip o: file names, no space" " -o filenames -o nospace" "$opts"
complete_opts fieldstrip obs.fits[e
same "fieldstrip obs.fits[e: quoted as file names, a space after, in order" " -o filenames -o nosort" "$opts"
complete_opts fieldstrip obs.fits
same "fieldstrip obs.fits: the tables, no space" " -o filenames -o nospace -o filenames -o nosort" "$opts"
complete_opts fieldstrip hostile/one.fits
same "fieldstrip hostile/one.fits: its one table, a space after" " -o filenames -o nospace -o filenames -o nosort +o nospace" "$opts"
# A bracket typed unquoted: where more than one table is left, they go in
# as they stand, so that the bracket is not quoted by this Tab and the next
# one lists them; a lone table is quoted whole.
complete_opts fieldstrip obs.fits[
same "fieldstrip obs.fits[: the bracket left as typed" " -o filenames -o nosort -o noquote" "$opts"
complete_opts fieldstrip obs.fits[ev
same "fieldstrip obs.fits[ev: quoted" " -o filenames -o nosort" "$opts"
complete_opts fieldstrip 'obs.fits\['
same "fieldstrip obs.fits\\[: quoted as typed" " -o filenames -o nosort" "$opts"
complete_opts fieldstrip 'my\ data.fits['
same "fieldstrip my\\ data.fits[: quoted as typed" " -o filenames -o nosort" "$opts"

# HDU numbers in their order, [4] before [49], then the names in the
# order of their tables.
COMP_TYPE=63 complete_opts fieldstrip 'hostile/many.fits['
same "the numbers in order, then the names in the order of their tables" \
	"$(printf 'hostile/many.fits[%s]\n' $(seq 127); printf 'hostile/many.fits[T%s]\n' $(seq 127))" \
	"$(printf '%s\n' "${COMPREPLY[@]}")"

# In a real bash on a terminal (tmux), as a user types: Tab on a file of
# many tables rings, and the second Tab lists them; with the bracket
# typed, quoted or not, the same; a list of columns shows their names as
# they are, and what a Tab puts on the line is quoted.
if command -v tmux >/dev/null 2>&1; then
	printf '%s\n' "PS1='ready> '" ". '$comp'" "cd '$tmp'" >"$tmp/rc"
	sock=$tmp/tmux
	trap 'tmux -S "$sock" kill-server 2>/dev/null; rm -rf "$tmp"' EXIT
	tmux -S "$sock" new-session -d -x 300 -y 50 \
		env -i HOME="$tmp" TERM=xterm PATH="$PATH" INPUTRC=/dev/null bash --noprofile --rcfile "$tmp/rc" -i
	# screen WANT: waits up to 20 seconds for the screen to hold a line
	# WANT (a regular expression); fails when it does not.
	screen() {
		for _ in $(seq 200); do
			tmux -S "$sock" capture-pane -p >"$tmp/screen" 2>/dev/null
			grep -qE "$1" "$tmp/screen" && return 0
			sleep 0.1
		done
		return 1
	}
	# typed DESCRIPTION WANT KEYS...: the keys typed on a clear screen and
	# line, which must come to show the line WANT.
	typed() {
		td=$1 tw=$2
		shift 2
		tmux -S "$sock" send-keys C-u C-l
		if ! screen '^ready> ?$' || [ "$(grep -c . "$tmp/screen")" != 1 ]; then
			fail "on a terminal: a clear screen for $td" "$(sed '/^$/d' "$tmp/screen")"
			return
		fi
		tmux -S "$sock" send-keys "$@"
		if screen "$tw"; then pass; else fail "on a terminal: $td" "$(sed '/^$/d' "$tmp/screen")"; fi
	}
	tables='^obs\.fits\[1\] +obs\.fits\[2\] +obs\.fits\[3\] +obs\.fits\[EVENTS\] +obs\.fits\[OTHER\] +obs\.fits\[LIST\]$'
	typed "fieldstrip obs.fits, Tab, Tab: the tables" "$tables" 'fieldstrip obs.fits' Tab Tab
	typed "fieldstrip obs.fits[, Tab, Tab: the tables" "$tables" 'fieldstrip obs.fits[' Tab Tab
	typed "fieldstrip obs.fits\\[, Tab, Tab: the tables" "$tables" 'fieldstrip obs.fits\[' Tab Tab
	typed "fieldstrip obs.fits[ev, Tab: the table, quoted" '^ready> fieldstrip obs\.fits\\\[EVENTS\\\] ?$' 'fieldstrip obs.fits[ev' Tab
	typed "a list of columns: their names as they are" "^Flux Density +N +it's\$" 'fieldstrip g.fits[MIXED] ' Tab Tab
	typed "a column on the line: quoted" '^ready> fieldstrip g\.fits\[MIXED\] Flux\\ Density ?$' 'fieldstrip g.fits[MIXED] F' Tab
	typed "fieldstrip hostile/many.fits[4, Tab, Tab: 4 before 49" \
		"^many\.fits\[4\]$(printf ' +many\\.fits\\[%s\\]' {40..49})\$" \
		'fieldstrip hostile/many.fits[4' Tab Tab
else
	echo "SKIPPED: completion on a terminal: tmux is not installed"
fi

echo "$passes passed, $fails failed"
[ "$fails" = 0 ]
