# Entry points for people and CI. Every target bootstraps first, so each works
# on a fresh machine when run as root.
BUILD_DIR ?= build
JOBS ?= $(shell nproc)

.PHONY: all bootstrap build check demo bench format clean

all: build

bootstrap:
	scripts/bootstrap

build: bootstrap
	cmake -S . -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build $(BUILD_DIR) -j $(JOBS)

check: build
	ctest --test-dir $(BUILD_DIR) --output-on-failure -j $(JOBS)

demo: build
	scripts/demo $(BUILD_DIR)/jux

bench: build
	bench/run $(BUILD_DIR)/jux

format:
	find src tests bench -name '*.cpp' -o -name '*.h' | xargs clang-format -i

clean:
	rm -rf $(BUILD_DIR)
