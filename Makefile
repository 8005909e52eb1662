# The two commands a new user needs: `make run` and `make test`.
RELEASE := build/release
DEBUG   := build/debug
TSAN    := build/tsan
FUZZ    := build/fuzz
# Left out of the ThreadSanitizer run: the browser test (no threads of ours to check) and
# the load and fault tests (thousands of threads; they run in the debug build).
TSAN_SKIP := ^browser_flow$$|^Stress

.PHONY: run test build build-debug build-tsan fuzz deps bench clean check-threads check-format

deps:
	scripts/deps.sh build

build: deps
	cmake -S . -B $(RELEASE) -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF
	cmake --build $(RELEASE)

run: build
	scripts/deps.sh run
	scripts/run.sh $(RELEASE)

# Load and memory figures side by side with their references; the report goes to bench/results/latest.md.
# The allocator comparison needs a storefront built with each allocator.
bench: build
	bench/deps.sh
	cmake -S . -B $(RELEASE) -DSTOREFRONT_MALLOC_VARIANTS=ON
	cmake --build $(RELEASE)
	python3 bench/bench.py --build $(RELEASE)

build-debug:
	scripts/deps.sh test
	cmake -S . -B $(DEBUG) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DSANITIZE=ON
	cmake --build $(DEBUG)

build-tsan:
	scripts/deps.sh test
	cmake -S . -B $(TSAN) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DSANITIZE_THREAD=ON
	cmake --build $(TSAN)

fuzz:
	scripts/deps.sh test
	scripts/fuzz.sh $(FUZZ)

# clang's -Wthread-safety over the Store: every member its lock guards is touched only under it.
check-threads:
	scripts/deps.sh test
	scripts/thread_safety.sh

# Every C++ file formatted by .clang-format (scripts/format.sh --fix formats them), and
# every name in the product's sources following .clang-tidy's naming rules (the debug
# build's configuration gives the compile commands).
check-format:
	scripts/deps.sh test
	scripts/format.sh
	cmake -S . -B $(DEBUG) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DSANITIZE=ON >/dev/null
	scripts/names.sh $(DEBUG)

test: check-format build-debug build-tsan fuzz check-threads
	cd $(DEBUG) && ctest --output-on-failure -j2 --timeout 600
	cd $(TSAN) && TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$(CURDIR)/tests/tsan.supp" \
	  ctest --output-on-failure -j2 --timeout 600 -E '$(TSAN_SKIP)'

clean:
	rm -rf build
