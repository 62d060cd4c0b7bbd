# Two commands do all set-up: `make run` and `make test`.
SHELL := /bin/bash
JOBS ?= $(shell nproc)
ARGS ?=
SANITIZE_ENV := ASAN_OPTIONS=halt_on_error=1:detect_leaks=1 \
	UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
TSAN_ENV := TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppressions=$(CURDIR)/scripts/tsan.supp

.PHONY: bootstrap debug release run test release-tests test-release sanitize test-sanitize tsan test-tsan \
	bench fuzz format format-check clean peers

bootstrap:
	@scripts/bootstrap

# Full debug information by default; CI asks for line tables only (-g1), which
# build faster and still name files and lines in a failure's backtrace.
DEBUG_CXXFLAGS ?= -g

debug: bootstrap
	@cmake -S . -B build/debug -G Ninja -DCMAKE_BUILD_TYPE=Debug \
		-DCMAKE_CXX_FLAGS_DEBUG="$(DEBUG_CXXFLAGS)" >/dev/null
	@cmake --build build/debug

release: bootstrap
	@cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DZAV_BUILD_TESTS=OFF >/dev/null
	@cmake --build build/release

run: release
	build/release/bin/zavd serve $(ARGS)

# The agent programs some tests drive for real, at pinned versions, in a cache
# folder outside the repository (scripts/peers; a second run installs nothing).
peers:
	@scripts/peers

# The layer check reads the sources in well under a second, so every test run makes it.
test: debug peers
	@scripts/check-layers
	@cd build/debug && ctest --output-on-failure -j$(JOBS)

# The release build with its tests, in a tree of its own so `make run` keeps
# building only the program: the optimiser finds other warnings and bugs.
release-tests: bootstrap
	@cmake -S . -B build/release-tests -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
	@cmake --build build/release-tests

test-release: release-tests peers
	@cd build/release-tests && ctest --output-on-failure -j$(JOBS)

# The sanitizer trees keep line tables only (-g1): their reports still name
# files and lines, and full debug information would make them slower to build
# and twice as large on disk. clang builds the ASan+UBSan tree in half the
# time g++ takes (the debug and release trees keep g++ and its warnings).
sanitize: bootstrap
	@cmake -S . -B build/sanitize -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_COMPILER=clang++-14 \
		-DCMAKE_CXX_FLAGS_DEBUG="-g1" -DZAV_SANITIZE=address,undefined >/dev/null
	@cmake --build build/sanitize

test-sanitize: sanitize peers
	@cd build/sanitize && $(SANITIZE_ENV) ctest --output-on-failure -j$(JOBS)

# ThreadSanitizer cannot share a tree with ASan. -O1, as its authors advise,
# with the debug assertions on.
tsan: bootstrap
	@cmake -S . -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug \
		-DCMAKE_CXX_FLAGS_DEBUG="-g1 -O1" -DZAV_SANITIZE=thread >/dev/null
	@cmake --build build/tsan

test-tsan: tsan peers
	@cd build/tsan && $(TSAN_ENV) ctest --output-on-failure -j$(JOBS)

# Builds every benchmark and runs the store one (apply_import and thread pages
# against plain SQLite; figures only), the session-file one, which fails when the
# importers' reading is under 5x Python's json module, the growing-transcript
# one, which fails when a page of a 20 MB claude chat after a 10 KB append takes
# 5 ms (median of 20, beside a whole read), and the import one over
# 5,000 codex and 5,000 claude sessions made from the fixtures, timed against
# ccusage (installed from npm into the build tree on first use), which fails
# when an unchanged codex re-import takes 0.3 s, when our first import of both
# takes longer than ccusage's scan, or an unchanged one 10% of it or more; the
# whole-process import one (import_versus_bench), at 10,000 and at 100,000
# sessions, fails when a first import takes more than half of ccusage's time
# (beside the two codex cases it reports a floor), an unchanged one more than
# 1.2x one status call per file, or 64 MB; the
# default thread page at 100,000 threads fails at 2 ms (threads_list_bench);
# the event pump one fails under its targets (live_pump_bench), and the
# dev-server one when servers.list costs 20% more than its lsof and ps run by
# hand (servers_bench); the others run by hand.
BENCH_SESSIONS ?= 5000
# The large home: 50,000 sessions of each (about 5 GB), made once and kept.
BIG_SESSIONS ?= 50000
BIG_HOME := build/bench/home100k
CCUSAGE_VERSION := 20.0.24
CCUSAGE := build/bench/npm/node_modules/.bin/ccusage
bench: bootstrap
	@cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DZAV_BUILD_TESTS=OFF \
		-DZAV_BUILD_BENCH=ON >/dev/null
	@cmake --build build/bench
	@cd build/bench && bin/store_bench
	@cd build/bench && bin/session_read_bench
	@cd build/bench && bin/transcript_growth_bench
	@cd build/bench && bin/transcript_page_bench
	@cd build/bench && bin/driver_io_bench
	@cd build/bench && bin/cron_bench
	@python3 bench/make_codex_home.py ../shared/fixtures/harness-homes/home \
		build/bench/codex-home --sessions $(BENCH_SESSIONS)
	@python3 bench/make_claude_sessions.py ../shared/fixtures/harness-homes/home \
		build/bench/codex-home --sessions $(BENCH_SESSIONS)
	@test -x $(CCUSAGE) || npm install --silent --no-audit --no-fund \
		--prefix build/bench/npm ccusage@$(CCUSAGE_VERSION) >/dev/null
	@build/bench/bin/import_bench build/bench/codex-home build/bench/bin/zavd $(CCUSAGE)
	@build/bench/bin/import_versus_bench build/bench/codex-home build/bench/bin/zavd $(CCUSAGE)
	@test -f $(BIG_HOME)/complete || { rm -rf $(BIG_HOME) && \
		python3 bench/make_codex_home.py ../shared/fixtures/harness-homes/home $(BIG_HOME) \
			--sessions $(BIG_SESSIONS) && \
		python3 bench/make_claude_sessions.py ../shared/fixtures/harness-homes/home $(BIG_HOME) \
			--sessions $(BIG_SESSIONS) && touch $(BIG_HOME)/complete; }
	@build/bench/bin/import_versus_bench $(BIG_HOME) build/bench/bin/zavd $(CCUSAGE) 5
	@cd build/bench && bin/threads_list_bench --default-page 100000
	@cd build/bench && bin/live_pump_bench
	@cd build/bench && bin/pi_driver_bench
	@cd build/bench && bin/servers_bench

# Its own clang tree (libFuzzer needs clang). -O1 keeps debug assertions on yet
# runs fast enough to fuzz. Every fuzzer runs FUZZ_SECONDS, FUZZ_JOBS at a
# time (each uses one core), on a copy of its seeds (scripts/fuzz), so what
# one finds never lands in the repository; a finding is saved in
# build/fuzz/findings/<name>/ and makes this target fail once all have run.
FUZZ_SECONDS ?= 20
FUZZ_JOBS ?= $(shell echo $$(( $$(nproc) / 2 > 0 ? $$(nproc) / 2 : 1 )))
FUZZERS := json_reader line_parser protobuf_fields codex_config agent_file parse_ts \
	tail_context claude_record pi_message codex_rollout hermes_message cron pi_event codex_message \
	hermes_update agy_line claude_line
fuzz: bootstrap
	@CC=clang-14 CXX=clang++-14 cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=Debug \
		-DCMAKE_CXX_FLAGS_DEBUG="-g -O1" -DZAV_BUILD_FUZZ=ON -DZAV_BUILD_TESTS=OFF >/dev/null
	@cmake --build build/fuzz --target fuzzers
	@$(SANITIZE_ENV) FUZZ_JOBS=$(FUZZ_JOBS) scripts/fuzz build/fuzz $(FUZZ_SECONDS) $(FUZZERS)

format:
	@git ls-files '*.cpp' '*.hpp' | xargs clang-format -i

# Fails, naming the lines, when a tracked file is not as `make format` leaves it.
format-check: bootstrap
	@git ls-files '*.cpp' '*.hpp' | xargs clang-format --dry-run -Werror

clean:
	rm -rf build
