# Every target does its own set-up: a fresh clone needs nothing but `make test` or `make demo`.
VENV   := .venv
PY     := $(VENV)/bin/python
SOURCES := $(shell find src -type f) CMakeLists.txt pyproject.toml

.PHONY: test test-torch test-latest train demo bench lint format sanitize lock clean

test: $(VENV)/.installed
	$(PY) -m pytest

# torch is an optional dependency group: installed once per venv, on first use.
test-torch: $(VENV)/.installed $(VENV)/.torch
	$(PY) -m pytest -m torch

train: $(VENV)/.installed $(VENV)/.torch
	$(PY) examples/train.py

# The suite, torch tests included, against the newest releases of every dependency, in a venv
# and build directory of its own: a new NumPy or torch that breaks us shows here, not at landing.
LATEST := .venv-latest
test-latest:
	./scripts/setup-venv.sh $(LATEST) latest
	$(LATEST)/bin/python -m pip install --quiet --no-build-isolation --no-deps --force-reinstall \
		-Cbuild-dir=build/latest .
	$(LATEST)/bin/python -m pytest

demo: $(VENV)/.installed
	$(PY) examples/quickstart.py

# The DataLoader benchmark needs torch (installed once per venv); LOADER_ARGS go to it.
bench: $(VENV)/.installed $(VENV)/.torch
	$(PY) bench/bench.py $(if $(REFERENCE),--reference-python $(REFERENCE)) $(BENCH_ARGS)
	$(PY) bench/loader.py $(LOADER_ARGS)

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

# Resolves the locked versions anew from pyproject.toml's groups: CPython 3.14 on Linux x86-64,
# exact pins with hashes. Commit the result with the change that needed it.
LOCK := $(VENV)/bin/uv pip compile --quiet --upgrade --generate-hashes --python-version 3.14 \
	--python-platform x86_64-manylinux_2_28 --constraint requirements/constraints.txt
lock: $(VENV)/.tools
	$(LOCK) --group pyproject.toml:dev -o requirements/dev.txt
	$(LOCK) --group pyproject.toml:dev --group pyproject.toml:torch -o requirements/torch.txt

$(VENV)/.tools: requirements/dev.txt scripts/setup-venv.sh scripts/ensure-python.sh
	./scripts/setup-venv.sh
	@touch $@

$(VENV)/.torch: $(VENV)/.tools requirements/torch.txt
	@echo "torch: installing the locked torch group (requirements/torch.txt) into $(VENV)"
	$(PY) -m pip install --quiet --require-hashes -r requirements/torch.txt
	@touch $@

$(VENV)/.installed: $(VENV)/.tools $(SOURCES)
	@echo "build: compiling and installing sorvane into $(VENV)"
	$(PY) -m pip install --quiet --no-build-isolation --no-deps .
	@touch $@

clean:
	rm -rf build $(VENV) $(LATEST) .venv-sanitize .pytest_cache .hypothesis
