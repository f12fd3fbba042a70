# The two commands of the README: `make run` and `make test`. Both install what the project needs first.
JOBS ?= $(shell nproc)

.PHONY: setup ui build build-asan run test test-unit clean

setup:
	@bash scripts/setup

# The interface is built before CMake configures: the asset table is generated from ui/dist.
ui: setup
	cd ui && npm run build

build: setup ui
	cmake --preset dev
	cmake --build --preset dev -j $(JOBS)

build-asan: setup ui
	cmake --preset asan
	cmake --build --preset asan -j $(JOBS)

# Only what it runs: the program, paneferry beside it (computer use) and the dev services (the agent runtime's
# packages come with setup).
run: setup ui
	cmake --preset dev
	cmake --build --preset dev -j $(JOBS) --target orvendale paneferry orvendale-dev-services
	@bash scripts/run-dev

# The asan build runs beside the dev tests, which mostly wait (scripts/run-tests).
test: build
	JOBS=$(JOBS) bash scripts/run-tests

# Quick loop while developing: unit tests of the dev build only.
test-unit: build
	ctest --preset dev -L unit -j $(JOBS)

clean:
	rm -rf build
