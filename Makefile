# Front door: `make run` builds and starts the server, `make test` builds and runs every test.
# Both first install whatever Debian packages are missing.

JOBS ?= $(shell nproc)
BUILD_DIR ?= build/release
TEST_BUILD_DIR ?= build/test
CTEST_ARGS ?=

.PHONY: deps deps-test configure build run test-build test bench clean format

deps:
	bash scripts/install-deps.sh build

deps-test:
	bash scripts/install-deps.sh test

configure: deps
	cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUORVEL_BUILD_TESTS=OFF

build: configure
	cmake --build $(BUILD_DIR) -j $(JOBS)

# Creates .env with fresh random keys and a super administrator when the tree has none (the file's
# path is printed, never its secrets), then serves on 127.0.0.1:8000 over data/platform.sqlite3.
# RUN_ARGS passes options on, e.g. make run RUN_ARGS="--port 8080".
RUN_ARGS ?=

run: build
	@bash scripts/create-env.sh "$(CURDIR)"
	exec $(BUILD_DIR)/backend/quorvel-server --root "$(CURDIR)" $(RUN_ARGS)

test-build: deps-test
	cmake -S . -B $(TEST_BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQUORVEL_SANITIZE=ON -DQUORVEL_BUILD_BENCH=ON
	cmake --build $(TEST_BUILD_DIR) -j $(JOBS)

test: test-build
	cd $(TEST_BUILD_DIR) && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest --output-on-failure -j $(JOBS) $(CTEST_ARGS)

bench: deps
	cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUORVEL_BUILD_TESTS=OFF -DQUORVEL_BUILD_BENCH=ON
	cmake --build build/bench -j $(JOBS)

format:
	find common domain application infrastructure backend desktop tests bench -name '*.[ch]pp' 2>/dev/null | xargs -r clang-format -i

clean:
	rm -rf build
