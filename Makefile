# Everyday verbs. The build itself lives in CMake; see README.md.
JOBS ?= $(shell nproc)
CMAKE_GEN := -G Ninja
FUZZ_SECONDS ?= 60
PREFIX ?= /usr/local

.PHONY: all build deps deps-build deps-test deps-bench install test test-release test-asan test-tsan demo bench fuzz clean

all: build

# Everything the build, the tests and the fuzz targets need.
deps:
	@scripts/install-deps

deps-build:
	@scripts/install-deps build

deps-test:
	@scripts/install-deps test

deps-bench:
	@scripts/install-deps bench

# The two programs and nothing else, in build/.
build: deps-build
	@cmake -S . -B build $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARNWELL_TESTS=OFF -DTARNWELL_BENCH=OFF >/dev/null
	@cmake --build build -j $(JOBS)

# DESTDIR, given on the command line, stages the files for a package.
install: build
	cmake --install build --prefix $(PREFIX)

test: deps-test test-release test-asan test-tsan

# The suite has a build of its own, so that build/ stays the lean one.
test-release: deps-test
	@cmake -S . -B build-test $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARNWELL_TESTS=ON -DTARNWELL_BENCH=OFF >/dev/null
	@cmake --build build-test -j $(JOBS)
	cd build-test && ctest --output-on-failure -j $(JOBS)

test-asan: deps-test
	@cmake -S . -B build-asan $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Debug -DTARNWELL_SANITIZE=ON -DTARNWELL_TESTS=ON -DTARNWELL_BENCH=OFF >/dev/null
	@cmake --build build-asan -j $(JOBS)
	cd build-asan && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:allocator_may_return_null=1 UBSAN_OPTIONS=print_stacktrace=1 TARNWELL_SANITIZED=1 ctest --output-on-failure -j $(JOBS)

test-tsan: deps-test
	@cmake -S . -B build-tsan $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Debug -DTARNWELL_TSAN=ON -DTARNWELL_TESTS=ON -DTARNWELL_BENCH=OFF >/dev/null
	@cmake --build build-tsan -j $(JOBS)
	cd build-tsan && TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:allocator_may_return_null=1 TARNWELL_SANITIZED=1 ctest --output-on-failure -j $(JOBS)

demo: build
	@scripts/demo

# The scenarios run the programs in build/; the micro-benchmarks are built
# beside them in build-bench/.
bench: build deps-bench
	@cmake -S . -B build-bench $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARNWELL_TESTS=OFF -DTARNWELL_BENCH=ON >/dev/null
	@cmake --build build-bench -j $(JOBS)
	@bench/run

fuzz: deps
	@CC=clang CXX=clang++ cmake -S . -B build-fuzz $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARNWELL_FUZZ=ON -DTARNWELL_BENCH=OFF -DTARNWELL_TESTS=OFF >/dev/null
	@cmake --build build-fuzz -j $(JOBS)
	@scripts/run-fuzz build-fuzz $(FUZZ_SECONDS)

clean:
	rm -rf build build-test build-asan build-tsan build-fuzz build-bench
