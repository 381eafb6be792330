# Thin front end over CMake presets. `make demo`, `make test` and `make bench`
# each install what is missing first, so they work on a fresh machine. `make
# test` ends with ctest's verdict; its per-label times are in
# build/test/test-times.txt (docs/building.md says more).
JOBS ?= $(shell nproc)
# Tests run two per processor: many of them wait on a child process, a local
# server or a Python host for much of their time, and a processor given one
# test at a time sits idle through those waits.
TEST_JOBS ?= $(shell echo $$(( $(JOBS) * 2 )))

.PHONY: deps demo test tsan bench fuzz fuzz-seeds format clean

deps:
	@bash scripts/install-deps.sh

demo: deps
	@bash scripts/configure-preset.sh release >/dev/null
	cmake --build --preset release -j $(JOBS) --target brenvik_demo brenvik_ffi
	./build/release/tools/brenvik_demo

test: deps
	@bash scripts/configure-preset.sh test
	cmake --build --preset test -j $(JOBS)
	@bash scripts/run-tests.sh $(TEST_JOBS)

# The concurrency tests of the facade and of the engine's subscribers under
# ThreadSanitizer: only the library and those two test binaries are built.
tsan: deps
	@bash scripts/configure-preset.sh tsan
	cmake --build --preset tsan -j $(JOBS)
	TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" ./build/tsan/tests/bindings/test_ffi_threads
	TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" ./build/tsan/test_kesu_threads

bench: deps
	@bash scripts/configure-preset.sh release >/dev/null
	cmake --build --preset release -j $(JOBS)
	@set -e; for b in build/release/bench/bench_*; do echo "== $$b"; $$b --benchmark_min_time=0.2; done
	@bash scripts/interop-npm.sh
	@echo "== tests/interop/interop.mjs --bench (engine vs ts-mls)"
	node tests/interop/interop.mjs build/release/tests/interop/mls_interop --bench 10
	@echo "== scripts/trace-compare.sh (kesu_trace beside the two comparison libraries)"
	@bash scripts/trace-compare.sh build/release

# Builds the libFuzzer targets with Clang 16 and runs each for FUZZ_SECONDS
# (default 60), reporting exec/s, coverage and findings (scripts/fuzz.sh).
fuzz:
	@bash scripts/fuzz.sh

# Rewrites the generated seeds of every fuzz corpus (run when an encoding changes).
fuzz-seeds: deps
	@bash scripts/configure-preset.sh test
	cmake --build --preset test -j $(JOBS) --target fuzz_seed_gen
	./build/test/tests/fuzz/fuzz_seed_gen tests/fuzz/corpus

format:
	git ls-files '*.cpp' '*.h' | xargs clang-format -i

clean:
	rm -rf build
