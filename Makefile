# The project's commands: build, test (test-plain, test-asan, test-tsan),
# bench, demo, fuzz, install (PREFIX=...), valgrind, clean. Each first runs
# scripts/setup.sh, which installs the Debian packages that are missing and
# does nothing when all are there.

JOBS    ?= $(shell nproc)
PREFIX  ?= /usr/local
SETUP   := scripts/setup.sh
CMAKE   := cmake -DCMAKE_BUILD_TYPE=RelWithDebInfo
SAN_CC  := -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++

# Sanitizer reports fail the run; the suppression files say why each entry is there.
export ASAN_OPTIONS  := detect_leaks=1:strict_string_checks=1:detect_stack_use_after_return=1
export UBSAN_OPTIONS := print_stacktrace=1:halt_on_error=1
export LSAN_OPTIONS  := suppressions=$(CURDIR)/tests/lsan.supp
export TSAN_OPTIONS  := halt_on_error=1:second_deadlock_stack=1:suppressions=$(CURDIR)/tests/tsan.supp

.PHONY: all setup build test test-plain test-asan test-tsan bench demo fuzz install uninstall valgrind clean

all: build

setup:
	@./$(SETUP)

build: setup
	@$(CMAKE) -S . -B build >/dev/null
	@cmake --build build -j $(JOBS)

# One tree per mode; the last summary printed is ThreadSanitizer's.
test: setup
	@$(MAKE) --no-print-directory test-plain test-asan test-tsan

test-plain:
	@$(CMAKE) -S . -B build -DKIVC_BENCH=OFF >/dev/null
	@cmake --build build -j $(JOBS)
	@cd build && ctest --output-on-failure -j $(JOBS)

test-asan:
	@$(CMAKE) $(SAN_CC) -S . -B build-asan -DKIVC_SANITIZE=address -DKIVC_BENCH=OFF >/dev/null
	@cmake --build build-asan -j $(JOBS)
	@cd build-asan && ctest --output-on-failure -j $(JOBS)

test-tsan:
	@$(CMAKE) $(SAN_CC) -S . -B build-tsan -DKIVC_SANITIZE=thread -DKIVC_BENCH=OFF >/dev/null
	@cmake --build build-tsan -j $(JOBS)
	@cd build-tsan && ctest --output-on-failure -j $(JOBS)

bench: setup
	@$(CMAKE) -DCMAKE_BUILD_TYPE=Release -S . -B build-bench >/dev/null
	@cmake --build build-bench -j $(JOBS)
	@scripts/bench.sh build-bench

demo: build
	@scripts/demo.sh build

fuzz: setup
	@$(CMAKE) $(SAN_CC) -S . -B build-fuzz -DKIVC_FUZZ=ON -DKIVC_BENCH=OFF >/dev/null
	@cmake --build build-fuzz -j $(JOBS)
	@scripts/fuzz.sh build-fuzz

install: build
	@scripts/install.sh install build $(PREFIX)

# Removes what `make install PREFIX=...` put there (from its manifest in build/).
uninstall:
	@scripts/install.sh uninstall build $(PREFIX)

# The direct, timed and event-callback tests under valgrind's memcheck, one
# test per process; fails on a leak, an invalid access or a descriptor left
# open. Not part of `make test`: it takes a minute or more.
valgrind: build
	@JOBS=$(JOBS) cmake --build build --target valgrind

clean:
	rm -rf build build-asan build-tsan build-bench build-fuzz
