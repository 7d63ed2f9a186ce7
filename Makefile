# The two commands of the README:
#   make run   installs what is missing, builds and starts Vocarra
#   make test  installs what is missing, builds and runs every test
JOBS ?= $(shell nproc)

.PHONY: run test deps web bench clean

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

bench: deps
	cmake --preset release -DVOCARRA_BUILD_TESTS=ON -DVOCARRA_BUILD_BENCH=ON
	cmake --build --preset release -j $(JOBS)
	-python3 scripts/bench.py build/release

clean:
	rm -rf build
