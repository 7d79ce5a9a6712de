# KESTO front door.
#   make run    build everything and start the desktop app (kestodesk)
#   make test   install what is missing, check the C++ formatting, build with sanitizers, run every
#               test suite
#   make bench  build optimised and run the benchmarks
#   make fuzz   run every fuzz target for FUZZ_SECONDS (default 600) each (clang, libFuzzer)
#   make demo-cache  ask a hosted model every sample question of the web demo (needs a provider key)
#   make serve  the built UI in an ordinary browser, /api proxied to a sidecar (machines without a desktop)
#   make package  the Debian package kesto_<version>_amd64.deb from the optimised tree, checked by lintian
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

.PHONY: demo-cache deps build build-asan fuzz package run test test-native test-shell test-ui test-e2e bench bench-ui serve ui \
	format format-check clean

# The UI (ui/): built before the shell, whose build embeds ui/build. Rebuilt only when its sources,
# its configuration or its lockfile changed.
UI_SOURCES := $(shell find ui/src ui/static -type f 2>/dev/null) ui/package-lock.json ui/svelte.config.js \
	ui/vite.config.ts ui/tsconfig.json
ui/build/200.html: $(UI_SOURCES) | deps
	cd ui && npx svelte-kit sync && npx vite build --logLevel warn
	@touch $@

ui: ui/build/200.html

deps:
	@scripts/install-deps

$(BUILD)/CMakeCache.txt:
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release -DKESTO_SANITIZE=OFF -DKESTO_TESTS=OFF

$(ASAN_BUILD)/CMakeCache.txt:
	cmake -S . -B $(ASAN_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKESTO_SANITIZE=ON -DKESTO_WERROR=ON -DKESTO_BENCH=ON

build: deps ui $(BUILD)/CMakeCache.txt
	cmake --build $(BUILD) -j $(JOBS)

build-asan: deps ui $(ASAN_BUILD)/CMakeCache.txt
	cmake --build $(ASAN_BUILD) -j $(JOBS)

run: build
	$(BUILD)/bin/kestodesk

# The Debian package from the optimised tree (packaging/build-deb), in this folder. lintian must
# report no error; its warnings and notes are printed (packaging/README.md says which remain and
# why). The package's test (make test) packages the sanitizer tree instead.
package: build
	@deb=$$(packaging/build-deb $(BUILD) $(CURDIR)); \
	echo "== $$deb ($$(du -k "$$deb" | cut -f1) KiB)"; \
	echo "Depends: $$(dpkg-deb -f "$$deb" Depends)"; \
	echo "== lintian"; \
	lintian --fail-on error --display-info --pedantic "$$deb" \
	  || { echo "lintian reports errors in $$deb"; exit 1; }

# Unit and black-box tests of the native programs, against a throw-away PostgreSQL cluster.
test-native: build-asan
	@mkdir -p $(ARTIFACTS)
	@pgdir=$$(mktemp -d /tmp/kesto-pg-XXXXXX); \
	trap '$(CURDIR)/scripts/pg-test stop '"$$pgdir" EXIT; \
	url=$$($(CURDIR)/scripts/pg-test start $$pgdir); \
	cd $(ASAN_BUILD) && KESTO_TEST_DATABASE_URL=$$url KESTO_REQUIRE_POSTGRES=1 KESTO_ARTIFACTS=$(ARTIFACTS) \
	  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 LSAN_OPTIONS=suppressions=$(CURDIR)/tests/lsan-suppressions.txt \
	  ctest --output-on-failure -j $(JOBS) --timeout 300

# Only the desktop shell under Xvfb (also part of test-native).
test-shell: build-asan
	@mkdir -p $(ARTIFACTS)
	cd $(ASAN_BUILD) && KESTO_ARTIFACTS=$(ARTIFACTS) ctest --output-on-failure -R '^kestodesk_shell$$'

# The UI's logic (vitest), then the browser suite: the built UI in Debian's Chromium against the
# ASan sidecar. Screenshots go to artifacts/.
test-ui: deps
	cd ui && npx svelte-kit sync && npx svelte-check --tsconfig ./tsconfig.json --fail-on-warnings \
	  --output machine && npx tsc -p tsconfig.e2e.json && npx tsc -p tsconfig.scripts.json && npx vitest run

test-e2e: build-asan
	@mkdir -p $(ARTIFACTS)
	cd ui && KESTO_BIN_DIR=$(CURDIR)/$(ASAN_BUILD)/bin KESTO_ARTIFACTS=$(ARTIFACTS) \
	  npx vitest run --config vitest.e2e.config.ts

test: format-check test-native
	@$(MAKE) --no-print-directory test-ui test-e2e

bench: build
	@failed=0; \
	run() { echo "== $$1"; "$$@" || { echo "== $$1: a figure missed its target or failed"; failed=1; }; }; \
	pgdir=$$(mktemp -d /tmp/kesto-pg-XXXXXX); \
	trap '$(CURDIR)/scripts/pg-test stop '"$$pgdir" EXIT; \
	cd $(BUILD) && export KESTO_BIN_DIR=$(CURDIR)/$(BUILD)/bin; \
	run ./bench/kesto_startup_bench; \
	run ./bench/kesto_store_bench; \
	run ./bench/kesto_parse_bench; \
	run ./bench/kesto_api_bench; \
	run ./bench/kesto_assistant_bench; \
	if url=$$($(CURDIR)/scripts/pg-test start $$pgdir); then \
	  export KESTO_TEST_DATABASE_URL=$$url; run ./bench/kesto_hosted_bench; \
	else echo "== ./bench/kesto_hosted_bench: no PostgreSQL cluster"; failed=1; fi; \
	cd $(CURDIR) && run $(MAKE) --no-print-directory bench-ui; \
	exit $$failed

# Dashboard on a 600,000-variant genome in Chromium, and the built UI's size.
bench-ui: build
	KESTO_BIN_DIR=$(CURDIR)/$(BUILD)/bin node ui/e2e/bench/dashboard-bench.mjs
	KESTO_BIN_DIR=$(CURDIR)/$(BUILD)/bin node ui/e2e/bench/chat-bench.mjs

# The built UI in an ordinary browser at http://127.0.0.1:8000/, /api proxied to a sidecar that it
# starts (data in ~/.kesto). SERVE_ARGS passes options, e.g. SERVE_ARGS="--port 8080".
serve: build
	node ui/scripts/serve.mjs --sidecar $(CURDIR)/$(BUILD)/bin/kesto-sidecar $(SERVE_ARGS)

# Fuzzing with libFuzzer: a clang build of its own (build-fuzz). Each target starts from its seed
# corpus in fuzz/corpus/<name> (make test replays those); inputs it finds go to
# build-fuzz/corpus/<name>, a crash or leak to build-fuzz/crashes/<name>/ and ends the run. After
# each run the inputs that reach code the seed corpus does not are merged into fuzz/corpus/<name>
# (libFuzzer's -merge=1 keeps the smallest input for each new feature): commit them.
FUZZ_BUILD := build-fuzz
FUZZ_SECONDS ?= 600
FUZZ_TARGETS := genome_parser multipart snpedia_wikitext snpedia_reply stream_readers token request
fuzz: deps
	@test -f $(FUZZ_BUILD)/CMakeCache.txt || CC=clang CXX=clang++ cmake -S . -B $(FUZZ_BUILD) \
	  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKESTO_FUZZ=ON -DKESTO_TESTS=OFF -DKESTO_BENCH=OFF -DKESTO_DESKTOP=OFF
	cmake --build $(FUZZ_BUILD) -j $(JOBS) --target $(addprefix kesto_fuzz_,$(FUZZ_TARGETS))
	@for t in $(FUZZ_TARGETS); do \
	  mkdir -p $(FUZZ_BUILD)/corpus/$$t $(FUZZ_BUILD)/crashes/$$t; \
	  echo "== $$t: $(FUZZ_SECONDS) s"; \
	  ASAN_OPTIONS=detect_leaks=1 $(FUZZ_BUILD)/fuzz/kesto_fuzz_$$t -max_total_time=$(FUZZ_SECONDS) \
	    -rss_limit_mb=2048 -max_len=65536 -print_final_stats=1 \
	    -artifact_prefix=$(CURDIR)/$(FUZZ_BUILD)/crashes/$$t/ $(FUZZ_BUILD)/corpus/$$t fuzz/corpus/$$t \
	    2>$(FUZZ_BUILD)/$$t.log || { tail -60 $(FUZZ_BUILD)/$$t.log; exit 1; }; \
	  grep -E "^stat::(number_of_executed_units|new_units_added)" $(FUZZ_BUILD)/$$t.log; \
	  ASAN_OPTIONS=detect_leaks=1 $(FUZZ_BUILD)/fuzz/kesto_fuzz_$$t -merge=1 -rss_limit_mb=2048 \
	    -max_len=65536 fuzz/corpus/$$t $(FUZZ_BUILD)/corpus/$$t 2>>$(FUZZ_BUILD)/$$t.log; \
	  echo "   kept in fuzz/corpus/$$t: $$(ls fuzz/corpus/$$t | wc -l) inputs"; \
	done

# The web demo's replay cache (backend/demo/cache): the real assistant answers every sample question
# on both reference genomes, against the provider that KESTO_PROVIDER names (default anthropic) with
# its key from the environment. Without a key it says so and writes nothing.
demo-cache: deps $(BUILD)/CMakeCache.txt
	cmake --build $(BUILD) -j $(JOBS) --target kesto-sidecar kesto-demo-cache
	$(BUILD)/bin/kesto-demo-cache --out backend/demo/cache

format:
	@git ls-files '*.cpp' '*.h' | xargs clang-format -i

# The C++ sources as clang-format (.clang-format) writes them; `make format` rewrites them so.
format-check: deps
	@git ls-files '*.cpp' '*.h' | xargs clang-format --dry-run -Werror \
	  || { echo "The C++ sources above are not formatted: run make format"; exit 1; }

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(FUZZ_BUILD) $(ARTIFACTS) ui/build ui/.svelte-kit
