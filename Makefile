# The user's entry points: `make test` (what CI runs), `make run` and `make bench`.
BUILD   ?= build
RELEASE ?= build-release
JOBS    ?= $(shell nproc)
# make run: the folder that holds the database, the registry file and the driver's socket
# (LM_ROOT=/ for the machine's own), and the interface to filter (none: a demonstration
# network of its own).
LM_ROOT ?= $(CURDIR)/$(RELEASE)/root
IFACE   ?=

.PHONY: test build deps bench run clean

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

run:
	@[ "$$(id -u)" = 0 ] || { echo "make run needs root: sudo make run"; exit 1; }
	./tools/install-deps.sh
	cmake -S . -B $(RELEASE) -G Ninja -DCMAKE_BUILD_TYPE=Release -DLM_TESTS=OFF
	cmake --build $(RELEASE) -j $(JOBS) --target LMCore orvdrv
	LM_ROOT="$(LM_ROOT)" IFACE="$(IFACE)" ./tools/run.sh $(RELEASE)

clean:
	rm -rf $(BUILD) $(RELEASE)
