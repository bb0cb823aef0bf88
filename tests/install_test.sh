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
}

case $what in
install)
	check "cmake --install" env DESTDIR="$tmp/dest" cmake --install "$build" --prefix /opt/pk
	for t in $tools; do
		check "$t installed" test -x "$tmp/dest/opt/pk/bin/$t"
		page=$tmp/dest/opt/pk/share/man/man1/$t.1.gz
		check "$t.1.gz installed" test -f "$page"
		check "$t.1.gz renders without warnings" sh -c "gzip -dc '$page' | groff -man -ww -z 2>&1 | grep . && exit 1 || exit 0"
	done
	check "nothing else in bin" sh -c "[ \$(ls '$tmp/dest/opt/pk/bin' | wc -l) = 5 ]"
	check "copyright installed" grep -q '^License: Expat' "$tmp/dest/opt/pk/share/doc/pkmbtools/copyright"
	check "changelog.gz installed" sh -c "gzip -dc '$tmp/dest/opt/pk/share/doc/pkmbtools/changelog.gz' | head -1 | grep -q '^pkmbtools ('"
	usages "$tmp/dest/opt/pk"
	check "make uninstall" make -s -C "$src" uninstall DESTDIR="$tmp/dest" PREFIX=/opt/pk
	check "uninstall leaves no file" sh -c "[ -z \"\$(find '$tmp/dest' -type f)\" ]"
	;;
package)
	check "cpack" sh -c "cd '$build' && cpack -G DEB -B '$tmp/pkg'"
	deb=$(ls "$tmp"/pkg/*.deb 2>/dev/null | head -1)
	check "a .deb was built" test -n "$deb"
	if [ -n "$deb" ]; then
		dpkg-deb -I "$deb" >"$tmp/info"
		dpkg-deb -c "$deb" >"$tmp/contents"
		check "package name" grep -q '^ Package: pkmbtools$' "$tmp/info"
		check "depends on CFITSIO" grep -q '^ Depends:.*libcfitsio' "$tmp/info"
		for t in $tools; do
			check "$t in package" grep -q " ./usr/bin/$t\$" "$tmp/contents"
			check "$t.1.gz in package" grep -q " ./usr/share/man/man1/$t.1.gz\$" "$tmp/contents"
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
	fi
	;;
esac
echo "$passes passed, $fails failed"
[ "$fails" = 0 ]
