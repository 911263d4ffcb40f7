# make run   - install what is missing, build, start the program
# make test  - install what is missing, build, run every test
# make bench - build and run the benchmarks

BUILD ?= build
JOBS ?= $(shell nproc)

.PHONY: all deps configure build run test test-engine test-page test-window bench clean

all: build

deps:
	./scripts/install-deps.sh

configure:
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null

build: deps configure
	cmake --build $(BUILD) -j $(JOBS) -- --no-print-directory

run: build
	./scripts/run.sh $(BUILD)

test: build
	./scripts/test.sh $(BUILD)

bench: build
	./scripts/bench.sh $(BUILD)

clean:
	rm -rf $(BUILD)
