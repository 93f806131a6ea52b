# Set-up and the two main commands. Both install missing Debian packages first (as root): the demo
# only what building and running the tool needs, the tests what they use besides.
BUILD ?= build
JOBS ?= $(shell nproc)

.PHONY: demo test build build-tool clean

demo: build-tool
	./$(BUILD)/tools/wavhop demo

test: build
	cd $(BUILD) && ctest --output-on-failure --no-tests=error -j $(JOBS)

# The tool alone: no tests or benchmarks built.
build-tool:
	./.ci/deps demo
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build $(BUILD) -j $(JOBS) --target wavhop

build:
	./.ci/deps test
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build $(BUILD) -j $(JOBS)

clean:
	rm -rf $(BUILD)
