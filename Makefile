# Set-up and the two main commands. Both install missing Debian packages first (as root).
BUILD ?= build
JOBS ?= $(shell nproc)

.PHONY: demo test build deps clean

demo: build
	./$(BUILD)/tools/wavhop demo

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

build: deps
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build $(BUILD) -j $(JOBS)

deps:
	./.ci/deps

clean:
	rm -rf $(BUILD)
