# The two entry points of the README. Both install what is missing first.
BUILD ?= build
JOBS ?= $(shell nproc)
# Extra CMake settings, e.g. CMAKE_FLAGS=-DKV_WERROR=ON (CI).
CMAKE_FLAGS ?=
SANITIZE_BUILD ?= build-sanitize

.PHONY: deps build run test test-sanitize clean

deps:
	./scripts/install-deps.sh

build: deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS)
	cmake --build $(BUILD) -j $(JOBS)

run: build
	$(BUILD)/kestrova

test: build
	python3 scripts/check_lang.py
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) -LE long

# The unit and database tests under AddressSanitizer and UndefinedBehaviorSanitizer.
test-sanitize: deps
	cmake -S . -B $(SANITIZE_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKV_SANITIZE="address;undefined" $(CMAKE_FLAGS)
	cmake --build $(SANITIZE_BUILD) -j $(JOBS) --target unit_and_pg_tests
	cd $(SANITIZE_BUILD) && LSAN_OPTIONS=suppressions=$(CURDIR)/tests/lsan.supp \
	  ctest --output-on-failure -j $(JOBS) -L "unit|pg" -LE "long|browser"

clean:
	rm -rf $(BUILD) $(SANITIZE_BUILD)
