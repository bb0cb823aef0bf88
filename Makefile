# The front door: make demo, make test, make bench, make install.
PREFIX ?= /usr/local
DESTDIR ?=
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
CMAKE ?= cmake

.PHONY: all setup build demo test bench install package clean

all: build

setup:
	@sh scripts/setup

build/Makefile:
	$(CMAKE) -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_INSTALL_PREFIX=$(PREFIX)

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

install: build
	$(CMAKE) --install build --prefix $(PREFIX)

clean:
	rm -rf build build-asan build-release demo-out bench-out
