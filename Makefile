# The two entry points of the README. Both install what is missing first.
BUILD ?= build
JOBS ?= $(shell nproc)

.PHONY: deps build run test clean

deps:
	./scripts/install-deps.sh

build: deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build $(BUILD) -j $(JOBS)

run: build
	$(BUILD)/kestrova

test: build
	python3 scripts/check_lang.py
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) -LE long

clean:
	rm -rf $(BUILD)
