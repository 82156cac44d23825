# Parlen — build and run.
#   make run    install what building and running need (if missing), build the program alone, start Parlen
#   make test   install that and what the tests use (if missing), build, run every test
#   make test-fast   only the unit tests (no X server, sound server, network or slow ones)
#   make test-asan   every test in a build with AddressSanitizer and UBSan ($(ASAN_BUILD));
#                    make test-asan-unit: the unit tests only
#   make lint   clang-tidy (bugprone-*, performance-*) on every source, and the co_return check
#   make package     a .deb of the program (CPack) in $(BUILD)
#   make bench  build and run the benchmarks
#   make fuzz   build the parsers' libFuzzer targets with clang and run each
#               for FUZZ_SECONDS (FUZZ_TARGETS="audio_file history_file" for some)
#   make fuzz-build  only build them (make test builds them on a driver of our own
#                    and runs each once over its seeds)
# scripts/setup-deps.sh installs what each needs and is missing, and never removes
# a package: make run, make package and make fuzz install no test tool; the
# test targets, make bench and make lint do.
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
FUZZ_BUILD ?= build-fuzz
ASAN_BUILD ?= build-asan
# Extra ctest arguments for test-asan, e.g. ASAN_CTEST_ARGS="-L unit", and what to build.
ASAN_CTEST_ARGS ?=
ASAN_TARGETS ?=
# Leaks are not looked for: Qt and the libraries below it keep process-long allocations.
ASAN_OPTIONS ?= detect_leaks=0:strict_init_order=1
UBSAN_OPTIONS ?= print_stacktrace=1:halt_on_error=1
FUZZ_SECONDS ?= 60
FUZZ_TARGETS ?=
# What `make run` builds: the program and the call desktop shortcuts run (no test).
PROGRAM_TARGETS = parlen parlen-trigger

.PHONY: run test test-fast test-asan test-asan-unit lint package bench fuzz fuzz-build deps deps-test configure \
	configure-program build program clean

# What building and running need; make package asks for its own set (DEPS).
deps:
	@bash scripts/setup-deps.sh $(DEPS)

# And what the tests use.
deps-test:
	@bash scripts/setup-deps.sh test

configure: deps-test
	@cmake -S . -B $(BUILD) -G Ninja -DPARLEN_BUILD_TESTS=ON $(CMAKE_FLAGS) >/dev/null

# make run and make package configure a new build folder without the tests,
# whose libraries (GoogleTest) only make test installs. A folder that has been
# configured keeps what it has: after make test its tests stay, so going back
# and forth between make run and make test rebuilds nothing.
configure-program: deps
	@cmake -S . -B $(BUILD) -G Ninja $(if $(wildcard $(BUILD)/CMakeCache.txt),,-DPARLEN_BUILD_TESTS=OFF) $(CMAKE_FLAGS) >/dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

program: configure-program
	@cmake --build $(BUILD) -j $(JOBS) --target $(PROGRAM_TARGETS)

run: program
	@bash scripts/run.sh $(BUILD)/src/app/parlen

test: build
	@cd $(BUILD) && ctest -j $(JOBS) --output-on-failure --timeout 600

test-fast: configure
	@cmake --build $(BUILD) -j $(JOBS) --target unit_tests
	@cd $(BUILD) && ctest -L unit -j $(JOBS) --output-on-failure

test-asan: deps-test
	@cmake -S . -B $(ASAN_BUILD) -G Ninja -DPARLEN_BUILD_TESTS=ON -DPARLEN_SANITIZE=ON $(CMAKE_FLAGS) >/dev/null
	@cmake --build $(ASAN_BUILD) -j $(JOBS) $(ASAN_TARGETS)
	@cd $(ASAN_BUILD) && ASAN_OPTIONS=$(ASAN_OPTIONS) UBSAN_OPTIONS=$(UBSAN_OPTIONS) \
		ctest -j $(JOBS) --output-on-failure $(ASAN_CTEST_ARGS)

# The unit tests under the sanitizers only (what CI runs after make test).
test-asan-unit:
	@$(MAKE) --no-print-directory test-asan ASAN_TARGETS="--target unit_tests" ASAN_CTEST_ARGS="-L unit"

lint: configure
	@bash scripts/setup-deps.sh lint
	@bash scripts/check-co-return.sh
	@cmake --build $(BUILD) -j $(JOBS) --target autogen >/dev/null
	@bash scripts/run-clang-tidy.sh $(BUILD) $(JOBS)

# The package is made of what the folder builds: the program, and the tests
# too in a folder make test has configured.
package: DEPS = package
package: configure-program
	@cmake --build $(BUILD) -j $(JOBS) --target package

bench: deps-test
	@cmake -S . -B $(BUILD) -G Ninja -DPARLEN_BUILD_BENCH=ON $(CMAKE_FLAGS) >/dev/null
	@cmake --build $(BUILD) -j $(JOBS) --target benchmarks
	@for b in $(BUILD)/bench/bench_*; do echo "== $$b"; $$b --benchmark_min_time=0.2 || exit 1; done

fuzz-build:
	@bash scripts/setup-deps.sh fuzz
	@CC=clang CXX=clang++ cmake -S . -B $(FUZZ_BUILD) -G Ninja -DPARLEN_BUILD_FUZZ=ON -DPARLEN_BUILD_TESTS=OFF $(CMAKE_FLAGS) >/dev/null
	@cmake --build $(FUZZ_BUILD) -j $(JOBS) --target fuzzers

fuzz: fuzz-build
	@bash scripts/run-fuzzers.sh $(FUZZ_BUILD) $(FUZZ_SECONDS) $(FUZZ_TARGETS)

clean:
	rm -rf $(BUILD) $(FUZZ_BUILD) $(ASAN_BUILD)
