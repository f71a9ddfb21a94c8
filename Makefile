# The commands a newcomer needs: `make run` and `make test`. Both install
# what is missing first.
BUILD_DIR ?= build
BUILD_TYPE ?= RelWithDebInfo
JOBS ?= $(shell nproc)

.PHONY: all deps configure build test run bench format clean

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
	bash bench/api_load.sh
	python3 bench/rtsp_receive.py
	python3 bench/fmp4_mux.py

format:
	git ls-files '*.cpp' '*.hpp' | xargs clang-format -i

clean:
	rm -rf $(BUILD_DIR)
