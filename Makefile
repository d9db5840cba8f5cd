# The project's entry points. `make test` installs what is missing (as root),
# builds and runs every test: the Release build, AddressSanitizer with
# UndefinedBehaviorSanitizer, ThreadSanitizer, and the Windows build
# (mingw-w64) run under Wine.
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
CTEST_JOBS ?= 4
LINUX_CONFIGS := linux-release linux-asan linux-tsan
# The cross compilers (POSIX thread model, for std::thread), their binutils
# (objdump reads the DLL's tables) and Wine to run the Windows programs.
MINGW_PACKAGES := g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 wine64

.PHONY: all deps build demo install test check-seam check-format format $(addprefix test-,$(LINUX_CONFIGS)) test-mingw-wine bench

all: build

deps:
	@.ci/install-deps

build: deps
	cmake --preset linux-release
	cmake --build --preset linux-release -j $(JOBS)

# The README's first command: installs what is missing, builds the Release
# preset's library and tool, and runs the tool's demo of both links; make's
# exit status is the demo's.
demo: deps
	cmake --preset linux-release > /dev/null
	cmake --build --preset linux-release -j $(JOBS) --target qzcomm_tool
	build/linux-release/tools/qzcomm/qzcomm demo

# Installs the Release build under PREFIX (DESTDIR is honoured for staging).
PREFIX ?= /usr/local
install: build
	cmake --install build/linux-release --prefix $(PREFIX)

test: deps check-seam $(addprefix test-,$(LINUX_CONFIGS)) test-mingw-wine
	@echo "all tests passed"

$(addprefix test-,$(LINUX_CONFIGS)): test-%: deps
	cmake --preset $* > /dev/null
	cmake --build --preset $* -j $(JOBS)
	ctest --preset $* -j $(CTEST_JOBS)

# The test programs run through cmake/wine-run.sh, in a Wine prefix that the
# first of them creates inside build/mingw-wine.
test-mingw-wine: deps
	@.ci/install-deps $(MINGW_PACKAGES)
	cmake --preset mingw-wine > /dev/null
	cmake --build --preset mingw-wine -j $(JOBS)
	ctest --preset mingw-wine -j $(CTEST_JOBS)

# The benchmark on the Release build, beside the machine's limits and libzmq
# (installed when it can be; skipped with a note otherwise). The table goes to
# the terminal, the figures also to build/linux-release/bench/results.json.
# BENCH_ARGS passes options on, e.g. BENCH_ARGS="--rounds 9 --only tcp-rtt".
BENCH_ARGS ?=
bench: deps
	@.ci/install-deps libzmq3-dev || echo "bench: libzmq3-dev is not installed; the libzmq peers will be skipped"
	cmake --preset linux-release > /dev/null
	cmake --build --preset linux-release -j $(JOBS) --target qzcomm_bench
	build/linux-release/bench/qzcomm_bench --json build/linux-release/bench/results.json $(BENCH_ARGS)

# Nothing above src/platform/ reaches the OS headers.
check-seam:
	@if grep -rnE '#include[[:space:]]*<(winsock2|windows|ws2tcpip|sys/socket|sys/mman|netinet/in|arpa/inet|poll)\.h>' \
	    src include --include='*.h' --include='*.cpp' | grep -v '^src/platform/'; then \
	  echo "OS headers outside src/platform/"; exit 1; fi

check-format:
	@clang-format --dry-run --Werror $$(git ls-files '*.h' '*.cpp')

format:
	@clang-format -i $$(git ls-files '*.h' '*.cpp')
