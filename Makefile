# The two entry points of the README. Both install what is missing first.
BUILD ?= build
# Every test runs once, in its own tree, with the program under
# AddressSanitizer and UndefinedBehaviorSanitizer.
TEST_BUILD ?= build-test
TEST_SANITIZE ?= address;undefined
JOBS ?= $(shell nproc)
# Extra CMake settings, e.g. CMAKE_FLAGS=-DKV_WERROR=ON (CI).
CMAKE_FLAGS ?=
# `make run` configures the program alone, so that it needs nothing from the
# test list; BUILD_TESTS=ON (after `scripts/install-deps.sh test`) keeps the
# tests and the benchmarks in that tree.
BUILD_TESTS ?= OFF

.PHONY: deps deps-run build run test clean

# What building and running need; `deps` adds what the tests need.
deps-run:
	./scripts/install-deps.sh run

deps:
	./scripts/install-deps.sh test

build: deps-run
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKV_BUILD_TESTS=$(BUILD_TESTS) $(CMAKE_FLAGS)
	cmake --build $(BUILD) -j $(JOBS) --target kestrova

run: build
	$(BUILD)/kestrova

test: deps
	python3 scripts/check_lang.py
	cmake -S . -B $(TEST_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKV_SANITIZE="$(TEST_SANITIZE)" -DKV_BUILD_TESTS=ON $(CMAKE_FLAGS)
	cmake --build $(TEST_BUILD) -j $(JOBS)
	cd $(TEST_BUILD) && LSAN_OPTIONS=suppressions=$(CURDIR)/tests/lsan.supp \
	  ctest --output-on-failure -j $(JOBS) -LE long

clean:
	rm -rf $(BUILD) $(TEST_BUILD)
