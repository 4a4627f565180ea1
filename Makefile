# The user's entry points: `make test` (what CI runs) and `make bench`.
BUILD   ?= build
RELEASE ?= build-release
JOBS    ?= $(shell nproc)

.PHONY: test build deps bench clean

deps:
	./tools/install-deps.sh

build: deps
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DLM_SANITIZE=ON
	cmake --build $(BUILD) -j $(JOBS)

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

bench: deps
	cmake -S . -B $(RELEASE) -G Ninja -DCMAKE_BUILD_TYPE=Release -DLM_TESTS=OFF -DLM_BENCH=ON
	cmake --build $(RELEASE) -j $(JOBS)
	cmake --build $(RELEASE) --target run_benchmarks

clean:
	rm -rf $(BUILD) $(RELEASE)
