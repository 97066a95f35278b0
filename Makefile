# make demo: Release build, then the bundled files.manifest example over this repository
# through `tarvinex run` (examples/env-probe.json is a second example).
# make test: installs missing packages, builds the sanitizer test build, runs every test.
# make fuzz: builds the fuzz targets with clang and runs each for FUZZ_SECONDS.

JOBS ?= $(shell nproc)
FUZZ_SECONDS ?= 60
BUILD_TEST := build
BUILD_RELEASE := build-release
BUILD_FUZZ := build-fuzz

.PHONY: all demo test deps release fuzz bench clean

all: release

deps:
	@scripts/check-deps || scripts/install-deps

release: deps
	cmake -S . -B $(BUILD_RELEASE) -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARVINEX_TESTS=OFF
	cmake --build $(BUILD_RELEASE) -j $(JOBS) --target tarvinex

demo: release
	sed 's|__REPO__|$(CURDIR)|' examples/files-manifest.json | $(BUILD_RELEASE)/cmd/tarvinex/tarvinex run -

test: deps
	cmake -S . -B $(BUILD_TEST) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARVINEX_SANITIZE=ON
	cmake --build $(BUILD_TEST) -j $(JOBS)
	cd $(BUILD_TEST) && ctest --output-on-failure -j $(JOBS)

fuzz: deps
	CXX=clang++ cmake -S . -B $(BUILD_FUZZ) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARVINEX_TESTS=OFF -DTARVINEX_FUZZ=ON
	cmake --build $(BUILD_FUZZ) -j $(JOBS) --target fuzzers
	scripts/run-fuzz $(BUILD_FUZZ) $(FUZZ_SECONDS)

bench: deps
	cmake -S . -B $(BUILD_RELEASE) -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARVINEX_TESTS=OFF -DTARVINEX_BENCH=ON
	cmake --build $(BUILD_RELEASE) -j $(JOBS)

clean:
	rm -rf $(BUILD_TEST) $(BUILD_RELEASE) $(BUILD_FUZZ)
