# bash completion for the pkmbtools: blockjoin, blockpad, byteflip,
# fieldstrip and spanstrip.
#
# blockjoin completes the base names of .hdr and .dat pairs, blockpad its
# two .pkmb files, byteflip any file. fieldstrip and spanstrip complete a
# FITS file, then inside the brackets the tables of that file, by number
# and by EXTNAME (obs.fits[1], obs.fits[EVENTS]; by number only a name
# that the library would not read there); fieldstrip then the column names
# of the table named (TTYPEn).
#
# A FITS file's headers are read with dd and awk, in whole 2880-byte
# records of 36 cards, and its data is skipped by the size that its header
# gives, as the FITS standard reckons it; no tool of the suite is run. The walk stops at the first thing that is not
# FITS as the standard lays it out, and after at most _pkmb_maxhdus HDUs and
# _pkmb_maxrecs header records, so that no file, however large or odd, can
# hold up the shell.

_pkmb_maxhdus=128
_pkmb_maxrecs=1024

# The HDUs of the FITS file FILE, one line each: H, its number (0 for the
# primary), its kind (table, image or other) and its EXTNAME, tab between;
# after a table, for each column that has a TTYPEn, a line C, the table's
# number, "column" and the column's name. Only HDUs whose header is whole
# and sane are listed, in order, up to the first that is not.
_pkmb_walk='
function quoted(s) {
	gsub(/\047/, "\047\\\047\047", s)
	return "\047" s "\047"
}
# Records n to n + k - 1 of the file (from 0), as many of them as can be
# had whole; a long header is read in chunks that double, so that
# few reads take it, and little of the data after it. A stray byte that
# is not ASCII, as in a comment, is read past as the library does; names
# that hold one are not offered.
function records(n, k,   cmd, line, lines, r) {
	if (k > maxrecs - nrecs)
		k = maxrecs - nrecs
	if (k <= 0)
		return ""
	nrecs += k
	cmd = "dd if=" quoted(file) " bs=2880 skip=" sprintf("%.0f", n) " count=" k " 2>/dev/null"
	lines = 0
	r = ""
	while ((cmd | getline line) > 0)
		r = r (lines++ ? "\n" : "") line
	close(cmd)
	# The line that the last newline ended is whole: put it back.
	if (length(r) % 2880 == 2879)
		r = r "\n"
	return substr(r, 1, length(r) - length(r) % 2880)
}
# A name to offer: printable, and not blank.
function name(s) {
	return s ~ /^[ -~]*$/ && s ~ /[^ ]/ ? s : ""
}
# Reads the header that begins at record start: the first value of each
# keyword into kw[], the first keyword into first. Returns the number of
# records it takes, 0 when it has no END within the records that can be had.
function header(start,   n, k, r, i, card, key) {
	split("", kw)
	first = ""
	n = 0
	for (k = 1; ; k *= 2) {
		r = records(start + n, k)
		if (r == "")
			return 0
		for (i = 0; i * 80 < length(r); i++) {
			card = substr(r, i * 80 + 1, 80)
			key = substr(card, 1, 8)
			sub(/ +$/, "", key)
			if (n == 0 && i == 0)
				first = key
			if (key == "END")
				return n + int(i / 36) + 1
			if (substr(card, 9, 2) == "= " && !(key in kw))
				kw[key] = substr(card, 11)
		}
		n += length(r) / 2880
	}
}
# An integer keyword: its value, dflt when it is absent; anything else
# makes the header odd.
function integer(key, dflt,   v) {
	if (!(key in kw)) {
		if (dflt == "")
			odd = 1
		return dflt + 0
	}
	v = kw[key]
	sub(/\/.*/, "", v)
	gsub(/ /, "", v)
	if (v !~ /^[+-]?[0-9]+$/ || length(v) > 15) {
		odd = 1
		return 0
	}
	return v + 0
}
# A string keyword: its value without the quotes and trailing blanks, ""
# when it is absent or not a string.
function string(key,   v, out, i, c) {
	if (!(key in kw))
		return ""
	v = kw[key]
	sub(/^ +/, "", v)
	if (substr(v, 1, 1) != "\047")
		return ""
	out = ""
	for (i = 2; i <= length(v); i++) {
		c = substr(v, i, 1)
		if (c == "\047") {
			if (substr(v, i + 1, 1) != "\047")
				break
			i++
		}
		out = out c
	}
	sub(/ +$/, "", out)
	return out
}
function logical(key,   v) {
	v = kw[key]
	gsub(/ /, "", v)
	return substr(v, 1, 1)
}
BEGIN {
	file = ENVIRON["PKMB_FITS_FILE"]
	big = 2 ^ 53
	at = 0
	for (h = 0; h < maxhdus; h++) {
		n = header(at)
		if (n == 0 || first != (h == 0 ? "SIMPLE" : "XTENSION"))
			break
		odd = 0
		bitpix = integer("BITPIX", "")
		naxis = integer("NAXIS", "")
		if (bitpix != 8 && bitpix != 16 && bitpix != 32 && bitpix != 64 && bitpix != -32 && bitpix != -64)
			odd = 1
		if (naxis < 0 || naxis > 999)
			odd = 1
		# The data: |BITPIX| GCOUNT (PCOUNT + NAXIS1 ... NAXISm) bits;
		# random groups (GROUPS = T, NAXIS1 = 0) only in the primary,
		# where NAXIS1 is left out of the product. An axis of 0 otherwise
		# means no array.
		groups = h == 0 && logical("GROUPS") == "T" && integer("NAXIS1", "") == 0
		prod = naxis > 0 ? 1 : 0
		for (i = 1; i <= naxis && !odd; i++) {
			v = integer("NAXIS" i, "")
			if (v < 0)
				odd = 1
			else if (!(i == 1 && groups))
				prod *= v
		}
		if (h == 0 && !groups) {
			pcount = 0
			gcount = 1
		} else {
			pcount = integer("PCOUNT", h == 0 ? "0" : "")
			gcount = integer("GCOUNT", h == 0 ? "1" : "")
		}
		if (pcount < 0 || gcount < 0)
			odd = 1
		bytes = (bitpix < 0 ? -bitpix : bitpix) / 8 * gcount * (pcount + prod)
		if (odd || bytes > big)
			break
		kind = "image"
		if (h > 0) {
			xt = string("XTENSION")
			if (xt == "BINTABLE" && logical("ZIMAGE") != "T" || xt == "TABLE")
				kind = "table"
			else if (xt != "IMAGE" && xt != "BINTABLE")
				kind = "other"
		}
		tfields = kind == "table" ? integer("TFIELDS", "") : 0
		if (odd || tfields < 0 || tfields > 999)
			break
		print "H\t" h "\t" kind "\t" name(string("EXTNAME"))
		for (i = 1; i <= tfields; i++)
			if ((v = name(string("TTYPE" i))) != "")
				print "C\t" h "\tcolumn\t" v
		at += n + int((bytes + 2879) / 2880)
		if (at > big)
			break
	}
}'

_pkmb_hdus() {  # FILE
	[[ -f $1 && -r $1 ]] || return 0
	PKMB_FITS_FILE=$1 LC_ALL=C command awk -v maxhdus="$_pkmb_maxhdus" \
		-v maxrecs="$_pkmb_maxrecs" "$_pkmb_walk" </dev/null 2>/dev/null
}

# A word as the shell will pass it: without its quotes or backslashes.
_pkmb_dequote() {  # WORD; sets REPLY
	local w=$1
	REPLY=
	case $w in
	\'*) w=${w#\'}; REPLY=${w%\'}; return ;;
	\"*) w=${w#\"}; REPLY=${w%\"}; return ;;
	esac
	while [[ $w == *\\* ]]; do
		REPLY+=${w%%\\*}
		w=${w#*\\}
		REPLY+=${w:0:1}
		w=${w:1}
	done
	REPLY+=$w
}

# The name of a file as the shell reads it, with a leading ~/ expanded.
_pkmb_path() {  # NAME; sets REPLY
	REPLY=$1
	[[ $REPLY == "~/"* ]] && REPLY=$HOME/${REPLY#"~/"}
	return 0
}

# Adds the directories and the files that begin with CUR and end in one of
# SUFFIXES (in any case); when no such file begins with CUR, every file
# that does. With no suffix given, every file.
_pkmb_files() {  # CUR SUFFIX...
	local cur=$1 f s ok
	local -a files=() others=()
	shift
	compopt -o filenames 2>/dev/null
	while IFS= read -r f; do
		_pkmb_path "$f"
		if [[ -d $REPLY ]]; then
			COMPREPLY+=("$f")
			continue
		fi
		ok=$(($# == 0))
		for s; do
			[[ ${f,,} == *."$s" ]] && ok=1
		done
		if ((ok)); then files+=("$f"); else others+=("$f"); fi
	done < <(compgen -f -- "$cur")
	((${#files[@]})) || files=("${others[@]}")
	COMPREPLY+=("${files[@]}")
}

# The FITS files that begin with CUR, a lone file with no space after it;
# when CUR is itself a file that has tables, those tables in its place.
# A Tab that changes the line makes readline try once more before it
# lists, so that where there are tables to choose from, such a Tab inserts
# nothing (the file itself stays among the candidates, and the bell
# rings): the second Tab lists them (COMP_TYPE 63, without the file).
_pkmb_fitsfile() {  # CUR (dequoted)
	local f
	local -a files
	_pkmb_files "$1" fits fit fts
	if ((${#COMPREPLY[@]} == 1)); then
		_pkmb_path "${COMPREPLY[0]}"
		[[ -f $REPLY ]] && compopt -o nospace 2>/dev/null
	fi
	_pkmb_path "$1"
	[[ -f $REPLY ]] || return 0
	files=("${COMPREPLY[@]}")
	COMPREPLY=()
	_pkmb_tables "$1" ""
	((${#COMPREPLY[@]})) || { COMPREPLY=("${files[@]}"); return 0; }
	local choose=0
	((${#COMPREPLY[@]} > 1)) && [[ ${COMP_TYPE-9} == 9 ]] && choose=1
	((choose)) || compopt +o nospace 2>/dev/null
	for f in "${files[@]}"; do
		[[ $f == "$1" ]] && ((!choose)) || COMPREPLY+=("$f")
	done
	return 0
}

# Whether the library reads NAME as a table's name in FILE[NAME]: letters,
# digits and a few marks, beginning with a letter (a number is an HDU's
# number), and not the primary's own names. Others are offered by number.
_pkmb_byname() {  # NAME
	[[ $1 =~ ^[A-Za-z_][A-Za-z0-9_.+\ -]*$ && ${1^^} != P && ${1^^} != PRIMARY ]]
}

# The tables of the FITS file FILE, as FILE[N] and FILE[EXTNAME], for those
# whose number or name begins with INNER (a name in any case): the numbers
# in order, then the names in the order of their tables. Where the word
# typed (RAW) holds a bracket that is not quoted and more than one table
# is left, they are inserted as they stand, so that the next Tab lists
# them rather than quoting the bracket first.
_pkmb_tables() {  # FILE INNER [RAW]
	local file=$1 inner=${2^^} raw=${3-} tag num kind name
	local -a names=()
	local -A seen=()
	compopt -o filenames -o nosort 2>/dev/null
	_pkmb_path "$file"
	while IFS=$'\t' read -r tag num kind name; do
		[[ $tag == H && $kind == table ]] || continue
		[[ $num == "$inner"* ]] && COMPREPLY+=("$file[$num]")
		if [[ -n $name && ${name^^} == "$inner"* && -z ${seen[${name^^}]-} ]] && _pkmb_byname "$name"; then
			names+=("$file[$name]")
			seen[${name^^}]=1
		fi
	done < <(_pkmb_hdus "$REPLY")
	COMPREPLY+=("${names[@]}")
	if [[ $raw == *\[* && $raw != *[\\\'\"]* ]] && ((${#COMPREPLY[@]} > 1)); then
		for name in "${COMPREPLY[@]}"; do
			[[ $name =~ ^[A-Za-z0-9_./+,-]*\[[A-Za-z0-9_.+-]*\]$ ]] || return 0
		done
		compopt -o noquote 2>/dev/null
	fi
	return 0
}

# The columns of the table that the first argument names (FILE[N] or
# FILE[EXTNAME]) that begin with CUR, in any case, leaving out those named
# in the words before.
_pkmb_columns() {  # TABLE CUR WORD...
	local table=$1 cur=${2^^} file sel want= tag num kind name w
	local -A given=()
	shift 2
	[[ $table == *\[*\]* ]] || return 0
	file=${table%%\[*}
	sel=${table#*\[}
	sel=${sel%%\]*}
	sel=${sel%%,*}
	sel=${sel^^}
	for w; do
		_pkmb_dequote "$w"
		[[ -n $REPLY ]] && given[${REPLY^^}]=1
	done
	_pkmb_path "$file"
	while IFS=$'\t' read -r tag num kind name; do
		if [[ $tag == H ]]; then
			[[ -z $want && $kind == table ]] &&
				[[ $sel == "$num" || $sel == "${name^^}" ]] && want=$num
		elif [[ $num == "$want" && ${name^^} == "$cur"* && -z ${given[${name^^}]-} ]]; then
			# A list shows the names as they are; what goes on the line
			# is quoted.
			if [[ ${COMP_TYPE-9} == 63 ]]; then w=$name; else printf -v w '%q' "$name"; fi
			COMPREPLY+=("$w")
		fi
	done < <(_pkmb_hdus "$REPLY")
}

_pkmb_fits() {  # the FITS file and its table as the first argument
	_pkmb_dequote "$1"
	local cur=$REPLY
	if [[ $cur == *\[* ]]; then
		_pkmb_tables "${cur%%\[*}" "${cur#*\[}" "$1"
	else
		_pkmb_fitsfile "$cur"
	fi
}

_fieldstrip() {
	COMPREPLY=()
	local cur=${COMP_WORDS[COMP_CWORD]}
	if ((COMP_CWORD == 1)); then
		_pkmb_fits "$cur"
	elif ((COMP_CWORD > 1)); then
		_pkmb_dequote "${COMP_WORDS[1]}"
		local table=$REPLY
		_pkmb_dequote "$cur"
		_pkmb_columns "$table" "$REPLY" "${COMP_WORDS[@]:2:COMP_CWORD-2}"
	fi
	return 0
}

# spanstrip: the table, then a first row and a count, which have nothing
# to complete.
_spanstrip() {
	COMPREPLY=()
	((COMP_CWORD == 1)) && _pkmb_fits "${COMP_WORDS[1]}"
	return 0
}

# blockjoin: a base name, whose .hdr and .dat it reads.
_blockjoin() {
	COMPREPLY=()
	((COMP_CWORD == 1)) || return 0
	_pkmb_dequote "${COMP_WORDS[1]}"
	local f base
	local -A seen=()
	compopt -o filenames 2>/dev/null
	while IFS= read -r f; do
		_pkmb_path "$f"
		if [[ -d $REPLY ]]; then
			COMPREPLY+=("$f")
		elif [[ $f == ?*.hdr ]]; then
			base=${f%.hdr}
			_pkmb_path "$base"
			if [[ -f $REPLY.dat && -z ${seen[$base]-} ]]; then
				COMPREPLY+=("$base")
				seen[$base]=1
			fi
		fi
	done < <(compgen -f -- "$REPLY")
	return 0
}

# blockpad: a block file and a tape file, both raw multibeam files, then a
# count.
_blockpad() {
	COMPREPLY=()
	if ((COMP_CWORD == 1 || COMP_CWORD == 2)); then
		_pkmb_dequote "${COMP_WORDS[COMP_CWORD]}"
		_pkmb_files "$REPLY" pkmb
	fi
	return 0
}

# byteflip: any file of 32-bit words.
_byteflip() {
	COMPREPLY=()
	if ((COMP_CWORD == 1)); then
		_pkmb_dequote "${COMP_WORDS[1]}"
		_pkmb_files "$REPLY"
	fi
	return 0
}

complete -F _fieldstrip fieldstrip
complete -F _spanstrip spanstrip
complete -F _blockjoin blockjoin
complete -F _blockpad blockpad
complete -F _byteflip byteflip
