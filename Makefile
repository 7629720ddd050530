# The two commands of the README.
BUILD ?= build
JOBS  ?= $(shell nproc 2>/dev/null || echo 2)

PREFIX ?=

.PHONY: all build test test-paths example report-example cube-example bench golden install uninstall clean

all: build

build:
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release
	cmake --build $(BUILD) -j $(JOBS)

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

# The golden outputs on every narrower vector path (AVX2, SSE2): a build capped
# at each, its end-to-end and model tests (the widest path is `make test`).
test-paths:
	for p in avx2 sse2; do \
	  cmake -S . -B $(BUILD)-$$p -DCMAKE_BUILD_TYPE=Release -DKORVANDEL_SIMD_PATH=$$p -DKORVANDEL_BENCH=OFF && \
	  cmake --build $(BUILD)-$$p -j $(JOBS) --target korvandel test_e2e test_model && \
	  $(BUILD)-$$p/test_e2e && $(BUILD)-$$p/test_model || exit 1; \
	done

example: build
	bash examples/run_example.sh $(BUILD)

# A 30-run survey of the tiny example with four runs gone wrong, and its
# report in $(BUILD)/report-example/report/ (with numpy and matplotlib);
# SCREENSHOT=docs/report.png also writes its first screen (headless Chromium).
PYTHON ?= /usr/bin/python3
report-example: build
	$(PYTHON) examples/report_example.py $(BUILD) $(if $(SCREENSHOT),--screenshot $(abspath $(SCREENSHOT)))

# A generated integral-field cube, binned, fitted and mapped (BUILD/cube-example).
cube-example: build
	bash examples/cube_example.sh $(BUILD)

bench: build
	bash bench/run_all.sh $(BUILD)

# make install PREFIX=/opt/korvandel (default: CMake's prefix, /usr/local).
install: build
	cmake --install $(BUILD) $(if $(PREFIX),--prefix $(PREFIX))

# Removes what make install put into PREFIX (its manifest lists the files).
uninstall:
ifneq ($(PREFIX),)
	cmake -DKORVANDEL_PREFIX=$(PREFIX) -P cmake/uninstall.cmake
else
	cmake --build $(BUILD) --target uninstall
endif
# Rewrites the golden outputs of the end-to-end tests (tests/e2e/golden) from
# the current program: only for a change that is meant to change results.
# FILTER=... limits it to some tests (a --gtest_filter pattern).
golden: build
	cd $(BUILD) && KORVANDEL_UPDATE_GOLDEN=1 ./test_e2e $(if $(FILTER),--gtest_filter='$(FILTER)')
	git status --short tests/e2e/golden

clean:
	rm -rf $(BUILD)
