# The two commands a new user needs: `make run` and `make test`.
RELEASE := build/release
DEBUG   := build/debug

.PHONY: run test build build-debug deps bench clean

deps:
	scripts/deps.sh build

build: deps
	cmake -S . -B $(RELEASE) -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF
	cmake --build $(RELEASE)

run: build
	scripts/run.sh $(RELEASE)

build-debug:
	scripts/deps.sh test
	cmake -S . -B $(DEBUG) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DSANITIZE=ON
	cmake --build $(DEBUG)

test: build-debug
	cd $(DEBUG) && ctest --output-on-failure -j2 --timeout 600

clean:
	rm -rf build
