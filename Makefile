# Every target does its own set-up: a fresh clone needs nothing but `make test` or `make demo`.
VENV   := .venv
PY     := $(VENV)/bin/python
SOURCES := $(shell find src -type f) CMakeLists.txt pyproject.toml

.PHONY: test demo bench lint format sanitize clean

test: $(VENV)/.installed
	$(PY) -m pytest

demo: $(VENV)/.installed
	$(PY) examples/quickstart.py

bench: $(VENV)/.installed
	$(PY) bench/bench.py $(if $(REFERENCE),--reference-python $(REFERENCE)) $(BENCH_ARGS)

CXX_SOURCES = $(shell find src tests/core -name '*.cpp' -o -name '*.hpp')

lint: $(VENV)/.tools
	$(VENV)/bin/ruff check .
	$(VENV)/bin/ruff format --check .
	$(VENV)/bin/mypy
	$(VENV)/bin/clang-format --dry-run --Werror $(CXX_SOURCES)

format: $(VENV)/.tools
	$(VENV)/bin/ruff format .
	$(VENV)/bin/clang-format -i $(CXX_SOURCES)

sanitize:
	./scripts/sanitize.sh

$(VENV)/.tools: pyproject.toml scripts/setup-venv.sh scripts/ensure-python.sh
	./scripts/setup-venv.sh
	@touch $@

$(VENV)/.installed: $(VENV)/.tools $(SOURCES)
	@echo "build: compiling and installing sorvane into $(VENV)"
	$(PY) -m pip install --quiet --no-build-isolation --no-deps .
	@touch $@

clean:
	rm -rf build $(VENV) .pytest_cache .hypothesis
