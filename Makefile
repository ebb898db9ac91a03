# One-command entry points. Each installs what is missing (scripts/install-deps.sh), then
# configures and builds in its own folder.
JOBS ?= $(shell nproc)
BUILD ?= build
CMAKE_FLAGS ?=

.PHONY: deps configure build test demo bench asan tsan consumer fuzz format clean windows windows-story windows-test \
  dist dist-test

deps:
	@bash scripts/install-deps.sh

configure: deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS)

build: configure
	cmake --build $(BUILD) -j$(JOBS)

test: build
	cd $(BUILD) && ctest --output-on-failure -j$(JOBS) --timeout 300

# Builds the emulator command too, for running it on its own afterwards (see the README).
demo: configure
	cmake --build $(BUILD) -j$(JOBS) --target nimbrel-demo nimbrel-emulator
	$(BUILD)/examples/demo/nimbrel-demo

# Every benchmark runs to its end, also after one is over budget; the list of those that were
# (or failed) comes last.
bench: configure
	cmake --build $(BUILD) -j$(JOBS)
	@over=""; for b in $(BUILD)/bench/bench_*; do echo "== $$b"; $$b || over="$$over $${b##*/}"; done; \
	if [ -n "$$over" ]; then echo "== over budget or failed:$$over"; exit 1; fi

asan: deps
	cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang \
	  -DNIMBREL_SANITIZE=address -DNIMBREL_BUILD_BENCH=OFF -DNIMBREL_BUILD_SHARED=OFF
	cmake --build build-asan -j$(JOBS)
	cd build-asan && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
	  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 ctest --output-on-failure -j$(JOBS) --timeout 600

tsan: deps
	cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang \
	  -DNIMBREL_SANITIZE=thread -DNIMBREL_BUILD_BENCH=OFF -DNIMBREL_BUILD_SHARED=OFF
	cmake --build build-tsan -j$(JOBS)
	cd build-tsan && TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppressions=$(CURDIR)/tests/tsan.supp \
	  ctest --output-on-failure -j$(JOBS) --timeout 600

format:
	find include src tests tools examples bench fuzz -name '*.[ch]pp' | xargs clang-format -i

clean:
	rm -rf build build-asan build-tsan build-fuzz build-windows build-dist dist

# The library for 64-bit Windows (MinGW-w64), installed into build-windows/prefix, and the C
# story built against it; its dependencies are built once from Debian's source packages and
# kept in build-windows/deps.
windows: deps
	JOBS=$(JOBS) bash scripts/windows/build.sh

# The unit and behaviour tests cross-built for Windows and run under Wine.
windows-test: deps
	JOBS=$(JOBS) bash scripts/windows/test.sh

# The Windows C story under Wine against the emulator built for Linux.
windows-story: windows build
	bash scripts/windows/run-story.sh $(BUILD)/tools/emulator/nimbrel-emulator

# Consumes the library every way an application can, against a fresh install: the CMake package
# (C++ and C, static and shared), the C and Python stories, pkg-config, add_subdirectory. Then
# the shared library's ABI against abi/libnimbrel.abi, and a second build of it in another
# folder, which must give the same stripped bytes.
consumer: build
	JOBS=$(JOBS) bash examples/consumer/check-consumers.sh $(BUILD)
	bash scripts/check-abi.sh $(BUILD)
	JOBS=$(JOBS) bash scripts/check-reproducible.sh $(BUILD)

# Builds the fuzz targets (Clang, ASan) and runs each for FUZZ_SECONDS on its seed corpus. What
# a run adds to the corpus and any crash it finds stay in build-fuzz/; fuzz/corpus/ holds only
# the seeds in git.
FUZZ_SECONDS ?= 15
fuzz: deps
	cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang \
	  -DNIMBREL_BUILD_FUZZ=ON -DNIMBREL_SANITIZE=address -DNIMBREL_BUILD_TESTS=OFF \
	  -DNIMBREL_BUILD_BENCH=OFF -DNIMBREL_BUILD_EXAMPLES=OFF -DNIMBREL_BUILD_TOOLS=OFF \
	  -DNIMBREL_BUILD_SHARED=OFF
	cmake --build build-fuzz -j$(JOBS) --target fuzz_url fuzz_answer fuzz_stored_events fuzz_event_records \
	  fuzz_host
	@for f in url answer stored_events event_records host; do \
	  mkdir -p build-fuzz/corpus-$$f; \
	  if build-fuzz/fuzz/fuzz_$$f -max_total_time=$(FUZZ_SECONDS) -artifact_prefix=build-fuzz/ \
	      build-fuzz/corpus-$$f fuzz/corpus/$$f > build-fuzz/fuzz_$$f.log 2>&1; then \
	    echo "fuzz_$$f: $$(grep -o 'Done [0-9]* runs' build-fuzz/fuzz_$$f.log), no finding"; \
	  else tail -40 build-fuzz/fuzz_$$f.log; exit 1; fi; \
	done

# Every package that users install without a compiler, into dist/: the npm, Python, NuGet and
# Unity packages (each binding's pack.sh), the Debian packages and the Windows SDK zip, all
# around one native file per platform (build-dist/native). The dependencies that the native files
# link in are built once per version from Debian's source packages and kept in build-dist/deps
# and build-windows/deps (scripts/dist/make-dist.sh).
dist: deps
	JOBS=$(JOBS) bash scripts/dist/make-dist.sh

# Installs each package of dist/ as its users do, in a clean environment, and runs a story
# against the emulator (scripts/dist/test.sh). Run make dist first.
dist-test: deps
	JOBS=$(JOBS) bash scripts/dist/test.sh
