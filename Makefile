# make run   sets up, builds and opens the program on the sample cloud
# make test  sets up, builds and runs every test, also under ASan+UBSan and
#            TSan, and runs each fuzz target for a bounded time
JOBS ?= $(shell nproc)

.PHONY: setup build build-asan build-tsan build-fuzz run serve test test-unit test-asan bench \
	format clean

setup:
	scripts/setup

build: setup
	cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build build -j $(JOBS)

build-asan: setup
	cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCORVANEL_SANITIZE=ON
	cmake --build build-asan -j $(JOBS)

build-tsan: setup
	cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCORVANEL_TSAN=ON
	cmake --build build-tsan -j $(JOBS)

# The fuzz targets need clang; only they and the libraries they use are built.
build-fuzz: setup
	cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCORVANEL_FUZZ=ON \
	  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++
	cmake --build build-fuzz -j $(JOBS) --target fuzz_targets

run: build
	scripts/run-dev

serve: build
	scripts/run-dev --serve

test: build build-asan build-tsan build-fuzz
	cd build && ctest --output-on-failure -j $(JOBS)
	cd build-asan && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
	  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  LSAN_OPTIONS=suppressions=$(CURDIR)/scripts/lsan.supp \
	  ctest --output-on-failure -j $(JOBS) -L 'unit|integration'
	cd build-tsan && TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
	  ctest --output-on-failure -j $(JOBS) -L 'unit|integration' -LE window
	cd build-fuzz && ctest --output-on-failure -j $(JOBS) -L fuzz

bench: build
	for b in build/bench/*; do $$b; done
	node bench/page_bench.mjs build

format:
	clang-format -i $$(git ls-files '*.cpp' '*.h')

clean:
	rm -rf build build-asan build-tsan build-fuzz
