# SPDX-License-Identifier: Apache-2.0
# Copyright the libkivc authors

# The project's commands: build, test (test-plain, test-asan, test-tsan),
# test-repeat, bench, demo, fuzz, install and uninstall (PREFIX=...),
# valgrind, format, clean.
# Each first runs scripts/setup.sh, which installs the Debian packages that
# are missing and does nothing when all are there.

# How many build and test jobs run at once: JOBS=N when given, else make's
# own -jN (a bare -j: one per CPU), else one per CPU. make shows -jN only to
# recipes, in MAKEFLAGS, so `jobs` is expanded there.
NPROC   := $(shell nproc)
jobs     = $(if $(filter-out undefined,$(origin JOBS)),$(JOBS),$(or $(patsubst -j%,%,$(filter -j%,$(MAKEFLAGS))),$(NPROC)))
PREFIX  ?= /usr/local
SETUP   := scripts/setup.sh
CMAKE   := cmake -DCMAKE_BUILD_TYPE=RelWithDebInfo
SAN_CC  := -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++

# Sanitizer reports fail the run; the suppression files say why each entry is there.
export ASAN_OPTIONS  := detect_leaks=1:strict_string_checks=1:detect_stack_use_after_return=1
export UBSAN_OPTIONS := print_stacktrace=1:halt_on_error=1
export LSAN_OPTIONS  := suppressions=$(CURDIR)/tests/lsan.supp
export TSAN_OPTIONS  := halt_on_error=1:second_deadlock_stack=1:suppressions=$(CURDIR)/tests/tsan.supp

# Every tree has one configuration, whichever target configures it: a target
# never switches an option of a tree that another target also uses. The
# benchmarks build in build-bench/ only: no test runs them.
CONFIG_PLAIN := $(CMAKE) -S . -B build -DKIVC_SANITIZE= -DKIVC_BENCH=OFF -DKIVC_FUZZ=OFF
CONFIG_ASAN  := $(CMAKE) $(SAN_CC) -S . -B build-asan -DKIVC_SANITIZE=address -DKIVC_BENCH=OFF
CONFIG_TSAN  := $(CMAKE) $(SAN_CC) -S . -B build-tsan -DKIVC_SANITIZE=thread -DKIVC_BENCH=OFF
CONFIG_BENCH := cmake -DCMAKE_BUILD_TYPE=Release -S . -B build-bench
CONFIG_FUZZ  := $(CMAKE) $(SAN_CC) -S . -B build-fuzz -DKIVC_FUZZ=ON -DKIVC_BENCH=OFF

# cmake's generated makefiles get no MAKEFLAGS of this make: their job count
# is given to them, and as its children they would print "Entering directory"
# lines.
OWN_MAKE     := MAKEFLAGS=--no-print-directory
# The host layer's log and dump switches of the caller's shell would change
# what the tests see; a test that wants one sets it for its own children.
TEST_ENV     := env -u ANDROID_LOG_TAGS -u HOST_BINDER_AOUT
TEST_RUN      = $(OWN_MAKE) $(TEST_ENV) scripts/test.py --jobs $(jobs)

# make test-repeat: every test of each tree in TREES (of the directories of
# tests/ in SUITES, when given), again and again (ctest --repeat
# until-fail:N), on the CPUs of REPEAT_CPUS, by default the first two this
# make may use.
N            ?= 5
TREES        ?= plain asan tsan
SUITES       ?=
REPEAT_CPUS  ?=
TREE_plain   := plain=build
TREE_asan    := ASan+UBSan=build-asan
TREE_tsan    := TSan=build-tsan

.PHONY: all setup build test test-plain test-asan test-tsan test-repeat bench demo fuzz install \
	uninstall valgrind format clean

all: build

setup:
	@./$(SETUP)

build: setup
	@$(CONFIG_PLAIN) >/dev/null
	@$(OWN_MAKE) cmake --build build -j $(jobs)

# The three runs one after the other; ends with a row per run and the sum.
test: setup
	@$(CONFIG_PLAIN) >/dev/null
	@$(CONFIG_ASAN) >/dev/null
	@$(CONFIG_TSAN) >/dev/null
	@$(TEST_RUN) plain=build ASan+UBSan=build-asan TSan=build-tsan

test-plain: setup
	@$(CONFIG_PLAIN) >/dev/null
	@$(TEST_RUN) plain=build

test-asan: setup
	@$(CONFIG_ASAN) >/dev/null
	@$(TEST_RUN) ASan+UBSan=build-asan

test-tsan: setup
	@$(CONFIG_TSAN) >/dev/null
	@$(TEST_RUN) TSan=build-tsan

# Not part of `make test`: a change to timing-sensitive code or tests is run
# here before it goes in. Builds on every CPU, repeats the tests on two.
test-repeat: setup
	@$(if $(filter plain,$(TREES)),$(CONFIG_PLAIN) >/dev/null)
	@$(if $(filter asan,$(TREES)),$(CONFIG_ASAN) >/dev/null)
	@$(if $(filter tsan,$(TREES)),$(CONFIG_TSAN) >/dev/null)
	@$(TEST_RUN) --repeat $(N) $(if $(REPEAT_CPUS),--cpus $(REPEAT_CPUS)) \
		$(if $(SUITES),--suites "$(SUITES)") \
		$(foreach tree,$(TREES),$(or $(TREE_$(tree)),$(error TREES: no tree "$(tree)"; plain, asan or tsan)))

bench: setup
	@$(CONFIG_BENCH) >/dev/null
	@$(OWN_MAKE) cmake --build build-bench -j $(jobs) --target benchmarks
	@scripts/bench.sh build-bench

# The tour needs kivd, kiv and the library only; their build goes to a log.
demo: setup
	@$(CONFIG_PLAIN) >/dev/null
	@$(OWN_MAKE) scripts/demo.sh build $(jobs)

fuzz: setup
	@$(CONFIG_FUZZ) >/dev/null
	@echo "fuzz: building build-fuzz (log: build-fuzz/build.log)"
	@$(OWN_MAKE) cmake --build build-fuzz -j $(jobs) >build-fuzz/build.log 2>&1 || \
		{ cat build-fuzz/build.log; echo "fuzz: the build failed"; exit 1; }
	@scripts/fuzz.sh build-fuzz

install: build
	@scripts/install.sh install build $(PREFIX)

# Removes what `make install PREFIX=...` put there (from its manifest in the
# prefix: no build tree needed).
uninstall:
	@scripts/install.sh uninstall $(PREFIX)

# The direct, timed and event-callback tests under valgrind's memcheck, one
# test per process; fails on a leak, an invalid access or a descriptor left
# open. Not part of `make test`: it takes a minute or more.
valgrind: build
	@$(OWN_MAKE) JOBS=$(jobs) cmake --build build --target valgrind

# Applies .clang-format (clang-format-14) to every source; the plain test run checks it.
format: setup
	@scripts/format.sh

clean:
	rm -rf build build-asan build-tsan build-bench build-fuzz
