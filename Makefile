# The front door: make demo, make test, make bench, make install, make package.
PREFIX ?= /usr/local
DESTDIR ?=
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
CMAKE ?= cmake

.PHONY: all setup build demo test bench install package clean

all: build

setup:
	@sh scripts/setup

build/Makefile:
	$(CMAKE) -S . -B build -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=$(PREFIX)

build-asan/Makefile:
	$(CMAKE) -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DSANITIZE=ON

build: setup build/Makefile
	$(CMAKE) --build build -j $(JOBS)

demo: build
	@sh scripts/demo build

test: setup build/Makefile build-asan/Makefile
	$(CMAKE) --build build -j $(JOBS)
	$(CMAKE) --build build-asan -j $(JOBS)
	cd build && ctest --output-on-failure -j $(JOBS)
	cd build-asan && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
		ctest --output-on-failure -j $(JOBS)

# A benchmark, not a test: it never fails on a missed target.
bench:
	@sh scripts/setup bench
	$(CMAKE) -S . -B build-release -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF
	$(CMAKE) --build build-release -j $(JOBS)
	/usr/bin/python3 scripts/bench $(BENCHFLAGS)

install: build
	DESTDIR=$(DESTDIR) $(CMAKE) --install build --prefix $(PREFIX)

package: build
	cd build && cpack -G DEB
	@ls build/*.deb

clean:
	rm -rf build build-asan build-release demo-out bench-out
