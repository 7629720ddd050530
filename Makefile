# The two commands of the README.
BUILD ?= build
JOBS  ?= $(shell nproc 2>/dev/null || echo 2)

PREFIX ?=

.PHONY: all build test example bench install uninstall clean

all: build

build:
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release
	cmake --build $(BUILD) -j $(JOBS)

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

example: build
	bash examples/run_example.sh $(BUILD)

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

clean:
	rm -rf $(BUILD)
