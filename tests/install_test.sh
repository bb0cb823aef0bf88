#!/bin/sh
# Installs into a scratch DESTDIR and uninstalls again, and builds the
# Debian package and has lintian check it, then runs each installed tool's
# usage path and checks the manual pages and the package's contents.
#   install_test.sh BUILDDIR install|package
set -u
src=$(cd "$(dirname "$0")/.." && pwd)
build=$1
what=$2
tmp=$(mktemp -d /tmp/installtest-XXXXXX)
trap 'rm -rf "$tmp"' EXIT
fails=0
passes=0
check() {  # check DESCRIPTION COMMAND...
	d=$1
	shift
	if "$@" >"$tmp/out" 2>&1; then
		passes=$((passes + 1))
	else
		fails=$((fails + 1))
		echo "FAIL: $d"
		sed 's/^/    /' "$tmp/out"
	fi
}
tools="blockjoin blockpad byteflip fieldstrip spanstrip"

# The usage path of each tool in ROOT/bin: its first line of output and
# its exit status.
usages() {
	root=$1
	check "blockjoin usage" sh -c "[ \"\$('$root/bin/blockjoin')\" = 'usage:  blockjoin basefilename' ]"
	check "blockpad usage" sh -c "'$root/bin/blockpad' | grep -qx 'usage:  blockpad blockfile tapefile number'"
	check "byteflip prompt" sh -c "'$root/bin/byteflip' | grep -qx 'Please enter a filename for the input data file after \"ingest\".' && ! '$root/bin/byteflip' >/dev/null"
	check "fieldstrip usage" sh -c "'$root/bin/fieldstrip' | head -1 | grep -q '^usage:  fieldstrip fitsfile.fits\[HDU\] COLNUM1'"
	check "spanstrip usage" sh -c "'$root/bin/spanstrip' | head -1 | grep -q '^usage:  spanstrip fitsfile.fits\[3\] 1 7'"
	# The helper of the README's examples: its usage, and a table made
	# and shown.
	check "fitssample usage, status 2" sh -c "'$root/bin/fitssample' 2>&1 | grep -q '^usage: fitssample make FILE NROWS' && ! '$root/bin/fitssample' 2>/dev/null"
	rm -f "$tmp/sample.fits"
	check "fitssample makes a table" "$root/bin/fitssample" make "$tmp/sample.fits" 3
	check "fitssample shows it" sh -c "[ \"\$('$root/bin/fitssample' show '$tmp/sample.fits[1]')\" = '  table SOURCES: 3 rows, 8 columns: ID TIME RA DEC FLUX FLAG NAME SPECTRUM' ]"
}

# The bash completion in ROOT/share/bash-completion/completions: a file
# for each tool's name, which gives that tool its completion when bash
# reads it, as bash-completion does the first time the name is typed (and
# through bash-completion itself, where it is installed, with ROOT/share
# among the folders it looks in).
completions() {
	root=$1
	dir=$root/share/bash-completion/completions
	check "the completion is a file" test -f "$dir/fieldstrip" -a ! -L "$dir/fieldstrip"
	for t in $tools; do
		check "$t completion installed" test -f "$dir/$t"
		check "$t completion read by bash" sh -c "bash --norc --noprofile -c '. \"$dir/$t\" && complete -p $t' | grep -qx 'complete -F _$t $t'"
	done
	for t in blockjoin blockpad byteflip spanstrip; do
		check "$t completion a link to fieldstrip's" test "$(readlink "$dir/$t")" = fieldstrip
	done
	bc=/usr/share/bash-completion/bash_completion
	if [ -f "$bc" ]; then
		for t in $tools; do
			check "$t completion found by bash-completion" sh -c "XDG_DATA_DIRS='$root/share' bash --norc --noprofile -c '. $bc; __load_completion $t && complete -p $t' | grep -qx 'complete -F _$t $t'"
		done
	else
		echo "SKIPPED: bash-completion loading the completions: $bc is not installed"
	fi
}

# The Slurm array script in ROOT/share/pkmbtools, installed for the tools
# in BINDIR: its argument checks, run from there.
slurmarray() {
	root=$1
	sa=$root/share/pkmbtools/slurm-array
	check "slurm-array installed, executable" test -x "$sa"
	check "slurm-array looks for the tools in $2" grep -qx "bindir='$2'" "$sa"
	printf 'words.dat\n' >"$tmp/list"
	refuses "slurm-array, an unknown tool" 2 "slurm-array: cp: not a pkmbtools tool (blockjoin, blockpad, byteflip, fieldstrip, spanstrip)" \
		env SLURM_ARRAY_TASK_ID=1 "$sa" cp "$tmp/list"
	refuses "slurm-array, no list" 2 "slurm-array: $tmp/nolist: no such list" \
		env SLURM_ARRAY_TASK_ID=1 "$sa" byteflip "$tmp/nolist"
	refuses "slurm-array, not an array task" 2 "slurm-array: no SLURM_ARRAY_TASK_ID: run as a job array, sbatch --array=1-N ... byteflip $tmp/list" \
		env -u SLURM_ARRAY_TASK_ID "$sa" byteflip "$tmp/list"
	refuses "slurm-array, a task past the end of the list" 2 "slurm-array: task number 2 is past the end of $tmp/list, which has 1 line" \
		env SLURM_ARRAY_TASK_ID=2 "$sa" byteflip "$tmp/list"
	check "slurm-array argument checks record nothing" test ! -e "$tmp/list.status"
}

# refuses DESCRIPTION STATUS STDERR COMMAND...: the command ends with
# STATUS, prints nothing on standard output and STDERR on standard error.
refuses() {
	rd=$1 want=$2
	printf '%s\n' "$3" >"$tmp/r.want"
	shift 3
	"$@" >"$tmp/r.out" 2>"$tmp/r.err"
	got=$?
	check "$rd: status $want (got $got)" test "$got" = "$want"
	check "$rd: nothing on standard output" test ! -s "$tmp/r.out"
	check "$rd: the message" cmp "$tmp/r.want" "$tmp/r.err"
}

# scripts/setup's advice to a user who is not root, where all that the
# build needs is missing: with sudo where there is one, and without it
# where there is none. Run as nobody where the test runs as root, with a
# PATH of its own that holds only what the script runs besides.
setupadvice() {
	sa=$tmp/setupadvice
	for with in sudo nosudo; do
		rm -rf "$sa"
		mkdir -p "$sa/bin"
		cp "$src/scripts/setup" "$sa/setup"
		for c in id sort tr sed; do ln -s "$(command -v $c)" "$sa/bin/$c"; done
		[ $with = nosudo ] || printf '#!/bin/sh\nexit 1\n' >"$sa/bin/sudo"
		chmod a+x "$tmp" && chmod -R a+rX "$sa"
		chmod a+x "$sa/bin/sudo" 2>/dev/null
		asuser=""
		[ "$(id -u)" != 0 ] || asuser="setpriv --reuid=nobody --regid=nogroup --clear-groups"
		(cd "$sa" && $asuser env -i PATH="$sa/bin" /bin/sh ./setup build) >"$sa/out" 2>&1
		check "scripts/setup, missing what it needs, $with: fails" test $? = 1
		if [ $with = sudo ]; then
			want="setup: install them with: sudo apt-get update && sudo apt-get install cmake g++ gzip libcfitsio-dev make pkg-config"
		else
			want="setup: install them, as root, with: apt-get update && apt-get install cmake g++ gzip libcfitsio-dev make pkg-config"
		fi
		check "scripts/setup, missing what it needs, $with: the advice" grep -qxF "$want" "$sa/out"
	done
}

case $what in
install)
	setupadvice
	check "cmake --install" env DESTDIR="$tmp/dest" cmake --install "$build" --prefix /opt/pk
	for t in $tools fitssample; do
		check "$t installed" test -x "$tmp/dest/opt/pk/bin/$t"
		page=$tmp/dest/opt/pk/share/man/man1/$t.1.gz
		check "$t.1.gz installed" test -f "$page"
		check "$t.1.gz renders without warnings" sh -c "gzip -dc '$page' | groff -man -ww -z 2>&1 | grep . && exit 1 || exit 0"
	done
	check "nothing else in bin" sh -c "[ \$(ls '$tmp/dest/opt/pk/bin' | wc -l) = 6 ]"
	check "copyright installed" grep -q '^License: Expat' "$tmp/dest/opt/pk/share/doc/pkmbtools/copyright"
	check "changelog.gz installed" sh -c "gzip -dc '$tmp/dest/opt/pk/share/doc/pkmbtools/changelog.gz' | head -1 | grep -q '^pkmbtools ('"
	usages "$tmp/dest/opt/pk"
	completions "$tmp/dest/opt/pk"
	slurmarray "$tmp/dest/opt/pk" /opt/pk/bin
	make -s -C "$src" uninstall DESTDIR="$tmp/dest" PREFIX=/opt/pk >"$tmp/u.out" 2>&1
	check "make uninstall" test $? = 0
	check "make uninstall names what it removed" grep -qx "removed $tmp/dest/opt/pk/share/pkmbtools/slurm-array" "$tmp/u.out"
	check "make uninstall counts it" grep -qx "uninstalled pkmbtools from $tmp/dest/opt/pk: 20 files removed" "$tmp/u.out"
	check "make uninstall names a completion link it removed" grep -qx "removed $tmp/dest/opt/pk/share/bash-completion/completions/blockjoin" "$tmp/u.out"
	check "uninstall leaves no file" sh -c "[ -z \"\$(find '$tmp/dest' -type f)\" ]"
	check "uninstall leaves no link" sh -c "[ -z \"\$(find '$tmp/dest' -type l)\" ]"
	check "uninstall removes the script's folder" test ! -e "$tmp/dest/opt/pk/share/pkmbtools"
	make -s -C "$src" uninstall DESTDIR="$tmp/dest" PREFIX=/opt/pk >"$tmp/u.out" 2>"$tmp/u.err"
	check "make uninstall with nothing installed fails" test $? != 0
	check "make uninstall with nothing installed says so" grep -qx "make uninstall: nothing of pkmbtools is installed in $tmp/dest/opt/pk" "$tmp/u.err"
	check "make uninstall with nothing installed removes nothing" sh -c "! grep -q removed '$tmp/u.out'"

	# make install notes the folders it makes, and make uninstall removes
	# them once empty, and no other: not one that was there before, even
	# empty, nor one that holds a file of another.
	mk=$tmp/mk
	mkdir -p "$mk/opt/pk/share/man" "$mk/opt/pk/bin"
	: >"$mk/opt/pk/bin/other"
	make -s -C "$src" install DESTDIR="$mk" PREFIX=/opt/pk JOBS=2 >"$tmp/i.out" 2>&1
	check "make install" test $? = 0
	check "make install with no package beside it says nothing of one" sh -c "! grep -q shadow '$tmp/i.out'"
	check "make install installs the tools" test -x "$mk/opt/pk/bin/blockjoin"
	make -s -C "$src" uninstall DESTDIR="$mk" PREFIX=/opt/pk >"$tmp/u.out" 2>&1
	check "make uninstall after make install" test $? = 0
	check "make uninstall counts the files" grep -qx "uninstalled pkmbtools from $mk/opt/pk: 20 files removed" "$tmp/u.out"
	for sub in share/man/man1 share/doc/pkmbtools share/doc share/pkmbtools; do
		check "make uninstall removes $sub, which make install made" test ! -e "$mk/opt/pk/$sub"
		check "make uninstall names $sub" grep -qx "removed the empty folder $mk/opt/pk/$sub" "$tmp/u.out"
	done
	check "make uninstall leaves share/man, which was there" test -d "$mk/opt/pk/share/man"
	check "make uninstall leaves bin, with a file of another" test -f "$mk/opt/pk/bin/other"
	check "make uninstall leaves nothing of its own" sh -c "[ \"\$(find '$mk' -type f)\" = '$mk/opt/pk/bin/other' ]"
	# Into a DESTDIR that was not there, all the way up to it.
	make -s -C "$src" install DESTDIR="$mk/new" PREFIX=/opt/pk JOBS=2 >"$tmp/i.out" 2>&1
	check "make install into a new DESTDIR" test $? = 0
	make -s -C "$src" uninstall DESTDIR="$mk/new" PREFIX=/opt/pk >"$tmp/u.out" 2>&1
	check "make uninstall from a new DESTDIR" test $? = 0
	check "make uninstall removes the DESTDIR that make install made" test ! -e "$mk/new"
	check "make uninstall removes no folder above it" test -d "$mk"

	# Installed into a real prefix, the script runs a task with the
	# tool from that prefix, with no tool on PATH: a name with a space,
	# and a missing input, which fails and is recorded as failed.
	check "cmake --install, a prefix of its own" cmake --install "$build" --prefix "$tmp/pfx"
	mkdir "$tmp/run"
	printf '\001\002\003\004\005\006' >"$tmp/run/in put.dat"
	printf '"in put.dat"\nmissing.dat\n' >"$tmp/run/list"
	(cd "$tmp/run" && PATH=/usr/bin:/bin SLURM_ARRAY_TASK_ID=1 "$tmp/pfx/share/pkmbtools/slurm-array" byteflip list >out1 2>err1)
	check "slurm-array task 1: status 0" test $? = 0
	check "slurm-array task 1: the tool's output" grep -qx "Converted 2 points." "$tmp/run/out1"
	check "slurm-array task 1: the file it wrote" sh -c "printf '\004\003\002\001\000\000\006\005' | cmp - '$tmp/run/in put.dat_swapped'"
	(cd "$tmp/run" && PATH=/usr/bin:/bin SLURM_ARRAY_TASK_ID=2 "$tmp/pfx/share/pkmbtools/slurm-array" byteflip list >out2 2>err2)
	check "slurm-array task 2: the tool's status 1" test $? = 1
	printf '1\t0\tS\t"in put.dat"\n2\t1\tS\tmissing.dat\n' >"$tmp/expect"
	sed 's/^\([^\t]*\t[^\t]*\t\)[0-9][0-9]*\.[0-9][0-9]\t/\1S\t/' "$tmp/run/list.status" >"$tmp/got" 2>&1
	check "slurm-array: a status line per task: number, status, seconds, line" cmp "$tmp/expect" "$tmp/got"
	check "slurm-array task 2: the tool's message" grep -q "missing.dat" "$tmp/run/out2"
	;;
package)
	# make package: debhelper's build of the tree, without its tests
	# (they are running now).
	check "make package" make -s -C "$src" package DEBDIR="$tmp/pkg" JOBS=2
	deb=$(ls "$tmp"/pkg/pkmbtools_*.deb 2>/dev/null | head -1)
	check "a .deb was built" test -n "$deb"
	if [ -n "$deb" ]; then
		dpkg-deb -I "$deb" >"$tmp/info"
		dpkg-deb -c "$deb" >"$tmp/contents"
		check "package name" grep -q '^ Package: pkmbtools$' "$tmp/info"
		check "depends on CFITSIO" grep -q '^ Depends:.*libcfitsio' "$tmp/info"
		check "the package recommends bash-completion" grep -q '^ Recommends: bash-completion$' "$tmp/info"
		for t in $tools fitssample; do
			check "$t in package" grep -q " ./usr/bin/$t\$" "$tmp/contents"
			check "$t.1.gz in package" grep -q " ./usr/share/man/man1/$t.1.gz\$" "$tmp/contents"
		done
		check "the completion in package" grep -q "^-rw-r--r-- .* ./usr/share/bash-completion/completions/fieldstrip\$" "$tmp/contents"
		for t in blockjoin blockpad byteflip spanstrip; do
			check "$t completion in package" grep -q "^lrwxrwxrwx .* ./usr/share/bash-completion/completions/$t -> fieldstrip\$" "$tmp/contents"
		done
		check "copyright in package" grep -q " ./usr/share/doc/pkmbtools/copyright\$" "$tmp/contents"
		check "changelog.gz in package" grep -q " ./usr/share/doc/pkmbtools/changelog.gz\$" "$tmp/contents"
		check "an extended description" sh -c "sed -n '/^ Description:/,\$p' '$tmp/info' | sed -n 2p | grep -q '^  [A-Za-z]'"
		# lintian: no error and no warning (it fails only on errors
		# unless told otherwise), and the tags it gave are shown.
		before=$fails
		check "lintian runs, with no error or warning" sh -c "lintian --fail-on error,warning '$deb' >'$tmp/lintian' 2>&1"
		check "lintian output has no E: or W: line" sh -c "! grep -E '^[EW]: ' '$tmp/lintian'"
		[ "$fails" = "$before" ] || sed 's/^/    lintian: /' "$tmp/lintian"
		check "dpkg-deb -x" dpkg-deb -x "$deb" "$tmp/root"
		usages "$tmp/root/usr"
		completions "$tmp/root/usr"
		check "slurm-array in package" grep -q "^-rwxr-xr-x .* ./usr/share/pkmbtools/slurm-array\$" "$tmp/contents"
		slurmarray "$tmp/root/usr" /usr/bin

		# make uninstall leaves the files of an installed package: the
		# package installed by dpkg in a root of its own, with its own
		# package database, and uninstalled from there as a DESTDIR.
		if [ "$(id -u)" = 0 ]; then
			mkdir -p "$tmp/sys/var/lib/dpkg/info" "$tmp/sys/var/lib/dpkg/updates"
			: >"$tmp/sys/var/lib/dpkg/status"
			check "dpkg -i, in a root of its own" dpkg --root="$tmp/sys" --force-depends -i "$deb"
			make -s -C "$src" uninstall DESTDIR="$tmp/sys" PREFIX=/usr >"$tmp/u.out" 2>"$tmp/u.err"
			check "make uninstall over the package fails" test $? != 0
			check "make uninstall over the package removes nothing" sh -c "! grep -q removed '$tmp/u.out'"
			check "make uninstall names a file it left" grep -qx "left $tmp/sys/usr/bin/blockjoin: it belongs to the package pkmbtools" "$tmp/u.err"
			check "make uninstall says to use apt remove" grep -qx "make uninstall: 20 files in $tmp/sys/usr belong to installed packages and were left; remove them with: apt remove pkmbtools" "$tmp/u.err"
			# Nor does make install overwrite them: it refuses the whole
			# install, before it builds anything.
			make -s -C "$src" install DESTDIR="$tmp/sys" PREFIX=/usr JOBS=2 >"$tmp/i.out" 2>"$tmp/i.err"
			check "make install over the package fails" test $? != 0
			check "make install over the package installs nothing" sh -c "! grep -q Installing '$tmp/i.out'"
			check "make install names a file it left" grep -qx "left $tmp/sys/usr/bin/blockjoin: it belongs to the package pkmbtools" "$tmp/i.err"
			check "make install says to use apt remove" grep -qx "make install: 20 files in $tmp/sys/usr belong to installed packages, so nothing was installed; remove them with: apt remove pkmbtools, or install elsewhere (PREFIX=/usr/local)" "$tmp/i.err"
			check "make install over the package notes no folder" test ! -e "$tmp/sys/usr/share/pkmbtools/folders-made"
			# Beside the package, under another prefix: make install says
			# once which of the two comes first on PATH.
			for order in "/usr/local/bin:/usr/bin" "/usr/bin:/usr/local/bin"; do
				PATH=$order:$PATH make -s -C "$src" install DESTDIR="$tmp/sys" PREFIX=/usr/local JOBS=2 >"$tmp/i.out" 2>"$tmp/i.err"
				check "make install beside the package, PATH $order" test $? = 0
				case $order in
				/usr/local/*) want="make install: /usr/local/bin comes before /usr/bin on PATH, so the tools installed here shadow those of the package pkmbtools (the package's are in /usr/bin)" ;;
				*) want="make install: /usr/bin comes before /usr/local/bin on PATH, so the tools of the package pkmbtools shadow those installed here (these are in /usr/local/bin)" ;;
				esac
				printf '%s\n' "$want" >"$tmp/want"
				check "make install beside the package, PATH $order: says so once" sh -c "[ \"\$(grep -c shadow '$tmp/i.err')\" = 1 ] && grep -qxF -f '$tmp/want' '$tmp/i.err'"
				make -s -C "$src" uninstall DESTDIR="$tmp/sys" PREFIX=/usr/local >"$tmp/u.out" 2>&1
				check "make uninstall beside the package" test $? = 0
			done
			# dpkg -V names each file that is missing or changed (and
			# ends with status 0 all the same).
			check "the package's files are all there (dpkg -V)" sh -c "v=\$(dpkg --root='$tmp/sys' -V pkmbtools 2>&1) && [ -z \"\$v\" ]"
		else
			echo "SKIPPED: make uninstall over an installed package: dpkg installs it in a root of its own only as root"
		fi
	fi
	;;
esac
echo "$passes passed, $fails failed"
[ "$fails" = 0 ]
