# Entry points for people and CI. Every target bootstraps first, so each works
# on a fresh machine when run as root, or through sudo by a user who owns the
# tree.
# The builds below are makes of their own: their directory changes are noise.
MAKEFLAGS += --no-print-directory
BUILD_DIR ?= build
# The whole suite runs a second time with AddressSanitizer and
# UndefinedBehaviorSanitizer, from its own build directory.
ASAN_BUILD_DIR ?= build-asan
# The Debian package is built in a copy of the tree below this directory.
DEB_DIR ?= build-deb
FUZZ_SECONDS ?= 60
JOBS ?= $(shell nproc)
SANITIZER_ENV = ASAN_OPTIONS=detect_leaks=1:strict_string_checks=1:detect_stack_use_after_return=1 \
	UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

# Run with sudo in a tree of the user's own, only what needs root runs as
# root: bootstrap, the tests and the demo. The builds run as the user, and
# what the tests write into a build directory is handed back, so that the
# user's own builds there keep working afterwards.
ifeq ($(shell id -u):$(shell stat -c %u .),0:$(SUDO_UID))
AS_USER = setpriv --reuid=$(SUDO_UID) --regid=$(SUDO_GID) --init-groups
GIVE_BACK = chown -R $(SUDO_UID):$(SUDO_GID)
else
AS_USER =
GIVE_BACK = true
endif

.PHONY: all bootstrap build check check-asan deb jux-package demo bench fuzz format clean

all: build

bootstrap:
	scripts/bootstrap

# Warnings are errors in the project's own checks (make check) only; a plain
# build keeps what its build directory was configured with, OFF at first.
check: WERROR = ON

build: bootstrap
	$(AS_USER) cmake -S . -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  $(if $(WERROR),-DJUX_WERROR=$(WERROR))
	$(AS_USER) cmake --build $(BUILD_DIR) -j $(JOBS)

# The suite, then again under the sanitizers, then the Debian package: its
# build uses Debian's flags, with warnings as errors here, and runs the suite
# a third time as an ordinary user.
check: build
	ctest --test-dir $(BUILD_DIR) --output-on-failure -j $(JOBS); \
	  status=$$?; $(GIVE_BACK) $(BUILD_DIR); exit $$status
	$(MAKE) check-asan
	$(MAKE) deb DEB_WERROR=ON

check-asan: bootstrap
	$(AS_USER) cmake -S . -B $(ASAN_BUILD_DIR) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DJUX_WERROR=ON \
	  -DJUX_SANITIZE=address,undefined
	$(AS_USER) cmake --build $(ASAN_BUILD_DIR) -j $(JOBS)
	$(SANITIZER_ENV) ctest --test-dir $(ASAN_BUILD_DIR) --output-on-failure -j $(JOBS); \
	  status=$$?; $(GIVE_BACK) $(ASAN_BUILD_DIR); exit $$status

# The Debian package jux_<version>_<arch>.deb in $(DEB_DIR), built by
# dpkg-buildpackage as an ordinary user and checked by lintian.
deb: bootstrap
	$(AS_USER) env JUX_WERROR=$(or $(DEB_WERROR),OFF) scripts/build-deb $(DEB_DIR) $(JOBS)

# A binary jux package of jux itself, $(BUILD_DIR)/jux-<version>.jux.
jux-package: build
	$(AS_USER) scripts/jux-package $(BUILD_DIR)

# libFuzzer targets, FUZZ_SECONDS each (installs clang-19 when missing).
fuzz: bootstrap
	FUZZ_SECONDS=$(FUZZ_SECONDS) JOBS=$(JOBS) fuzz/run

demo: build
	scripts/demo $(BUILD_DIR)/jux

bench: build
	bench/run $(BUILD_DIR)/jux

format:
	find src tests bench fuzz -name '*.cpp' -o -name '*.h' | xargs clang-format -i

clean:
	rm -rf $(BUILD_DIR) $(ASAN_BUILD_DIR) $(DEB_DIR) build-fuzz
