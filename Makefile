# The two commands of the README.
BUILD ?= build
JOBS  ?= $(shell nproc 2>/dev/null || echo 2)

.PHONY: all build test test-paths example bench clean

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

bench: build
	bash bench/run_all.sh $(BUILD)

clean:
	rm -rf $(BUILD)
