# Two commands for a fresh machine: `make demo` and `make test`.
PY := .venv/bin/python
export PYTHONPATH := $(CURDIR)/python

.PHONY: setup build test test-cpp test-python demo bench clean

setup:
	ORVANE_SKIP_BUILD=1 ./scripts/setup.sh

build: setup
	./scripts/build.sh

test: build
	$(MAKE) --no-print-directory test-cpp test-python

test-cpp:
	ctest --test-dir build --output-on-failure -j $$(nproc)

test-python:
	./scripts/pytest.sh tests/python -q -n auto

# The demo sets up and builds only what it runs: the modules, not the tests.
demo:
	./scripts/setup.sh demo
	$(PY) examples/demo.py

bench: build
	$(PY) bench/run.py

clean:
	rm -rf build python/orvane/*.so
