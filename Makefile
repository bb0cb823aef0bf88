# The front door: make demo, make test, make bench, make install,
# make package, make check-arch, make check-batch, make check-real,
# make check-crash.
#
# Build directories: build/ for the tools as users build them (no test
# suite; warnings are not errors), build-test/ and build-asan/ for the
# test suite, normal and sanitized (warnings are errors there),
# build-release/ for the benchmark, build-batch/ for make check-batch,
# build-real/ for make check-real, build-crash/ for make check-crash.
PREFIX ?= /usr/local
DESTDIR ?=
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
CMAKE ?= cmake
FUZZTIME ?= 60
ARCHS ?= amd64 i386 arm64 s390x
TOOLS = blockjoin blockpad byteflip fieldstrip spanstrip
# The commit before the tools were made to survive a kill and to flush
# what they write, that make bench measures them against.
BEFORE ?= c27850f
SANITIZER_ENV = ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1

# Quiet: no "Entering directory" lines from the builds underneath.
MAKEFLAGS += --no-print-directory

# $(call configure,DIR,OPTIONS): configures DIR, printing only warnings
# and errors.
configure = $(CMAKE) -S . -B $(1) --log-level=WARNING $(2) >/dev/null

.PHONY: all setup build demo test bench install uninstall package orig deb fuzz check-arch check-batch check-real check-crash clean

all: build

setup:
	@sh scripts/setup test

build:
	@sh scripts/setup build
	@$(call configure,build,-DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF -DCMAKE_INSTALL_PREFIX=$(PREFIX))
	@$(CMAKE) --build build -j $(JOBS) --target $(TOOLS) fitssample

demo:
	@sh scripts/setup demo
	@$(call configure,build,-DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF -DCMAKE_INSTALL_PREFIX=$(PREFIX))
	@$(CMAKE) --build build -j $(JOBS) --target $(TOOLS) fitssample
	@sh scripts/demo build

# The normal build's tests always run, and decide the result when the
# sanitizer build cannot be made here; where it can, its tests must pass
# as well. A line for each stage, the whole in build-test/make-test.log,
# and a closing line for each build (see scripts/testrun).
test:
	@JOBS=$(JOBS) CMAKE="$(CMAKE)" SANITIZER_ENV="$(SANITIZER_ENV)" sh scripts/testrun

# A benchmark, not a test: it never fails on a missed target.
bench:
	@sh scripts/setup bench
	@$(call configure,build-release,-DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF)
	@$(CMAKE) --build build-release -j $(JOBS) --target $(TOOLS) fitssample
	@# The FITS tools once more without their lock, for what it costs.
	@$(call configure,build-bench-nolock,-DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF -DCMAKE_CXX_FLAGS=-DLOCK_BENCH_NONE)
	@$(CMAKE) --build build-bench-nolock -j $(JOBS) --target fieldstrip
	@# The tools as they were before they flushed their outputs and
	@# journaled their edits (BEFORE), for what that costs: built from that
	@# commit, where this tree's history has it.
	@rm -rf build-bench-before && mkdir -p build-bench-before/src && \
	if git rev-parse -q --verify "$(BEFORE)^{commit}" >/dev/null 2>&1 && \
	   git archive $(BEFORE) | tar -x -C build-bench-before/src; then \
		$(CMAKE) -S build-bench-before/src -B build-bench-before/build --log-level=WARNING \
			-DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null && \
		$(CMAKE) --build build-bench-before/build -j $(JOBS) --target $(TOOLS); \
	else \
		echo "make bench: no commit $(BEFORE) in this tree's history, so no rows against the tools before their flushes and journal"; \
	fi
	/usr/bin/python3 scripts/bench --nolock-bin build-bench-nolock \
		$$([ -x build-bench-before/build/byteflip ] && echo --before-bin build-bench-before/build) \
		$$([ -x build-bench-before/build/fieldstrip ] && echo --landed-bin build-bench-before/build) $(BENCHFLAGS)

# Installs the tools, their manual pages and the rest under PREFIX (in
# DESTDIR, when given).  A file that belongs to an installed package (dpkg
# -S: this system's packages, or those of the Debian root that DESTDIR is)
# is not overwritten: make install then installs nothing, says which files
# and packages they are, and fails, before it builds anything.  Refusing
# the whole install, rather than skipping those files, leaves no mix of the
# package's files and this tree's, which neither dpkg nor make uninstall
# could then tell apart.  The folders that it makes are noted in
# share/pkmbtools/folders-made, for make uninstall.  Where a package has
# the tools under another prefix, make install says once which of the two
# comes first on PATH, and so shadows the other.
INSTALLED = $(foreach t,$(TOOLS) fitssample,bin/$(t) share/man/man1/$(t).1.gz) \
	share/doc/pkmbtools/copyright share/doc/pkmbtools/changelog.gz \
	share/pkmbtools/slurm-array \
	$(foreach t,$(TOOLS),share/bash-completion/completions/$(t))
MADE = share/pkmbtools/folders-made

# Shell code that sets owned to the lines "package: file" of dpkg -S for
# the files of INSTALLED under PREFIX that belong to installed packages,
# and defines ownerof FILE, which prints the owner of one of them.
OWNED = root="$(DESTDIR)$(PREFIX)"; dpkg=""; \
	if [ -z "$(DESTDIR)" ]; then dpkg="dpkg"; \
	elif [ -f "$(DESTDIR)/var/lib/dpkg/status" ]; then dpkg="dpkg --root=$(DESTDIR)"; fi; \
	command -v dpkg >/dev/null 2>&1 || dpkg=""; \
	owned=""; \
	[ -z "$$dpkg" ] || owned=$$($$dpkg -S $(foreach f,$(INSTALLED),"$(PREFIX)/$(f)") 2>/dev/null); \
	ownerof() { \
		printf '%s\n' "$$owned" | while IFS= read -r l; do \
			case $$l in diversion*) continue;; esac; \
			if [ "$${l\#*: }" = "$$1" ]; then printf '%s\n' "$${l%%: *}"; break; fi; \
		done; \
	}

install:
	@$(OWNED); kept=0; pkgs=""; \
	for f in $(INSTALLED); do \
		owner=$$(ownerof "$(PREFIX)/$$f"); \
		[ -n "$$owner" ] || continue; \
		echo "left $$root/$$f: it belongs to the package $$owner" >&2; \
		case " $$pkgs " in *" $$owner "*) ;; *) pkgs="$$pkgs $$owner";; esac; \
		kept=$$((kept + 1)); \
	done; \
	if [ $$kept != 0 ]; then \
		echo "make install: $$kept files in $$root belong to installed packages, so nothing was installed; remove them with: apt remove$$pkgs, or install elsewhere (PREFIX=/usr/local)" >&2; \
		exit 1; \
	fi
	@$(MAKE) build
	@$(CMAKE) --build build -j $(JOBS) --target docs
	@root="$(DESTDIR)$(PREFIX)"; made=""; \
	for f in $(INSTALLED); do \
		d=$$(dirname "$$root/$$f"); \
		while [ ! -e "$$d" ] && [ ! -L "$$d" ]; do \
			made="$$made$$d\n"; d=$$(dirname "$$d"); \
		done; \
	done; \
	echo "DESTDIR=$(DESTDIR) $(CMAKE) --install build --prefix $(PREFIX)"; \
	DESTDIR=$(DESTDIR) $(CMAKE) --install build --prefix $(PREFIX) || exit 1; \
	{ cat "$$root/$(MADE)" 2>/dev/null; printf %b "$$made"; } | sort -u >"$$root/$(MADE).new" && \
	mv "$$root/$(MADE).new" "$$root/$(MADE)"
	@$(OWNED); [ -n "$$dpkg" ] || exit 0; bin="$(PREFIX)/bin"; \
	for t in $(TOOLS); do \
		$$dpkg -S "bin/$$t" 2>/dev/null | while IFS= read -r l; do \
			f=$${l#*: }; \
			case $$l in diversion*) continue;; esac; \
			[ "$$f" != "$$bin/$$t" ] && [ "$${f##*/}" = "$$t" ] && printf '%s %s\n' "$${l%%: *}" "$${f%/*}"; \
		done; \
	done | sort -u | { \
		read -r pkg dir || exit 0; \
		first=$$(printf '%s\n' "$$PATH" | tr : '\n' | grep -Fxm1 -e "$$bin" -e "$$dir"); \
		if [ "$$first" = "$$bin" ]; then \
			echo "make install: $$bin comes before $$dir on PATH, so the tools installed here shadow those of the package $$pkg (the package's are in $$dir)" >&2; \
		elif [ "$$first" = "$$dir" ]; then \
			echo "make install: $$dir comes before $$bin on PATH, so the tools of the package $$pkg shadow those installed here (these are in $$bin)" >&2; \
		fi; \
	}

# Removes what make install put in place, with the same PREFIX and DESTDIR,
# naming each file; fails when none of them was there.  A file that belongs
# to an installed package is left in place, with a word on apt remove, and
# make uninstall fails.  Then the folders go that are empty now and are
# this project's own, or that make install noted it made: no folder that
# holds anything, and none that was there before.
uninstall:
	@$(OWNED); n=0; kept=0; pkgs=""; \
	for f in $(INSTALLED); do \
		if [ -e "$$root/$$f" ] || [ -L "$$root/$$f" ]; then \
			owner=$$(ownerof "$(PREFIX)/$$f"); \
			if [ -n "$$owner" ]; then \
				echo "left $$root/$$f: it belongs to the package $$owner" >&2; \
				case " $$pkgs " in *" $$owner "*) ;; *) pkgs="$$pkgs $$owner";; esac; \
				kept=$$((kept + 1)); \
				continue; \
			fi; \
			rm -f "$$root/$$f" || exit 1; \
			echo "removed $$root/$$f"; \
			n=$$((n + 1)); \
		fi; \
	done; \
	made=$$(cat "$$root/$(MADE)" 2>/dev/null); \
	[ $$kept != 0 ] || rm -f "$$root/$(MADE)"; \
	printf '%s\n' "$$root/share/doc/pkmbtools" "$$root/share/pkmbtools" "$$made" | \
	sort -ru | while IFS= read -r d; do \
		[ -n "$$d" ] || continue; \
		case $$d in "$$root"|"$$root"/*) ;; *) case "$$root" in "$$d"/*) ;; *) continue;; esac;; esac; \
		[ -d "$$d" ] && [ ! -L "$$d" ] && rmdir "$$d" 2>/dev/null && echo "removed the empty folder $$d"; \
	done; \
	if [ $$kept != 0 ]; then \
		echo "make uninstall: $$kept files in $$root belong to installed packages and were left; remove them with: apt remove$$pkgs" >&2; \
		exit 1; \
	fi; \
	if [ $$n = 0 ]; then \
		echo "make uninstall: nothing of pkmbtools is installed in $$root" >&2; \
		exit 1; \
	fi; \
	echo "uninstalled pkmbtools from $$root: $$n files removed"

# The Debian packages, built by debhelper from debian/ in build-deb/
# (scripts/deb). make package: the binary package of the tree as it is,
# without running the tests. make orig: the orig tarball, from the git tag
# of debian/changelog's version. make deb: that and the source and binary
# packages, with the tests run in the build; then lintian on them, and
# the autopkgtest against the built package, installed on this machine
# (the null runner: as root, best in a throwaway root; AUTOPKGTEST=no
# leaves it out). A line for each stage, the log in build-deb/make-deb.log,
# one verdict at the end (see scripts/makedeb).
DEBDIR = build-deb
DEBARCH = $(shell dpkg --print-architecture 2>/dev/null)
AUTOPKGTEST ?= null
package:
	@sh scripts/setup package
	@mkdir -p $(DEBDIR) && DEB_FROM=tree DEB_BUILD_OPTIONS="nocheck parallel=$(JOBS)" \
		sh scripts/deb build $(DEBDIR) -b -Pnocheck >$(DEBDIR)/package.log 2>&1 || \
		{ tail -n 40 $(DEBDIR)/package.log; echo "make package: failed; the whole log is in $(DEBDIR)/package.log" >&2; exit 1; }
	@ls $(DEBDIR)/*.deb

orig:
	@sh scripts/deb orig $(DEBDIR)

deb:
	@JOBS=$(JOBS) AUTOPKGTEST="$(AUTOPKGTEST)" sh scripts/makedeb $(DEBDIR) $(DEBARCH)

# The fuzzer of the FITS editors, in the sanitizer build where this
# machine can make one, else in the normal test build.  CFITSIO=asan
# fuzzes them linked with a CFITSIO built from source with the sanitizers
# (scripts/cfitsio-asan, into build-cfitsio-asan/), in build-fuzz-asan/;
# FUZZFLAGS passes more options (--seed S, --tooldir DIR, --timeout N).
# A line for each stage, the log in the build folder, one verdict at the
# end (see scripts/fuzz).
CFITSIO ?= system
FUZZFLAGS ?=
fuzz:
	@CFITSIO="$(CFITSIO)" FUZZTIME="$(FUZZTIME)" FUZZFLAGS="$(FUZZFLAGS)" JOBS=$(JOBS) CMAKE="$(CMAKE)" \
		sh scripts/fuzz

# make test (and make demo on amd64) in pristine Debian roots of each
# release and architecture; see scripts/check-arch. RELEASES="bookworm
# trixie" names the releases (bookworm by default), ARCHS the
# architectures. A JOBS given to make is each pair's make -j; by default
# check-arch shares out the processors.
check-arch:
	@$(if $(filter command line environment,$(origin JOBS)),CHECK_ARCH_JOBS=$(JOBS)) \
		RELEASES="$(RELEASES)" bash scripts/check-arch $(ARCHS)

# The tools over many files under GNU parallel and a one-node Slurm
# cluster started for the run; see scripts/check-batch. Needs root, else
# it says that it skipped.
check-batch:
	@JOBS=$(JOBS) bash scripts/check-batch

# The FITS tools on every table of the FITS files that a list of Debian
# packages ships (installed by scripts/setup real), each edit checked
# against the plain edit through the library; see scripts/check-real.
# JOBS files at a time; the whole log is in check-real-out/.
check-real:
	@sh scripts/setup real
	@$(call configure,build-real,-DCMAKE_BUILD_TYPE=Release -DWERROR=ON)
	@$(CMAKE) --build build-real -j $(JOBS) --target fitsreal
	@bash scripts/check-real build-real check-real-out $(JOBS)

# Every tool cut short at many instants, by SIGKILL and by a power cut
# under a User-mode Linux kernel, and then run again: the state must be
# the original, the edit or a refused file, the rerun one uninterrupted
# run's result; see scripts/check-crash. CRASH_KILLS and CRASH_CUTS set
# how many per command, CRASH_SEED repeats the instants; JOBS cases run
# at a time. The whole log is in check-crash-out/.
check-crash:
	@sh scripts/setup crash
	@$(call configure,build-crash,-DCMAKE_BUILD_TYPE=Release -DWERROR=ON)
	@$(CMAKE) --build build-crash -j $(JOBS) --target $(TOOLS) crashkill
	@JOBS=$(JOBS) bash scripts/check-crash build-crash check-crash-out

clean:
	rm -rf build build-deb build-test build-asan build-fuzz-asan build-cfitsio-asan build-release build-bench-nolock build-bench-before build-batch demo-out bench-out fuzz-out check-arch-out build-real check-real-out build-crash check-crash-out ci-out
