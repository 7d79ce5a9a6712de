# KESTO front door.
#   make run    build everything and start the desktop app (kestodesk)
#   make test   install what is missing, build with sanitizers, run every test suite
#   make bench  build optimised and run the benchmarks
SHELL := /bin/bash
.SHELLFLAGS := -eu -o pipefail -c
JOBS ?= $(shell nproc)
BUILD := build
ASAN_BUILD := build-asan
ARTIFACTS := $(CURDIR)/artifacts
export CCACHE_DIR ?= $(HOME)/.cache/ccache
# Share compiled objects between checkouts in different folders.
export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_NOHASHDIR := 1

.PHONY: deps build build-asan run test test-native test-shell bench format clean

deps:
	@scripts/install-deps

$(BUILD)/CMakeCache.txt:
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release -DKESTO_SANITIZE=OFF -DKESTO_TESTS=OFF

$(ASAN_BUILD)/CMakeCache.txt:
	cmake -S . -B $(ASAN_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKESTO_SANITIZE=ON -DKESTO_WERROR=ON -DKESTO_BENCH=OFF

build: deps $(BUILD)/CMakeCache.txt
	cmake --build $(BUILD) -j $(JOBS)

build-asan: deps $(ASAN_BUILD)/CMakeCache.txt
	cmake --build $(ASAN_BUILD) -j $(JOBS)

run: build
	$(BUILD)/bin/kestodesk

# Unit and black-box tests of the native programs, against a throw-away PostgreSQL cluster.
test-native: build-asan
	@mkdir -p $(ARTIFACTS)
	@pgdir=$$(mktemp -d /tmp/kesto-pg-XXXXXX); \
	trap '$(CURDIR)/scripts/pg-test stop '"$$pgdir" EXIT; \
	url=$$($(CURDIR)/scripts/pg-test start $$pgdir); \
	cd $(ASAN_BUILD) && KESTO_TEST_DATABASE_URL=$$url KESTO_ARTIFACTS=$(ARTIFACTS) \
	  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
	  ctest --output-on-failure -j $(JOBS) --timeout 300

# Only the desktop shell under Xvfb (also part of test-native).
test-shell: build-asan
	@mkdir -p $(ARTIFACTS)
	cd $(ASAN_BUILD) && KESTO_ARTIFACTS=$(ARTIFACTS) ctest --output-on-failure -R '^kestodesk_shell$$'

test: test-native

bench: build
	@cd $(BUILD) && KESTO_BIN_DIR=$(CURDIR)/$(BUILD)/bin ./bench/kesto_startup_bench
	@cd $(BUILD) && ./bench/kesto_store_bench
	@cd $(BUILD) && ./bench/kesto_parse_bench
	@cd $(BUILD) && ./bench/kesto_api_bench

format:
	@git ls-files '*.cpp' '*.h' | xargs clang-format -i

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(ARTIFACTS)
