# The two entry points of a fresh machine: `make run` and `make test`.
BUILD ?= build
JOBS  ?= $(shell nproc)
# The real-window and page tests each keep about a core busy: as many at once as cores. Twice
# as many pushed timed steps past their limits (a stop within a second, a pull's progress)
# with sixteen on eight cores, and saved nothing on two: each test's CPU time grows when they
# share the cores. The headless suites mostly wait on processes, sockets and kills, and run
# after them, twice as many as cores: on two cores 121 s against 176 at one per core, for
# about the same CPU time.
TEST_JOBS ?= $(JOBS)
HEADLESS_TEST_JOBS ?= $(shell echo $$(( 2 * $(JOBS) )))
# A CI machine (CI set, as CI services do) builds once from nothing: batched sources, no
# debug information, the tests' own code unoptimised.
CMAKE_FLAGS ?= $(if $(CI),-DBV_DEBUG_INFO=OFF -DBV_UNITY_BUILD=ON -DBV_TESTS_UNOPTIMIZED=ON)

PREFIX ?= $(HOME)/.local

.PHONY: deps configure build run test install uninstall clean

deps:
	bash scripts/install-deps.sh

configure: deps
	cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS)

build: configure
	cmake --build $(BUILD) -j $(JOBS)

# Starts the desktop application (under a virtual display when there is none).
run: build
	@if [ -n "$$DISPLAY$$WAYLAND_DISPLAY" ]; then $(BUILD)/brindlecot-vuzi; \
	else xvfb-run -a -s "-screen 0 1400x900x24" $(BUILD)/brindlecot-vuzi; fi

# Builds and runs every test (C++ and interface) through CTest, the headless suites last; the
# real-window tests bring their own display, bus and network (tests/tools/own_display.sh).
test: build
	cd $(BUILD) && xvfb-run -a -s "-screen 0 1400x900x24" dbus-run-session -- sh -c '\
	  ctest --output-on-failure --no-tests=error -j $(TEST_JOBS) -LE headless; windows=$$?; \
	  ctest --output-on-failure --no-tests=error -j $(HEADLESS_TEST_JOBS) -L headless && exit $$windows'

# The program, its desktop entry and its hicolor icons under $(PREFIX).
install: build
	cmake --install $(BUILD) --prefix $(PREFIX)

# Removes what `make install` recorded (the program, its versions, the desktop entry, the
# icons, the links); the data folder stays.
uninstall:
	cmake -DMANIFEST=$(BUILD)/install_manifest.txt -P cmake/uninstall.cmake

clean:
	rm -rf $(BUILD)
