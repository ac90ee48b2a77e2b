# make run   sets up, builds and opens the program on the sample cloud
# make test  sets up, builds and runs every test, also under ASan+UBSan and
#            TSan, runs each fuzz target for a bounded time, and, for the
#            Windows build, runs its tests under Wine
# make screenshots  runs the page tests and copies their screenshots to docs/
# make package  builds the packages (README: Packages)
JOBS ?= $(shell nproc)

.PHONY: setup setup-test setup-bench build build-asan build-tsan build-fuzz build-windows run serve test \
        test-windows bench screenshots package format format-check clean

# What building and running needs; the tests' tools besides (Wine, NSIS,
# clang, Chromium, ...) come with setup-test.
setup:
	scripts/setup

setup-test:
	scripts/setup --test

# The tests' tools and nginx, the page server benchmark's yardstick.
setup-bench:
	scripts/setup --bench

build: setup
	cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build build -j $(JOBS)

build-asan: setup-test
	cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCORVANEL_SANITIZE=ON \
	  -DCORVANEL_BENCHMARKS=OFF -DCORVANEL_SAMPLE_REFERENCE=OFF -DCORVANEL_PEER_BUILD_DIR=$(CURDIR)/build
	cmake --build build-asan -j $(JOBS)

# Windows x64, cross-built with MinGW-w64; its tests run under Wine against
# the Linux build's sample cloud, inside one virtual display for the boxes.
build-windows: setup-test
	cmake -S . -B build-windows -G Ninja -DCMAKE_BUILD_TYPE=Release \
	  -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake -DCORVANEL_HOST_BUILD_DIR=$(CURDIR)/build
	cmake --build build-windows -j $(JOBS)

test-windows: build build-windows
	cd build-windows && xvfb-run -a -s "-screen 0 1280x800x24" \
	  ctest --output-on-failure -j $(JOBS)

build-tsan: setup-test
	cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCORVANEL_TSAN=ON \
	  -DCORVANEL_BENCHMARKS=OFF -DCORVANEL_SAMPLE_REFERENCE=OFF -DCORVANEL_PEER_BUILD_DIR=$(CURDIR)/build
	cmake --build build-tsan -j $(JOBS)

# The fuzz targets need clang; only they and the libraries they use are built.
build-fuzz: setup-test
	cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCORVANEL_FUZZ=ON \
	  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++
	cmake --build build-fuzz -j $(JOBS) --target fuzz_targets

run: build
	scripts/run-dev

serve: build
	scripts/run-dev --serve

test: setup-test format-check build build-asan build-tsan build-fuzz build-windows
	cd build && ctest --output-on-failure -j $(JOBS)
	cd build-asan && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
	  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  LSAN_OPTIONS=suppressions=$(CURDIR)/scripts/lsan.supp \
	  ctest --output-on-failure -j $(JOBS) -L 'unit|integration'
	cd build-tsan && TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
	  ctest --output-on-failure -j $(JOBS) -L 'unit|integration' -LE 'window|keyring'
	cd build-fuzz && ctest --output-on-failure -j $(JOBS) -L fuzz
	$(MAKE) test-windows

# The Linux package into build/packages/, the Windows ones into
# build-windows/packages/ (the Windows build's target build-windows).
package: setup-test build build-windows
	cmake --build build --target package
	cmake --build build-windows --target package installer

bench: setup-bench build
	for b in build/bench/*_bench; do $$b || exit 1; done
	node bench/page_bench.mjs build

# The page tests write screenshots to build/screenshots/ only; this is the one
# way they reach the tracked docs/.
screenshots: setup-test build
	rm -rf build/screenshots
	node tests/page/run.mjs build
	cp build/screenshots/*.png docs/

format:
	clang-format -i $$(git ls-files '*.cpp' '*.h')

# Every tracked C++ file as the repository's .clang-format writes it.
format-check: setup-test
	clang-format --dry-run -Werror $$(git ls-files '*.cpp' '*.h')

clean:
	rm -rf build build-asan build-tsan build-fuzz build-windows
