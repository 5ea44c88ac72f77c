# A thin wrapper over CMake. `make` builds, `make test` builds and runs every test,
# `make run` builds and starts the server with its defaults. On Debian and Ubuntu each first installs
# the packages it needs that are missing (tools/packages-*.txt, through tools/install-packages: as
# root, or through sudo when it asks no password; otherwise it prints the command that installs them).
BUILD      ?= build
BUILD_ASAN ?= build-asan
CMAKE_ARGS ?=
JOBS       ?= $(shell nproc 2>/dev/null || echo 2)
PREFIX     ?= /usr/local

NEED_BUILD = tools/install-packages tools/packages-build.txt
NEED_TEST  = tools/install-packages tools/packages-build.txt tools/packages-test.txt

.PHONY: all configure test test-sanitize run bench install clean

all:
	@$(NEED_BUILD)
	cmake -S . -B $(BUILD) $(CMAKE_ARGS)
	cmake --build $(BUILD) -j $(JOBS)

configure:
	cmake -S . -B $(BUILD) $(CMAKE_ARGS)

# --no-tests=error: a build that could not make its tests fails here rather than passing empty.
test:
	@$(NEED_TEST)
	cmake -S . -B $(BUILD) $(CMAKE_ARGS)
	cmake --build $(BUILD) -j $(JOBS)
	ctest --test-dir $(BUILD) --output-on-failure --no-tests=error -j $(JOBS)

# The whole suite again under AddressSanitizer and UndefinedBehaviorSanitizer.
test-sanitize:
	@$(NEED_TEST)
	cmake -S . -B $(BUILD_ASAN) -DZAN_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug $(CMAKE_ARGS)
	cmake --build $(BUILD_ASAN) -j $(JOBS)
	ctest --test-dir $(BUILD_ASAN) --output-on-failure --no-tests=error -j $(JOBS)

# Only the server is built, so that it starts without waiting for the tests (and without their packages).
run:
	@$(NEED_BUILD)
	cmake -S . -B $(BUILD) $(CMAKE_ARGS)
	cmake --build $(BUILD) -j $(JOBS) --target zan-server
	./$(BUILD)/zan-server

# Builds the benchmarks and runs bench_server, which ends with its table of figures (a few minutes;
# BENCH_QUICK=1 for a short run of one round each). BENCH_ARGS go to bench_server: --cpu=N for the
# relays' core, --gen-cpus=R,S1,S2 for the load generator's threads, Google Benchmark's own flags.
BENCH_QUICK ?=
BENCH_ARGS  ?=
bench:
	@$(NEED_TEST)
	cmake -S . -B $(BUILD) -DZAN_BUILD_BENCHMARKS=ON $(CMAKE_ARGS)
	cmake --build $(BUILD) -j $(JOBS)
	./$(BUILD)/bench_server $(if $(BENCH_QUICK),--quick) $(BENCH_ARGS)

# The programs, man pages, docs, the client kit, the systemd unit and its environment file under
# PREFIX (staged under DESTDIR when it is set). The unit is configured at install time for PREFIX.
install:
	@$(NEED_BUILD)
	cmake -S . -B $(BUILD) $(CMAKE_ARGS)
	cmake --build $(BUILD) -j $(JOBS) --target zan-server zan-sign zan-client zan_client zan_client_shared zan_compressed_docs
	DESTDIR=$(DESTDIR) cmake --install $(BUILD) --prefix $(PREFIX)

# Fuzzing, in a build of its own (clang-14's libFuzzer, AddressSanitizer, UndefinedBehaviorSanitizer):
# each fuzzer runs FUZZ_SECONDS over a scratch copy of its seed corpus (fuzz/corpus/<fuzzer>), so that
# what it adds stays out of the source tree; then the corpus it grew is replayed once in a second
# build with every sanitizer check (fuzz/CMakeLists.txt says which checks the fuzzing build leaves
# out, and why). A crash, a leak or a broken check fails the target and leaves the input in
# $(FUZZ_BUILD)/findings/ (of the replay: in its report).
FUZZ_BUILD   ?= build-fuzz
FUZZ_CHECK_BUILD ?= build-fuzz-check
FUZZ_SECONDS ?= 60
FUZZ_CXX     ?= clang++-14
FUZZERS      := fuzz_datagram fuzz_differential fuzz_signer fuzz_verify fuzz_client
# The longest input of each fuzzer. The datagram fuzzers' inputs cost what their datagrams cost, a few
# bytes each, so 1024 bytes (some 250 datagrams, every seed whole) reach what 4096 did at far more
# inputs a second; the others read files and signatures whole.
FUZZ_MAX_LEN_fuzz_datagram     := 1024
FUZZ_MAX_LEN_fuzz_differential := 1024
FUZZ_MAX_LEN_DEFAULT           := 4096
# Static analysis of server/, sign/, ed25519/, protocol/, client/ and examples/ with the checks of .clang-tidy; any warning fails.
TIDY_BUILD   ?= build-tidy
TIDY         ?= clang-tidy-14

.PHONY: fuzz tidy

fuzz:
	CXX=$(FUZZ_CXX) cmake -S . -B $(FUZZ_BUILD) -DZAN_FUZZ=ON -DZAN_SANITIZE=ON -DZAN_BUILD_TESTS=OFF -DZAN_WERROR=ON
	cmake --build $(FUZZ_BUILD) --target $(FUZZERS) -j $(JOBS)
	CXX=$(FUZZ_CXX) cmake -S . -B $(FUZZ_CHECK_BUILD) -DZAN_FUZZ=ON -DZAN_FUZZ_FULL_CHECKS=ON -DZAN_SANITIZE=ON \
	  -DZAN_BUILD_TESTS=OFF -DZAN_WERROR=ON
	cmake --build $(FUZZ_CHECK_BUILD) --target $(FUZZERS) -j $(JOBS)
	@for f in $(FUZZERS); do \
	  case $$f in fuzz_datagram) len=$(FUZZ_MAX_LEN_fuzz_datagram);; fuzz_differential) len=$(FUZZ_MAX_LEN_fuzz_differential);; \
	    *) len=$(FUZZ_MAX_LEN_DEFAULT);; esac; \
	  rm -rf $(FUZZ_BUILD)/corpus/$$f && mkdir -p $(FUZZ_BUILD)/corpus/$$f $(FUZZ_BUILD)/findings && \
	  cp fuzz/corpus/$$f/* $(FUZZ_BUILD)/corpus/$$f/ || exit 1; \
	  echo "== $$f, $(FUZZ_SECONDS) s, inputs of up to $$len bytes"; \
	  $(FUZZ_BUILD)/$$f -max_total_time=$(FUZZ_SECONDS) -max_len=$$len -timeout=30 -rss_limit_mb=2048 \
	    -close_fd_mask=3 -print_final_stats=1 -artifact_prefix=$(FUZZ_BUILD)/findings/$$f- \
	    $(FUZZ_BUILD)/corpus/$$f || { echo "== $$f: finding, input in $(FUZZ_BUILD)/findings/"; exit 1; }; \
	  echo "== $$f: the grown corpus once more, with every sanitizer check"; \
	  $(FUZZ_CHECK_BUILD)/$$f -runs=0 -max_len=$$len -timeout=30 -rss_limit_mb=2048 -close_fd_mask=3 \
	    -artifact_prefix=$(FUZZ_BUILD)/findings/$$f-checked- $(FUZZ_BUILD)/corpus/$$f || \
	    { echo "== $$f: finding in the replay, input in $(FUZZ_BUILD)/findings/"; exit 1; }; \
	done

tidy:
	cmake -S . -B $(TIDY_BUILD) -DCMAKE_EXPORT_COMPILE_COMMANDS=ON -DZAN_BUILD_TESTS=OFF
	run-clang-tidy-14 -clang-tidy-binary $(TIDY) -p $(TIDY_BUILD) -quiet '^$(CURDIR)/(server|sign|ed25519|protocol|client|examples)/'

# The layout of .clang-format over every C and C++ file that git tracks: `make format` rewrites them,
# `make format-check` (in CI) names each file whose layout differs and fails.
CLANG_FORMAT ?= clang-format-14
FORMAT_FILES  = git ls-files -z '*.c' '*.cpp' '*.h'
.PHONY: format format-check
format:
	$(FORMAT_FILES) | xargs -0 $(CLANG_FORMAT) -i
format-check:
	$(FORMAT_FILES) | xargs -0 $(CLANG_FORMAT) --dry-run --Werror

# Windows (64-bit), cross-built with mingw-w64 into $(WIN_BUILD): `make windows` makes zan-server.exe,
# zan-sign.exe and zan-client.exe; `make test-windows` runs the Windows unit tests through CTest under
# Wine, then the black-box tests (the native blackbox_tests) against the .exe files. The run has a Wine
# prefix of its own and one wineserver, started first and stopped at the end.
WIN_BUILD ?= build-win
WINE_ENV   = WINEPREFIX=$(abspath $(WIN_BUILD))/wine WINEDEBUG=-all

.PHONY: windows test-windows package package-windows

windows:
	cmake -S . -B $(WIN_BUILD) -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake $(CMAKE_ARGS) -DZAN_BUILD_BENCHMARKS=OFF
	cmake --build $(WIN_BUILD) -j $(JOBS) --target zan-server zan-sign zan-client

# Under Wine a program now and then exits 1 at start with no output when the machine is busy, so a
# test that fails there is run once more (ctest's until-pass, the black-box binary's failed cases);
# one that fails twice fails the target.
WIN_BLACKBOX = ZAN_LAUNCHER=wine ZAN_SERVER_EXE=$(abspath $(WIN_BUILD))/zan-server.exe \
  ZAN_SIGN_EXE=$(abspath $(WIN_BUILD))/zan-sign.exe ZAN_CLIENT_EXE=$(abspath $(WIN_BUILD))/zan-client.exe \
  ZAN_EXAMPLE_EXE=$(abspath $(WIN_BUILD))/pair_positions.exe ./$(BUILD)/blackbox_tests

test-windows: windows
	cmake --build $(WIN_BUILD) -j $(JOBS)
	cmake -S . -B $(BUILD) $(CMAKE_ARGS)
	cmake --build $(BUILD) -j $(JOBS) --target blackbox_tests
	mkdir -p $(WIN_BUILD)/wine
	$(WINE_ENV) wineserver -p </dev/null >/dev/null 2>&1; \
	$(WINE_ENV) wine wineboot </dev/null >/dev/null 2>&1; \
	$(WINE_ENV) ctest --test-dir $(WIN_BUILD) --output-on-failure -j $(JOBS) --repeat until-pass:2; unit=$$?; \
	$(WINE_ENV) $(WIN_BLACKBOX) > $(WIN_BUILD)/blackbox.log 2>&1; blackbox=$$?; cat $(WIN_BUILD)/blackbox.log; \
	failed=$$(sed -n 's/^\[  FAILED  \] \([^ ]*\) (.*/\1/p' $(WIN_BUILD)/blackbox.log | paste -sd: -); \
	if [ $$blackbox -ne 0 ] && [ -n "$$failed" ]; then \
	  echo "== black-box tests that failed under Wine, once more: $$failed"; \
	  $(WINE_ENV) $(WIN_BLACKBOX) --gtest_filter="$$failed"; blackbox=$$?; \
	fi; \
	$(WINE_ENV) wineserver -k; \
	test $$unit -eq 0 && test $$blackbox -eq 0

# Packages, made by CPack from release builds without tests: `make package` makes the four .deb
# packages in $(PKG_BUILD) (zan-server, zan-sign, libzan-client0, libzan-client-dev) for /usr;
# `make package-windows` makes $(WIN_PKG_BUILD)/zan-<version>-windows-x64.zip (the .exe files, the
# DLL, README and LICENSE; the header, libraries, CMake package files and zan-client.pc).
# ZAN_MAINTAINER="Name <address>" in CMAKE_ARGS sets the packages' maintainer.
PKG_BUILD     ?= build-pkg
WIN_PKG_BUILD ?= build-win-pkg

package:
	@$(NEED_BUILD)
	cmake -S . -B $(PKG_BUILD) -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr -DZAN_BUILD_TESTS=OFF $(CMAKE_ARGS)
	cmake --build $(PKG_BUILD) -j $(JOBS)
	cd $(PKG_BUILD) && cpack -G DEB

package-windows:
	cmake -S . -B $(WIN_PKG_BUILD) -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake -DCMAKE_BUILD_TYPE=Release \
	  $(CMAKE_ARGS) -DZAN_BUILD_TESTS=OFF -DZAN_BUILD_BENCHMARKS=OFF -DZAN_BUILD_EXAMPLES=OFF
	cmake --build $(WIN_PKG_BUILD) -j $(JOBS)
	cd $(WIN_PKG_BUILD) && cpack -G ZIP

# Every build folder: the variables' and any other build-* folder at the top.
clean:
	rm -rf $(BUILD) $(BUILD_ASAN) $(FUZZ_BUILD) $(TIDY_BUILD) $(WIN_BUILD) $(PKG_BUILD) $(WIN_PKG_BUILD) build build-*/
