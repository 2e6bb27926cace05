# The two commands of the README: `make run` and `make test`.
# Both install what they need first (scripts/setup.sh is idempotent).

JOBS ?= $(shell nproc)
ASAN_DIR := build/asan
RELEASE_DIR := build/release

.PHONY: all setup build release web page cpp test run bench tsan clean

all: build

setup:
	@./scripts/setup.sh

# The tests' build: AddressSanitizer and UndefinedBehaviorSanitizer. The
# desktop application embeds the built page, so the page comes first.
build: setup web
	@$(MAKE) --no-print-directory cpp

# The optimised build: programs to run and benchmarks.
release: setup web
	@cmake -S . -B $(RELEASE_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release -DHOLVANE_TESTS=OFF >/dev/null
	@ninja -C $(RELEASE_DIR) -j $(JOBS)

# The desktop page, built into desktop-web/dist.
web: setup
	@$(MAKE) --no-print-directory page

# The steps of `build` alone, without what they need first (scripts/test.sh
# times each as a phase of its own).
page:
	@cd desktop-web && npm run --silent build

# The sanitizer build is clang's, in unity translation units (CMake's
# batches of 8 sources of one target): clang compiles it in about two
# thirds of GCC's time, and a batch parses the shared headers (JSON, gRPC,
# Asio, GoogleTest) and emits their templates once instead of once per
# source. The optimised build stays GCC's, one unit per source, so that a
# source that lacks an include of its own still fails somewhere.
cpp:
	@cmake -S . -B $(ASAN_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DHOLVANE_SANITIZE=ON \
	  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_UNITY_BUILD=ON >/dev/null
	@ninja -C $(ASAN_DIR) -j $(JOBS)

# Everything `build` does, then every test suite; ends with the phase times.
test:
	@MAKE="$(MAKE)" JOBS=$(JOBS) ASAN_DIR=$(ASAN_DIR) ./scripts/test.sh

run: release
	@RELEASE_DIR=$(RELEASE_DIR) ./scripts/run.sh

bench: release
	@RELEASE_DIR=$(RELEASE_DIR) ./scripts/bench.sh

# ThreadSanitizer over the daemon, bridge, control, client, IPC, media,
# base, device, relay and ICE tests (not part of test).
tsan: setup
	@JOBS=$(JOBS) ./scripts/tsan.sh

clean:
	rm -rf build
