# The two commands of the README:
#   make run   installs what is missing, builds and starts Vocarra
#   make test  installs what is missing, builds and runs every test
#              (also under AddressSanitizer and ThreadSanitizer, and each fuzz target for a short time)
#   make fuzz  runs the fuzz targets for longer
JOBS ?= $(shell nproc)
FUZZ_TEST_SECONDS ?= 20
FUZZ_SECONDS ?= 600

.PHONY: run test deps web bench fuzz clean

deps:
	bash scripts/install-deps.sh

run: deps web
	cmake --preset dev
	cmake --build --preset dev -j $(JOBS)
	bash scripts/run.sh build/dev

web: deps
	cd web && npm run build

test: deps
	python3 scripts/check-layers.py
	cd web && npm run build && npm test
	cmake --preset test
	cmake --build --preset test -j $(JOBS)
	ctest --preset test
	cmake --preset asan
	cmake --build --preset asan -j $(JOBS)
	ctest --preset asan
	bash scripts/fuzz.sh build/asan $(FUZZ_TEST_SECONDS)
	cmake --preset tsan
	cmake --build --preset tsan -j $(JOBS)
	ctest --preset tsan

# Every fuzz target for FUZZ_SECONDS each (all at once, one per core); what they find stays in
# build/asan/fuzz/corpus and build/asan/fuzz/artifacts.
fuzz: deps
	cmake --preset asan
	cmake --build --preset asan -j $(JOBS)
	bash scripts/fuzz.sh build/asan $(FUZZ_SECONDS)

bench: deps
	cmake --preset release -DVOCARRA_BUILD_TESTS=ON -DVOCARRA_BUILD_BENCH=ON
	cmake --build --preset release -j $(JOBS)
	-python3 scripts/bench.py build/release

clean:
	rm -rf build
