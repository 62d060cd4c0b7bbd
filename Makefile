# Two commands do all set-up: `make run` and `make test`.
SHELL := /bin/bash
JOBS ?= $(shell nproc)
ARGS ?=
SANITIZE_ENV := ASAN_OPTIONS=halt_on_error=1:detect_leaks=1 \
	UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1

.PHONY: bootstrap debug release run test sanitize test-sanitize bench fuzz format clean

bootstrap:
	@scripts/bootstrap

debug: bootstrap
	@cmake -S . -B build/debug -G Ninja -DCMAKE_BUILD_TYPE=Debug >/dev/null
	@cmake --build build/debug

release: bootstrap
	@cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DZAV_BUILD_TESTS=OFF >/dev/null
	@cmake --build build/release

run: release
	build/release/bin/zavd serve $(ARGS)

test: debug
	@cd build/debug && ctest --output-on-failure -j$(JOBS)

sanitize: bootstrap
	@cmake -S . -B build/sanitize -G Ninja -DCMAKE_BUILD_TYPE=Debug \
		-DZAV_SANITIZE=address,undefined >/dev/null
	@cmake --build build/sanitize

test-sanitize: sanitize
	@cd build/sanitize && $(SANITIZE_ENV) ctest --output-on-failure -j$(JOBS)

bench: bootstrap
	@cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DZAV_BUILD_TESTS=OFF \
		-DZAV_BUILD_BENCH=ON >/dev/null
	@cmake --build build/bench

format:
	@git ls-files '*.cpp' '*.hpp' | xargs clang-format -i

clean:
	rm -rf build
