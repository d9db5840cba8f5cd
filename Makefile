# The project's entry points. `make test` installs what is missing (as root),
# builds and runs every test: the Release build, AddressSanitizer with
# UndefinedBehaviorSanitizer, ThreadSanitizer, and the Windows build
# (mingw-w64) run under Wine.
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
CTEST_JOBS ?= 4
LINUX_CONFIGS := linux-release linux-asan linux-tsan
# The cross compilers (POSIX thread model, for std::thread), their binutils
# (objdump reads the DLL's tables), Wine to run the Windows programs, and
# lld and llvm (lld-link, llvm-dlltool) for the MSVC import library and the
# host built for Microsoft's ABI with clang.
MINGW_PACKAGES := g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 wine64 lld llvm

.PHONY: all deps build demo install test test-busy mutate check-seam check-format check-tidy format $(addprefix test-,$(LINUX_CONFIGS)) test-mingw-wine bench stress fuzz fuzz-smoke

all: build

deps:
	@.ci/install-deps

# What building the library, the tool and the examples takes: no test,
# format or benchmark tools. The tests are built too when GoogleTest's
# sources are there (make test installs them).
BUILD_PACKAGES := cmake ninja-build g++ make
build:
	@.ci/install-deps --only $(BUILD_PACKAGES)
	cmake --preset linux-release
	cmake --build --preset linux-release -j $(JOBS)

# The README's first command: installs only what building the library and
# the tool takes, builds them in Release in build/demo, and runs the tool's
# demo of both links; make's exit status is the demo's.
demo:
	@.ci/install-deps --only $(BUILD_PACKAGES)
	cmake -S . -B build/demo -G Ninja -DCMAKE_BUILD_TYPE=Release -DQZCOMM_BUILD_TESTS=OFF \
	  -DQZCOMM_BUILD_BENCH=OFF -DQZCOMM_BUILD_EXAMPLES=OFF > /dev/null
	cmake --build build/demo -j $(JOBS) --target qzcomm_tool
	build/demo/tools/qzcomm/qzcomm demo

# Installs the Release build under PREFIX (DESTDIR is honoured for staging).
PREFIX ?= /usr/local
# As root, installing straight into the system (no DESTDIR), the loader's
# cache learns of the new libraries, so Python's qzcomm finds them by name.
install: build
	cmake --install build/linux-release --prefix $(PREFIX)
	@if [ -z "$(DESTDIR)" ] && [ "$$(id -u)" -eq 0 ] && command -v ldconfig > /dev/null; then ldconfig; fi

test: deps check-seam check-format check-tidy $(addprefix test-,$(LINUX_CONFIGS)) test-mingw-wine fuzz-smoke
	@echo "all tests passed"

# Every ctest run shows a failing test's own output (as the test presets also
# ask), so a failure explains itself in the log.
$(addprefix test-,$(LINUX_CONFIGS)): test-%: deps
	cmake --preset $* > /dev/null
	cmake --build --preset $* -j $(JOBS)
	ctest --preset $* -j $(CTEST_JOBS) --output-on-failure

# One configuration's suite on a busy machine: its ctest runs while one busy
# loop per core competes for the CPU (.ci/busy starts them and ends them when
# the run ends). A change to a test that waits for anything is run this way
# too, since developers' and users' machines are rarely idle.
#   make test-busy                      # Release
#   make test-busy PRESET=linux-tsan    # or linux-asan, mingw-wine
PRESET = linux-release
test-busy: deps
	@if [ "$(PRESET)" = mingw-wine ]; then .ci/install-deps $(MINGW_PACKAGES); fi
	cmake --preset $(PRESET) > /dev/null
	cmake --build --preset $(PRESET) -j $(JOBS)
	.ci/busy ctest --preset $(PRESET) -j $(CTEST_JOBS) --output-on-failure

# The test programs run through cmake/wine-run.sh, in a Wine prefix inside
# build/mingw-wine, all under one Wine server that the run starts first and
# ends last (the ctest fixture wine_server).
test-mingw-wine: deps
	@.ci/install-deps $(MINGW_PACKAGES)
	cmake --preset mingw-wine > /dev/null
	cmake --build --preset mingw-wine -j $(JOBS)
	ctest --preset mingw-wine -j $(CTEST_JOBS) --output-on-failure

# The benchmark on the Release build, beside the machine's limits and the
# peers a user would pick instead: libzmq, iperf3 and iceoryx (each installed
# when it can be; skipped with a note otherwise; the bench starts and ends
# iceoryx's daemon itself). The table goes to the terminal, the figures also
# to build/linux-release/bench/results.json, the picture of them to
# build/linux-release/bench/results.svg. Its last group sets the Python
# consumer (bench/python_ring.py, with the package in python/ and this
# build's C library) beside the C++ one, round by round.
# BENCH_ARGS passes options on, e.g. BENCH_ARGS="--rounds 9 --only tcp-rtt".
BENCH_ARGS ?=
bench: deps
	@.ci/install-deps libzmq3-dev || echo "bench: libzmq3-dev is not installed; the libzmq peers will be skipped"
	@.ci/install-deps iperf3 || echo "bench: iperf3 is not installed; its figure will be skipped"
	@.ci/install-deps iceoryx libiceoryx-posh-dev || echo "bench: iceoryx is not installed; its peers will be skipped"
	cmake --preset linux-release > /dev/null
	cmake --build --preset linux-release -j $(JOBS) --target qzcomm_bench qzcomm_c
	QZCOMM_LIBRARY=$(CURDIR)/build/linux-release/src/c_api/libqzcomm_c.so \
	  build/linux-release/bench/qzcomm_bench --json build/linux-release/bench/results.json \
	  --chart build/linux-release/bench/results.svg --python bench/python_ring.py $(BENCH_ARGS)

# The mutation run (not part of make test): each mutant of
# tools/mutate/mutants.txt is applied in turn to a scratch copy of the tree
# (build/mutate/tree), which is built in Release and tested; the score and
# the surviving mutants are printed at the end. MUTATE_ARGS passes options
# on, e.g. MUTATE_ARGS="--only server-"; MUTATE_ARGS="--preset mingw-wine"
# builds the Windows configuration and tests it under Wine, the only run that
# counts the mutants of src/platform/windows/.
MUTATE_ARGS ?=
mutate: deps
	/usr/bin/python3 tools/mutate/run.py --jobs $(if $(filter-out 0 1 2 3 4 5 6 7,$(JOBS)),8,$(JOBS)) $(MUTATE_ARGS)

# Nothing above src/platform/ reaches the OS headers.
check-seam:
	@if grep -rnE '#include[[:space:]]*<(winsock2|windows|ws2tcpip|sys/socket|sys/mman|netinet/in|arpa/inet|poll)\.h>' \
	    src include --include='*.h' --include='*.cpp' | grep -v '^src/platform/'; then \
	  echo "OS headers outside src/platform/"; exit 1; fi

check-format:
	@clang-format --dry-run --Werror $$(git ls-files '*.h' '*.cpp')

# clang-tidy over the library's Linux sources, with the checks of .clang-tidy
# (the checks left out say why there). It reads the Release configuration's
# compile_commands.json, so it configures that first. The Windows layer is
# left out: it needs the mingw-w64 headers, which the Linux configuration
# does not use. The files run in parallel, a few per clang-tidy.
TIDY_SOURCES = $(shell git ls-files 'src/*.cpp' | grep -v '^src/platform/windows/')
check-tidy: deps
	@cmake --preset linux-release > /dev/null
	@printf '%s\n' $(TIDY_SOURCES) | xargs -P $(JOBS) -n 3 clang-tidy -p build/linux-release --quiet \
	  2> build/linux-release/clang-tidy.log || \
	  { grep -v 'warnings generated' build/linux-release/clang-tidy.log; echo "check-tidy: clang-tidy found problems"; exit 1; }

format:
	@clang-format -i $$(git ls-files '*.h' '*.cpp')

# The fault and load suite at length: the whole stress binary of each Linux
# configuration (LeakSanitizer runs in the ASan one), with every count and
# duration multiplied by STRESS_SCALE. Each run ends with its figures, which
# also go to build/<preset>/stress-figures.txt.
STRESS_SCALE ?= 10
stress: deps
	@for p in $(LINUX_CONFIGS); do \
	  cmake --preset $$p > /dev/null && \
	  cmake --build --preset $$p -j $(JOBS) --target stress_test || exit 1; \
	done
	@for p in $(LINUX_CONFIGS); do \
	  echo "== stress: $$p, scale $(STRESS_SCALE)"; \
	  QZ_STRESS_SCALE=$(STRESS_SCALE) ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
	    UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 TSAN_OPTIONS=halt_on_error=1 \
	    build/$$p/tests/stress/stress_test > build/$$p/stress.log 2>&1; rc=$$?; \
	  grep -a -E '^\[( +OK|  FAILED|  PASSED|==========)|^\[stress\]' build/$$p/stress.log \
	    | tee build/$$p/stress-figures.txt; \
	  [ $$rc -eq 0 ] || { echo "stress: $$p failed, see build/$$p/stress.log"; exit 1; }; \
	done

# The ring consumer's fuzzer (libFuzzer with ASan and UBSan, from Debian's
# clang). fuzz-smoke runs it briefly as part of make test; make fuzz runs it
# for FUZZ_SECONDS. The corpus grows in build/fuzz/corpus; a crashing input
# lands in build/fuzz/ and reruns with build/fuzz/ring_fuzz FILE.
FUZZ_SECONDS ?= 600
FUZZ_SMOKE_SECONDS ?= 25
FUZZ_PACKAGES := clang libclang-rt-14-dev
build/fuzz/ring_fuzz: fuzz/ring_fuzz.cpp src/sharemem/ring.cpp src/sharemem/ring.h
	@.ci/install-deps $(FUZZ_PACKAGES)
	@mkdir -p build/fuzz/corpus
	clang++ -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all \
	  -Wall -Wextra -Werror -Isrc -Iinclude fuzz/ring_fuzz.cpp src/sharemem/ring.cpp -o $@

fuzz-smoke: build/fuzz/ring_fuzz
	@build/fuzz/ring_fuzz -max_total_time=$(FUZZ_SMOKE_SECONDS) -print_final_stats=1 \
	  -artifact_prefix=build/fuzz/ build/fuzz/corpus > build/fuzz/smoke.log 2>&1 || \
	  { cat build/fuzz/smoke.log; echo "fuzz-smoke: the ring fuzzer failed"; exit 1; }
	@grep -E '^stat::(number_of_executed_units|peak_rss_mb)|^Done' build/fuzz/smoke.log

fuzz: build/fuzz/ring_fuzz
	build/fuzz/ring_fuzz -max_total_time=$(FUZZ_SECONDS) -print_final_stats=1 \
	  -artifact_prefix=build/fuzz/ build/fuzz/corpus
