# Every target sets up what it needs, from nothing on a fresh machine.
#
#   make build      .venv with the pinned packages, and the module built in place
#   make test       build, then every test
#   make worker     build, then a Celery worker for the queue "quop" on the
#                   embedded broker in var/ (the environment can switch it)
#   make bench      build, then what `import quop.celery` costs against the
#                   pure-Python module and a bare native module (needs valgrind)
#   make sanitize   every test against a build with AddressSanitizer and
#                   UndefinedBehaviorSanitizer, in a copy of the tree in .sanitize/
#   make valgrind   build, then the module under valgrind's memcheck
#
# PYTHON names the CPython 3.8 to build with; by default the first working one
# on the PATH, then pyenv's.

SHELL := /bin/bash
.DEFAULT_GOAL := build

VENV := .venv
VENV_PYTHON := $(VENV)/bin/python

find_python38 = for candidate in python3.8 \
        "$$(pyenv prefix 3.8 2>/dev/null)/bin/python3.8" \
        "$${PYENV_ROOT:-$$HOME/.pyenv}"/versions/3.8*/bin/python3.8; do \
    if "$$candidate" -c 'import sys; assert sys.version_info[:2] == (3, 8)' >/dev/null 2>&1; then \
        command -v "$$candidate"; break; fi; done
PYTHON ?= $(shell $(find_python38))

.PHONY: build test probe clean worker bench sanitize valgrind

$(VENV)/.installed: requirements.txt requirements-dev.txt
	@if [ -z "$(PYTHON)" ]; then \
	    echo "error: no CPython 3.8 found; install it or run make PYTHON=/path/to/python3.8" >&2; exit 1; fi
	@[ -x $(VENV_PYTHON) ] || $(PYTHON) -m venv $(VENV)
	$(VENV_PYTHON) -m pip install --quiet --upgrade pip
	$(VENV_PYTHON) -m pip install --quiet -r requirements-dev.txt
	@touch $@

build: $(VENV)/.installed
	$(VENV_PYTHON) setup.py --quiet build_ext --inplace

# A test-only extension from the same runtime sources; it never ships.
probe: $(VENV)/.installed
	$(VENV_PYTHON) tests/probe/build.py

test: build probe
	$(VENV_PYTHON) -m pytest

worker: build
	$(VENV)/bin/celery -A quop worker -Q quop --loglevel=INFO

# Scratch builds and callgrind dumps go to bench/out/.
bench: build
	@command -v valgrind >/dev/null || { \
	    echo "error: the benchmark needs valgrind (Debian: apt-get install valgrind)" >&2; exit 1; }
	$(VENV_PYTHON) bench/importcost.py

# Builds its own variant in .sanitize/; the release build stays as it is.
sanitize: $(VENV)/.installed
	bash tests/sanitize/run

# A successful import, each statement failing, and allocation failures.
valgrind: build
	QUOP_VALGRIND=1 $(VENV_PYTHON) -m pytest tests/test_valgrind_memcheck.py

clean:
	rm -rf build dist *.egg-info quop/*.so tests/probe/*.so bench/out .sanitize
