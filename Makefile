# make run   sets up, builds and opens the program on the sample cloud
# make test  sets up, builds and runs every test, also under ASan+UBSan
# make screenshots  runs the page tests and copies their screenshots to docs/
JOBS ?= $(shell nproc)

.PHONY: setup build build-asan run serve test test-unit test-asan bench screenshots format clean

setup:
	scripts/setup

build: setup
	cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build build -j $(JOBS)

build-asan: setup
	cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCORVANEL_SANITIZE=ON
	cmake --build build-asan -j $(JOBS)

run: build
	scripts/run-dev

serve: build
	scripts/run-dev --serve

test: build build-asan
	cd build && ctest --output-on-failure -j $(JOBS)
	cd build-asan && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
	  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  LSAN_OPTIONS=suppressions=$(CURDIR)/scripts/lsan.supp \
	  ctest --output-on-failure -j $(JOBS) -L 'unit|integration'

bench: build
	for b in build/bench/*; do $$b; done
	node bench/page_bench.mjs build

# The page tests write screenshots to build/screenshots/ only; this is the one
# way they reach the tracked docs/.
screenshots: build
	rm -rf build/screenshots
	node tests/page/run.mjs build
	cp build/screenshots/*.png docs/

format:
	clang-format -i $$(git ls-files '*.cpp' '*.h')

clean:
	rm -rf build build-asan
