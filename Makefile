# make run   - install what is missing, build the program and the demo server, start them
# make test  - install what is missing, build, run every test
# make bench - build and run the benchmarks
# make test-repeat N=5 [SUITE=engine|page] - run the engine and page suites N times,
#              list every test that failed at least once
# make crash-long - the crash tests with 200 kills each (make test runs a few)
# make fuzz  - build the fuzz targets and run each for FUZZ_SECONDS (default 60)

BUILD ?= build
JOBS ?= $(shell nproc)
N ?= 5

.PHONY: all deps configure build build-run run test test-repeat test-engine test-page test-window bench crash-long fuzz clean

all: build

deps:
	./scripts/install-deps.sh

configure:
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null

build: deps configure
	cmake --build $(BUILD) -j $(JOBS) -- --no-print-directory

# What make run starts, and no test or bench program.
build-run: deps configure
	cmake --build $(BUILD) -j $(JOBS) --target ledora-desktop ledora-simserver -- --no-print-directory

run: build-run
	./scripts/run.sh $(BUILD)

test: build
	./scripts/test.sh $(BUILD)

test-repeat: build
	JOBS=$(JOBS) node ./scripts/test-repeat.mjs $(BUILD) $(N) $(SUITE)

bench: build
	./scripts/bench.sh $(BUILD)

crash-long: build
	LEDORA_CRASH_KILLS=200 LEDORA_CRASH_COUNTER_KILLS=200 \
		$(BUILD)/app/test_sales --gtest_filter='PaymentCrash.*:CounterCrash.*'

FUZZ_SECONDS ?= 60
fuzz: deps
	./scripts/fuzz.sh $(BUILD) run $(FUZZ_SECONDS)

clean:
	rm -rf $(BUILD)
