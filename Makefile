# The commands a newcomer needs: `make run` and `make test`. Both install
# what is missing first.
BUILD_DIR ?= build
BUILD_TYPE ?= RelWithDebInfo
JOBS ?= $(shell nproc)

.PHONY: all deps configure build test run bench format clean sanitize tsan fuzz-build fuzz

all: build

deps:
	@bash scripts/install-deps.sh

$(BUILD_DIR)/build.ninja:
	cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE)

configure: $(BUILD_DIR)/build.ninja

build: configure
	cmake --build $(BUILD_DIR) -j $(JOBS)

test: deps build
	ctest --test-dir $(BUILD_DIR) --output-on-failure -j $(JOBS)

# The test camera plays on 127.0.0.1:8554 while the relay runs; configs/local.json
# registers it, so the relayed stream is rtsp://127.0.0.1:8600/cam.
run: deps build
	@$(BUILD_DIR)/bin/vistrel-testcam --listen 127.0.0.1 --port 8554 & cam=$$!; \
	trap 'kill $$cam 2>/dev/null; wait $$cam 2>/dev/null' EXIT; \
	trap 'exit 130' INT TERM; \
	$(BUILD_DIR)/bin/vistrel-relay -config configs/local.json

bench: build
	@bash scripts/install-deps.sh bench
	bash bench/relay_throughput.sh
	bash bench/tunnel.sh
	bash bench/api_load.sh
	python3 bench/rtsp_receive.py
	python3 bench/recording.py
	$(BUILD_DIR)/bin/bench_heartbeat

# The whole suite under AddressSanitizer and UndefinedBehaviorSanitizer, in
# a build directory of its own.
SAN_DIR ?= build-asan
sanitize: deps
	cmake -S . -B $(SAN_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1" \
	  -DVISTREL_SANITIZE=address,undefined -DVISTREL_BENCH=OFF
	cmake --build $(SAN_DIR) -j $(JOBS)
	ASAN_OPTIONS=$(ASAN_OPTIONS_RUN) UBSAN_OPTIONS=$(UBSAN_OPTIONS_RUN) \
	  ctest --test-dir $(SAN_DIR) --output-on-failure -j $(JOBS)
ASAN_OPTIONS_RUN ?= detect_leaks=1:strict_string_checks=1:check_initialization_order=1:detect_stack_use_after_return=0
UBSAN_OPTIONS_RUN ?= print_stacktrace=1:halt_on_error=1

# ThreadSanitizer over the whole suite but the runs in network namespaces and
# the browser (minutes each), the
# fuzz corpora and the format check.
TSAN_DIR ?= build-tsan
TSAN_SKIP ?= Netns|Browser|^Fuzz[.]|^Format[.]
tsan: deps
	cmake -S . -B $(TSAN_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1" \
	  -DVISTREL_SANITIZE=thread -DVISTREL_BENCH=OFF
	cmake --build $(TSAN_DIR) -j $(JOBS)
	TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$(CURDIR)/scripts/tsan.supp" \
	  ctest --test-dir $(TSAN_DIR) --output-on-failure -j $(JOBS) -E '$(TSAN_SKIP)'

# The libFuzzer harnesses of fuzz/, built by clang in a directory of their own;
# make fuzz SECONDS=N runs each for N seconds from its committed corpus.
FUZZ_DIR ?= build-fuzz
SECONDS ?= 10
fuzz-build:
	@bash scripts/install-deps.sh fuzz
	cmake -S . -B $(FUZZ_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -gline-tables-only" \
	  -DCMAKE_CXX_COMPILER=clang++-16 \
	  -DVISTREL_FUZZ=ON -DBUILD_TESTING=OFF -DVISTREL_BENCH=OFF
	cmake --build $(FUZZ_DIR) -j $(JOBS) --target fuzzers

fuzz: fuzz-build
	bash scripts/fuzz.sh $(FUZZ_DIR)/fuzz $(SECONDS)

format:
	git ls-files '*.cpp' '*.hpp' | xargs clang-format -i

clean:
	rm -rf $(BUILD_DIR)
