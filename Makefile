# vornell — one entry point for set-up, build, run, test and benchmarks on Debian 12.
#
# `deps` installs every Debian package the build, the program and the tests need. It is idempotent and
# silent when nothing is missing; this list is the only place packages are named.

PACKAGES := \
  build-essential pkg-config cmake ninja-build \
  libboost1.81-dev nlohmann-json3-dev libsodium-dev libcurl4-openssl-dev \
  libgtest-dev libgmock-dev libbenchmark-dev \
  libsecret-1-dev libwebkit2gtk-4.1-dev libgtk-3-dev libayatana-appindicator3-dev libx11-dev \
  ffmpeg nginx-light libnginx-mod-rtmp gnome-keyring dbus libsecret-tools \
  xvfb xauth xdotool x11-utils imagemagick chromium fonts-dejavu-core minisign wrk time \
  procps psmisc \
  nodejs librsvg2-bin openssl stunnel4 \
  xdg-utils dbus-bin libglib2.0-bin

BUILD      ?= build
ASAN_BUILD ?= build-asan
# CI treats every warning as an error; locally warnings stay warnings.
CMAKE_FLAGS := $(if $(CI),-DVORNELL_WERROR=ON,)

.PHONY: deps build run test unit bench format clean

deps:
	@missing=$$(for p in $(PACKAGES); do \
	    dpkg-query -W -f='$${Status}\n' $$p 2>/dev/null | grep -q '^install ok installed' || echo $$p; \
	  done); \
	if [ -n "$$missing" ]; then \
	  echo "installing:" $$missing; \
	  apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends $$missing; \
	fi

build: deps
	@cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS) >/dev/null
	@cmake --build $(BUILD)

run: build
	./$(BUILD)/vornell

# Unit tests once more under AddressSanitizer + UndefinedBehaviorSanitizer, then every test (unit and
# the ones that start real peers) on the regular build.
test: build
	@cmake -S . -B $(ASAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVORNELL_SANITIZE=ON $(CMAKE_FLAGS) >/dev/null
	@cmake --build $(ASAN_BUILD) --target unit_tests
	ctest --test-dir $(ASAN_BUILD) -L unit --output-on-failure
	ctest --test-dir $(BUILD) --output-on-failure

unit: build
	ctest --test-dir $(BUILD) -L unit --output-on-failure

# Figures are printed and also written as JSON under $(BUILD)/bench/ to compare run to run.
bench: build
	@mkdir -p $(BUILD)/bench
	./$(BUILD)/bench/engine_bench $(BUILD)/bench/engine.json
	bench/pipeline_bench.sh $(BUILD)
	bench/api_bench.sh $(BUILD)
	bench/soak_bench.sh $(BUILD)

format:
	clang-format -i $$(git ls-files '*.cpp' '*.h')

clean:
	rm -rf $(BUILD) $(ASAN_BUILD)
