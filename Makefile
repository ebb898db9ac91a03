# One-command entry points. Each installs what is missing (scripts/install-deps.sh), then
# configures and builds in its own folder.
JOBS ?= $(shell nproc)
BUILD ?= build
CMAKE_FLAGS ?=

.PHONY: deps configure build test demo bench asan tsan consumer format clean

deps:
	@bash scripts/install-deps.sh

configure: deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS)

build: configure
	cmake --build $(BUILD) -j$(JOBS)

test: build
	cd $(BUILD) && ctest --output-on-failure -j$(JOBS) --timeout 300

demo: configure
	cmake --build $(BUILD) -j$(JOBS) --target nimbrel-demo
	$(BUILD)/examples/demo/nimbrel-demo

bench: configure
	cmake --build $(BUILD) -j$(JOBS)
	@for b in $(BUILD)/bench/bench_*; do echo "== $$b"; $$b || exit 1; done

asan: deps
	cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_COMPILER=clang++ \
	  -DNIMBREL_SANITIZE=address -DNIMBREL_BUILD_BENCH=OFF -DNIMBREL_BUILD_SHARED=OFF
	cmake --build build-asan -j$(JOBS)
	cd build-asan && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
	  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 ctest --output-on-failure -j$(JOBS) --timeout 600

tsan: deps
	cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_COMPILER=clang++ \
	  -DNIMBREL_SANITIZE=thread -DNIMBREL_BUILD_BENCH=OFF -DNIMBREL_BUILD_SHARED=OFF
	cmake --build build-tsan -j$(JOBS)
	cd build-tsan && TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppressions=$(CURDIR)/tests/tsan.supp \
	  ctest --output-on-failure -j$(JOBS) --timeout 600

format:
	find include src tests tools examples bench fuzz -name '*.[ch]pp' | xargs clang-format -i

clean:
	rm -rf build build-asan build-tsan

# Builds examples/consumer against an installed copy of the library and against the source tree.
consumer: build
	rm -rf $(BUILD)/consumer-prefix $(BUILD)/consumer-installed $(BUILD)/consumer-subdir
	cmake --install $(BUILD) --prefix $(BUILD)/consumer-prefix > /dev/null
	cmake -S examples/consumer -B $(BUILD)/consumer-installed \
	  -DCMAKE_PREFIX_PATH=$(CURDIR)/$(BUILD)/consumer-prefix
	cmake --build $(BUILD)/consumer-installed -j$(JOBS)
	$(BUILD)/consumer-installed/consumer
	$(BUILD)/consumer-installed/consumer_shared
	cmake -S examples/consumer -B $(BUILD)/consumer-subdir -DNIMBREL_SOURCE_DIR=$(CURDIR)
	cmake --build $(BUILD)/consumer-subdir -j$(JOBS)
	$(BUILD)/consumer-subdir/consumer
