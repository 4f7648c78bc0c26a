# vornell — one entry point for set-up, build, run, test, benchmarks and the Debian package on Debian 12.
#
# Each command installs the Debian packages it needs that are missing (idempotent, silent when nothing
# is): one list per purpose below, the only place packages are named. `make run` needs only BUILD and
# RUN; `make test` adds TEST and PACKAGE (the package test builds and installs the .deb); `make bench`
# adds BENCH; `make package` adds PACKAGE. `make deps` installs every list.

# Compilers, CMake, the libraries the program links and the frameworks the build configures against
# (GTest, Google Benchmark), Python for the layer check, rsvg-convert for the icons.
BUILD_PACKAGES := \
  build-essential pkg-config cmake ninja-build python3 \
  libboost1.81-dev nlohmann-json3-dev libsodium-dev libcurl4-openssl-dev \
  libgtest-dev libgmock-dev libbenchmark-dev \
  libsecret-1-dev libwebkit2gtk-4.1-dev libgtk-3-dev libayatana-appindicator3-dev libx11-dev \
  librsvg2-bin
# What the program starts or talks to: FFmpeg children, the Secret Service keyring, link opening.
RUN_PACKAGES := ffmpeg gnome-keyring dbus xdg-utils
# The peers of the tests: RTMP servers, a desktop under Xvfb, Chromium for the pages, the update
# signer, TLS stand-ins, process tools, clang and libFuzzer for the fuzz targets; for the FFmpeg 7.1
# that the HEVC and AV1 tests run, built from Debian 13's source (dpkg-dev unpacks it, checked
# with debian-archive-keyring's trixie keys), GnuTLS for its rtmps and dav1d to decode AV1.
TEST_PACKAGES := \
  nginx-light libnginx-mod-rtmp libsecret-tools dbus-bin libglib2.0-bin \
  xvfb xauth xdotool x11-utils imagemagick chromium fonts-dejavu-core minisign time \
  procps psmisc iproute2 nodejs openssl stunnel4 \
  clang libclang-rt-14-dev \
  dpkg-dev debian-archive-keyring libgnutls28-dev libdav1d-dev
# The benchmarks' peers: nginx as relay and destination, wrk for the API, and for the soak a desktop
# of its own (Xvfb, a private D-Bus, secret-tool); the desktop benchmark runs the FFmpeg the package
# ships (built as for PACKAGE).
BENCH_PACKAGES := nginx-light libnginx-mod-rtmp wrk procps time xvfb xauth dbus-bin libsecret-tools \
  dpkg-dev debian-archive-keyring libgnutls28-dev libdav1d-dev
# The Stream Deck plug-in and the Companion module: Node.js and its npm (the machines' Node.js 20 package
# brings npm; Debian's separate npm package would replace it with Node.js 18, which Elgato's SDK does
# not support, so it is not named here). `make integrations` also configures the build (BUILD_PACKAGES)
# for its application id.
INTEGRATIONS_PACKAGES := nodejs
# The .deb (CPack: dpkg-shlibdeps of dpkg-dev, file) and its checkers; the FFmpeg 7.1 it ships, built
# from Debian 13's source (dpkg-dev unpacks it, checked with debian-archive-keyring's trixie keys),
# with GnuTLS for rtmps and dav1d.
PACKAGE_PACKAGES := dpkg-dev file desktop-file-utils appstream lintian \
  debian-archive-keyring libgnutls28-dev libdav1d-dev
# The Windows program, cross-built: MinGW-w64 (the -posix compilers, which have std::thread), the
# host's header-only libraries and GoogleTest's sources, the tools that build libsodium from
# Debian's source package (dpkg-dev unpacks it, autotools generate its configure) and ffmpeg.exe
# from Debian 13's (checked with debian-archive-keyring's trixie keys), rsvg-convert for the icon;
# Wine runs the tests, curl talks to the API server under it, Linux's ffmpeg and openssl are the
# peers of ffmpeg.exe's test; NSIS and zip make the distribution (and the installer that its test
# installs).
WINDOWS_PACKAGES := \
  g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 \
  mingw-w64-x86-64-dev cmake ninja-build python3 pkg-config \
  libboost1.81-dev nlohmann-json3-dev googletest \
  dpkg-dev autoconf automake libtool make librsvg2-bin debian-archive-keyring \
  wine wine64 curl ffmpeg openssl nsis zip

BUILD      ?= build
ASAN_BUILD ?= build-asan
# The Windows build: vornell.exe and its tests; the cross-built libraries are kept in
# $(WIN_BUILD)/deps, and Wine's prefix (its registry, its Credential Manager) in $(WIN_BUILD)/wine.
WIN_BUILD  ?= build-win
# libFuzzer targets (clang) and the ThreadSanitizer build of the threaded unit tests (g++).
FUZZ_BUILD ?= build-fuzz
TSAN_BUILD ?= build-tsan
# `make fuzz` runs every target this long (FUZZERS=router limits it to some); `make test` runs each
# for FUZZ_TEST_SECONDS.
FUZZ_SECONDS      ?= 600
FUZZ_TEST_SECONDS ?= 30
FUZZERS           ?=
TSAN_TESTS := playout_test pusher_reconciler_test engine_control_test flv_test api_unit_test \
  shell_logic_test secrets_logic_test settings_file_test chatbot_publisher_test
empty :=
space := $(empty) $(empty)
# Optimised a little, with debug information and assertions kept, for both sanitizer builds.
SANITIZER_FLAGS := -DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g"
# CI treats every warning as an error; locally warnings stay warnings.
CMAKE_FLAGS := $(if $(CI),-DVORNELL_WERROR=ON,)

.PHONY: deps build-deps run-deps test-deps bench-deps package-deps build run test unit fuzz \
  fuzz-build tsan bench package format clean windows-deps windows windows-test \
  windows-package windows-stream-test integrations

# $(call install_missing,PACKAGES): apt-get installs those of PACKAGES that are not installed.
define install_missing
	@missing=$$(for p in $(sort $(1)); do \
	    dpkg-query -W -f='$${Status}\n' $$p 2>/dev/null | grep -q '^install ok installed' || echo $$p; \
	  done); \
	if [ -n "$$missing" ]; then \
	  echo "installing:" $$missing; \
	  apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends $$missing; \
	fi
endef

deps:
	$(call install_missing,$(BUILD_PACKAGES) $(RUN_PACKAGES) $(TEST_PACKAGES) $(BENCH_PACKAGES) $(PACKAGE_PACKAGES) $(WINDOWS_PACKAGES) $(INTEGRATIONS_PACKAGES))
build-deps:
	$(call install_missing,$(BUILD_PACKAGES))
run-deps:
	$(call install_missing,$(BUILD_PACKAGES) $(RUN_PACKAGES))
test-deps:
	$(call install_missing,$(BUILD_PACKAGES) $(RUN_PACKAGES) $(TEST_PACKAGES) $(PACKAGE_PACKAGES))
bench-deps:
	$(call install_missing,$(BUILD_PACKAGES) $(RUN_PACKAGES) $(BENCH_PACKAGES))
package-deps:
	$(call install_missing,$(BUILD_PACKAGES) $(PACKAGE_PACKAGES))
windows-deps:
	$(call install_missing,$(WINDOWS_PACKAGES))

build: build-deps
	@cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS) >/dev/null
	@cmake --build $(BUILD)

run: run-deps build
	./$(BUILD)/vornell

# Unit tests once more under AddressSanitizer + UndefinedBehaviorSanitizer, each fuzz target for
# FUZZ_TEST_SECONDS, the threaded unit tests under ThreadSanitizer, then every test (unit and the
# ones that start real peers) on the regular build, with the FFmpeg 7.1 the HEVC and AV1 tests run
# (built once into $(BUILD)/deps/ffmpeg-7.1, a few minutes), and last the Windows build's tests
# under Wine.
test: test-deps build
	@cmake -S . -B $(ASAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVORNELL_SANITIZE=ON $(CMAKE_FLAGS) >/dev/null
	@cmake --build $(ASAN_BUILD) --target unit_tests
	ctest --test-dir $(ASAN_BUILD) -L unit --output-on-failure
	@$(MAKE) --no-print-directory fuzz FUZZ_SECONDS=$(FUZZ_TEST_SECONDS) FUZZERS=
	@$(MAKE) --no-print-directory tsan
	@tools/build_linux_ffmpeg.sh $(BUILD)/deps
	ctest --test-dir $(BUILD) --output-on-failure
	@$(MAKE) --no-print-directory windows-test

unit: build
	ctest --test-dir $(BUILD) -L unit --output-on-failure

# Only the fuzz targets and the libraries under them are built (clang, libFuzzer, ASan + UBSan); the
# seeds are in fuzz/corpus/, what the runs add and any crashing input under $(FUZZ_BUILD)/fuzz/.
fuzz-build: build-deps
	@cmake -S . -B $(FUZZ_BUILD) -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DVORNELL_FUZZ=ON $(SANITIZER_FLAGS) >/dev/null
	@cmake --build $(FUZZ_BUILD) --target fuzzers

fuzz: fuzz-build
	fuzz/run_fuzzers.sh $(FUZZ_BUILD) $(FUZZ_SECONDS) $(FUZZERS)

# The unit tests whose code runs on several threads (engine, API, shell logic, secrets, settings,
# chat-bot publisher), built and run under ThreadSanitizer. Suppressions: tests/tsan.supp.
tsan: test-deps
	@cmake -S . -B $(TSAN_BUILD) -G Ninja -DVORNELL_TSAN=ON $(SANITIZER_FLAGS) >/dev/null
	@cmake --build $(TSAN_BUILD) --target $(TSAN_TESTS)
	TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$(CURDIR)/tests/tsan.supp" \
	  ctest --test-dir $(TSAN_BUILD) -R '^($(subst $(space),|,$(TSAN_TESTS)))$$' --output-on-failure

# Figures are printed and also written as JSON under $(BUILD)/bench/ to compare run to run.
bench: bench-deps build
	@mkdir -p $(BUILD)/bench
	./$(BUILD)/bench/engine_bench $(BUILD)/bench/engine.json
	bench/pipeline_bench.sh $(BUILD)
	bench/api_bench.sh $(BUILD)
	bench/soak_bench.sh $(BUILD)
	@tools/build_linux_ffmpeg.sh $(BUILD)/deps
	bench/idle_bench.sh $(BUILD)

# $(WIN_BUILD)/vornell.exe (a GUI program with the C++ runtime linked in) and the Windows tests.
# libsodium and ffmpeg.exe are cross-built once from Debian's source packages and kept under
# $(WIN_BUILD)/deps (ffmpeg.exe, with its LICENSE and SOURCE.txt, in $(WIN_BUILD)/deps/ffmpeg).
windows: windows-deps
	@tools/build_mingw_libsodium.sh $(WIN_BUILD)/deps
	@tools/build_mingw_ffmpeg.sh $(WIN_BUILD)/deps
	@cmake -S . -B $(WIN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release "-DCMAKE_CXX_FLAGS_RELEASE=-O2 -DNDEBUG" \
	  -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake -DVORNELL_WIN_DEPS=$(CURDIR)/$(WIN_BUILD)/deps/libsodium \
	  $(CMAKE_FLAGS) >/dev/null
	@cmake --build $(WIN_BUILD)

# The Windows tests under Wine, in a prefix of our own; its wineserver is started first and kept
# alive for the whole run (or each test would wait for one to start and stop), then stopped again.
windows-test: windows
	tools/wine_tests.sh $(WIN_BUILD)

# Only the stream carried end to end through the installed Windows program under Wine (label
# "stream"; windows-test runs it too).
windows-stream-test: windows
	tools/wine_tests.sh $(WIN_BUILD) -L stream

# $(WIN_BUILD)/vornell-VERSION-windows-x64.zip and $(WIN_BUILD)/vornell-VERSION-setup.exe (NSIS):
# vornell.exe, ffmpeg.exe, README.txt and the licences (tools/make_windows_package.sh).
windows-package: windows
	tools/make_windows_package.sh $(WIN_BUILD)

# build/vornell_VERSION_amd64.deb: only the program and the files it installs are built for it.
package: package-deps
	@cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS) >/dev/null
	@cmake --build $(BUILD) --target vornell package_files
	@tools/build_linux_ffmpeg.sh $(BUILD)/deps
	cd $(BUILD) && cpack -G DEB

# $(BUILD)/integrations/APP_ID.streamDeckPlugin (the plug-in folder laid out, validated and packed with
# Elgato's CLI; APP_ID is the build's VORNELL_APP_ID) and $(BUILD)/integrations/vornell-companion.tgz
# (companion-module-build), their npm packages installed from the committed lock files.
integrations:
	$(call install_missing,$(BUILD_PACKAGES) $(INTEGRATIONS_PACKAGES))
	@cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS) >/dev/null
	@mkdir -p $(BUILD)/integrations
	cd integrations/streamdeck && npm ci --no-audit --no-fund --loglevel=error
	cd integrations/companion && npm ci --no-audit --no-fund --loglevel=error
	node integrations/streamdeck/build.mjs --pack --out $(BUILD)/integrations \
	  --app-id "$$(sed -n 's/^VORNELL_APP_ID:STRING=//p' $(BUILD)/CMakeCache.txt)"
	cd integrations/companion && npx companion-module-build --ignore-license-rules \
	  --output $(CURDIR)/$(BUILD)/integrations/vornell-companion

format:
	clang-format -i $$(git ls-files '*.cpp' '*.h')

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(FUZZ_BUILD) $(TSAN_BUILD) $(WIN_BUILD)
