# A thin wrapper over CMake. `make` builds, `make test` builds and runs every test,
# `make run` builds and starts the server with its defaults.
BUILD      ?= build
BUILD_ASAN ?= build-asan
CMAKE_ARGS ?=
JOBS       ?= $(shell nproc 2>/dev/null || echo 2)

.PHONY: all configure test test-sanitize run bench clean

all: configure
	cmake --build $(BUILD) -j $(JOBS)

configure:
	cmake -S . -B $(BUILD) $(CMAKE_ARGS)

test: all
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

# The whole suite again under AddressSanitizer and UndefinedBehaviorSanitizer.
test-sanitize:
	cmake -S . -B $(BUILD_ASAN) -DZAN_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug $(CMAKE_ARGS)
	cmake --build $(BUILD_ASAN) -j $(JOBS)
	ctest --test-dir $(BUILD_ASAN) --output-on-failure -j $(JOBS)

run: all
	./$(BUILD)/zan-server

bench:
	cmake -S . -B $(BUILD) -DZAN_BUILD_BENCHMARKS=ON $(CMAKE_ARGS)
	cmake --build $(BUILD) -j $(JOBS)

clean:
	rm -rf $(BUILD) $(BUILD_ASAN)

# Fuzzing, in a build of its own (clang-14's libFuzzer, AddressSanitizer, UndefinedBehaviorSanitizer):
# each fuzzer runs FUZZ_SECONDS over a scratch copy of its seed corpus (fuzz/corpus/<fuzzer>), so that
# what it adds stays out of the source tree. A crash, a leak or a broken check fails the target and
# leaves the input in $(FUZZ_BUILD)/findings/.
FUZZ_BUILD   ?= build-fuzz
FUZZ_SECONDS ?= 60
FUZZ_CXX     ?= clang++-14
FUZZERS      := fuzz_datagram fuzz_signer fuzz_verify
# Static analysis of server/, sign/, ed25519/ and protocol/ with the checks of .clang-tidy; any warning fails.
TIDY_BUILD   ?= build-tidy
TIDY         ?= clang-tidy-14

.PHONY: fuzz tidy

fuzz:
	CXX=$(FUZZ_CXX) cmake -S . -B $(FUZZ_BUILD) -DZAN_FUZZ=ON -DZAN_SANITIZE=ON -DZAN_BUILD_TESTS=OFF -DZAN_WERROR=ON
	cmake --build $(FUZZ_BUILD) --target $(FUZZERS) -j $(JOBS)
	@for f in $(FUZZERS); do \
	  rm -rf $(FUZZ_BUILD)/corpus/$$f && mkdir -p $(FUZZ_BUILD)/corpus/$$f $(FUZZ_BUILD)/findings && \
	  cp fuzz/corpus/$$f/* $(FUZZ_BUILD)/corpus/$$f/ || exit 1; \
	  echo "== $$f, $(FUZZ_SECONDS) s"; \
	  $(FUZZ_BUILD)/$$f -max_total_time=$(FUZZ_SECONDS) -max_len=4096 -timeout=30 -rss_limit_mb=2048 \
	    -close_fd_mask=3 -print_final_stats=1 -artifact_prefix=$(FUZZ_BUILD)/findings/$$f- \
	    $(FUZZ_BUILD)/corpus/$$f || { echo "== $$f: finding, input in $(FUZZ_BUILD)/findings/"; exit 1; }; \
	done

tidy:
	cmake -S . -B $(TIDY_BUILD) -DCMAKE_EXPORT_COMPILE_COMMANDS=ON -DZAN_BUILD_TESTS=OFF
	run-clang-tidy-14 -clang-tidy-binary $(TIDY) -p $(TIDY_BUILD) -quiet '^$(CURDIR)/(server|sign|ed25519|protocol)/'

# Windows (64-bit), cross-built with mingw-w64 into $(WIN_BUILD): `make windows` makes zan-server.exe and
# zan-sign.exe; `make test-windows` runs the Windows unit tests through CTest under Wine, then the
# black-box tests (the native blackbox_tests) against the .exe files. The run has a Wine prefix of its
# own and one wineserver, started first and stopped at the end.
WIN_BUILD ?= build-win
WINE_ENV   = WINEPREFIX=$(abspath $(WIN_BUILD))/wine WINEDEBUG=-all

.PHONY: windows test-windows

windows:
	cmake -S . -B $(WIN_BUILD) -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake $(CMAKE_ARGS) -DZAN_BUILD_BENCHMARKS=OFF
	cmake --build $(WIN_BUILD) -j $(JOBS) --target zan-server zan-sign

test-windows: windows
	cmake --build $(WIN_BUILD) -j $(JOBS)
	cmake -S . -B $(BUILD) $(CMAKE_ARGS)
	cmake --build $(BUILD) -j $(JOBS) --target blackbox_tests
	mkdir -p $(WIN_BUILD)/wine
	$(WINE_ENV) wineserver -p </dev/null >/dev/null 2>&1; \
	$(WINE_ENV) wine wineboot </dev/null >/dev/null 2>&1; \
	$(WINE_ENV) ctest --test-dir $(WIN_BUILD) --output-on-failure -j $(JOBS); unit=$$?; \
	$(WINE_ENV) ZAN_LAUNCHER=wine ZAN_SERVER_EXE=$(abspath $(WIN_BUILD))/zan-server.exe \
	  ZAN_SIGN_EXE=$(abspath $(WIN_BUILD))/zan-sign.exe ./$(BUILD)/blackbox_tests; blackbox=$$?; \
	$(WINE_ENV) wineserver -k; \
	test $$unit -eq 0 && test $$blackbox -eq 0
