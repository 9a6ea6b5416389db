# Every target sets up what it needs, from nothing on a fresh machine.
#
#   make build      .venv-3.X with the pinned packages, and the module built in place
#   make module     the module alone, with only the build tools installed
#   make test       build, then every test
#   make test-all   make test on every supported CPython found, one line each
#   make worker     the runtime packages and the module, then a Celery worker
#                   for the queue "quop" on the embedded broker in var/ (the
#                   environment can switch it; WORKER_ARGS passes options to
#                   it); Ctrl-C stops it cleanly
#   make monitor    the same and Flower, then Flower on 127.0.0.1:5555 for the
#                   same broker and results as make worker (FLOWER_ARGS passes
#                   options to it)
#   make bench      build, then what `import quop.celery` costs against the
#                   pure-Python module and a bare native module (needs valgrind)
#   make bench-tasks  build, then a real worker's burst rate, round trip, idle
#                   CPU and stop time on the embedded broker, Redis and RabbitMQ
#   make bench-unzip  build, then unzip on a large archive and on two real
#                   trees (Django's, a site-packages) against zipfile, the
#                   unzip command and the floor on one CPU and on four, and the
#                   burst of small unzips against main's (needs taskset and unzip)
#   make bench-results  build, then what storing a large result costs the
#                   file result store against Celery's own
#   make celery-suite  Celery's own integration suite (t/integration of the
#                   pinned Celery's sdist) on the embedded broker, with Redis
#                   results and with the file store, its table printed
#                   (SUITE_ARGS="--arms ... --parallel -- -k reject"; needs
#                   redis-server and CPython 3.10 or later; about 21 minutes
#                   an arm on two cores)
#   make peer-suites  build, then Kombu's Redis integration tests on Kombu's
#                   transport and the project's in one run, and Celery's
#                   integration tests of the Redis paths on each, from the
#                   pinned releases' sdists (kept in .peers/; needs redis-server)
#   make rabbitmq   a RabbitMQ node on loopback for a trial, its URL printed;
#                   Ctrl-C stops it and removes its folder
#   make sanitize   every test against a build with AddressSanitizer and
#                   UndefinedBehaviorSanitizer, in a copy of the tree in .sanitize/3.X/
#   make valgrind   build, then the module under valgrind's memcheck
#   make wheels     a wheel for each of 3.8 to 3.11 and one cp312-abi3 wheel for
#                   3.12 and later, in dist/, each shown to auditwheel
#
# PYTHON chooses the CPython, as a version (PYTHON=3.8) or as a command or
# path (PYTHON=/usr/bin/python3.11); by default the newest supported one found,
# each version looked for on the PATH, then through pyenv. Every version gets
# its own virtual environment, .venv-3.X, and its own built module, so that
# switching never rebuilds another's. From 3.12 one module built against the
# stable ABI of 3.12, quop/celery.abi3.so, serves every version: 3.12 builds
# it (the running version only where 3.12 is not found), and 3.13 and later
# use that very file. PYTEST_ARGS passes options to pytest in make test and
# make sanitize (PYTEST_ARGS="-k worker"); PYTEST_JOBS how many processes
# both run them in (auto: one per core).

SHELL := /bin/bash
.DEFAULT_GOAL := build

# Newest first: the default is the first one found.
SUPPORTED_PYTHONS := 3.13 3.12 3.11 3.10 3.9 3.8
DEFAULT_PYTHONS := $(SUPPORTED_PYTHONS)

# The command that runs CPython $(1), or nothing. A bare python3.X on the PATH
# may be a pyenv shim that refuses to run, so each candidate is tried.
find_python = prefix=$$(pyenv prefix $(1) 2>/dev/null); \
    for candidate in python$(1) $${prefix:+"$$prefix/bin/python$(1)"} \
        "$${PYENV_ROOT:-$$HOME/.pyenv}"/versions/$(1).*/bin/python$(1); do \
    if "$$candidate" -c 'import sys; assert sys.implementation.name == "cpython"; \
            assert "%d.%d" % sys.version_info[:2] == sys.argv[1]' $(1) >/dev/null 2>&1; then \
        command -v "$$candidate"; break; fi; done

ifeq ($(origin PYTHON),undefined)
PYTHON := $(shell for version in $(DEFAULT_PYTHONS); do \
    found=$$($(call find_python,$$version)); \
    if [ -n "$$found" ]; then echo "$$found"; break; fi; done)
PYTHON_MISSING := no supported CPython found on the PATH or through pyenv
else
PYTHON_MISSING := PYTHON=$(PYTHON) names no CPython that runs
ifneq ($(filter $(SUPPORTED_PYTHONS),$(PYTHON)),)
override PYTHON := $(shell $(call find_python,$(PYTHON)))
endif
endif
# Major and minor version of $(PYTHON), empty when it does not run.
PYTHON_VERSION := $(if $(PYTHON),$(shell "$(PYTHON)" -c \
    'import sys; print("%d.%d" % sys.version_info[:2])' 2>/dev/null))

VENV := .venv-$(PYTHON_VERSION)
VENV_PYTHON := $(VENV)/bin/python

# The version whose stable ABI the module is built against, and whether
# $(PYTHON) is one it serves; then the build is 3.12's when 3.12 is found.
STABLE_ABI_FROM := 3.12
VERSION_BUILDS := 3.8 3.9 3.10 3.11
STABLE_ABI := $(if $(filter $(VERSION_BUILDS),$(PYTHON_VERSION)),,$(if $(PYTHON_VERSION),yes))
BUILT_BY := $(PYTHON_VERSION)
ifeq ($(STABLE_ABI),yes)
ifneq ($(shell $(call find_python,$(STABLE_ABI_FROM))),)
BUILT_BY := $(STABLE_ABI_FROM)
endif
endif
# A version build of 3.12 or later, left from before, would be loaded in
# place of the stable-ABI module.
STALE_VERSION_BUILDS := quop/celery.cpython-31[2-9]-*.so tests/probe/runtime_probe.cpython-31[2-9]-*.so

WHEEL_PYTHONS := $(VERSION_BUILDS) $(STABLE_ABI_FROM)

.PHONY: build module test test-all probe clean worker monitor bench bench-tasks bench-unzip bench-results celery-suite peer-suites rabbitmq sanitize valgrind wheels

# Each environment holds what its targets need, and no more: the build tools
# (requirements-build.txt) to build the module, the runtime packages
# (requirements.txt) to run a worker, Flower besides for the monitor, and
# everything for the tests (requirements-dev.txt, which holds the others).
# The 3.12 environment that builds the stable-ABI module for a later version
# gets only the build tools; make test there and make wheels add the rest.
# Stops with what to do when $(PYTHON) is missing or not a supported version.
define make_venv_check
	@if [ -z "$(PYTHON_VERSION)" ]; then \
	    echo "error: $(PYTHON_MISSING) (supported: $(SUPPORTED_PYTHONS));" \
	        "install one (pyenv install 3.13) or name one: make PYTHON=3.12," \
	        "or PYTHON=/path/to/python3.X" >&2; \
	    exit 1; fi
	@if [ -z "$(filter $(SUPPORTED_PYTHONS),$(PYTHON_VERSION))" ]; then \
	    echo "error: $(PYTHON) is CPython $(PYTHON_VERSION); choose one of $(SUPPORTED_PYTHONS)" >&2; \
	    exit 1; fi
endef

define make_venv
	$(make_venv_check)
	@[ -x $(VENV_PYTHON) ] || "$(PYTHON)" -m venv $(VENV)
endef

$(VENV)/.build-tools: requirements-build.txt
	$(make_venv)
	$(VENV_PYTHON) -m pip install --quiet -r requirements-build.txt
	@touch $@

$(VENV)/.runtime: requirements.txt
	$(make_venv)
	$(VENV_PYTHON) -m pip install --quiet -r requirements.txt
	@touch $@

$(VENV)/.monitor: requirements-monitor.txt requirements.txt
	$(make_venv)
	$(VENV_PYTHON) -m pip install --quiet -r requirements-monitor.txt
	@touch $@

# It holds the others, so their marks are set too.
$(VENV)/.installed: requirements-dev.txt requirements-monitor.txt requirements-build.txt requirements.txt
	$(make_venv)
	$(VENV_PYTHON) -m pip install --quiet --upgrade pip
	$(VENV_PYTHON) -m pip install --quiet -r requirements-dev.txt
	@touch $@ $(VENV)/.build-tools $(VENV)/.runtime $(VENV)/.monitor

# Only the version that builds needs the build tools (an empty version too:
# its mark's recipe says what is missing).
BUILD_TOOLS := $(if $(filter-out $(PYTHON_VERSION),$(BUILT_BY)),,$(VENV)/.build-tools)

# Where 3.12 builds the module for a later version, make worker and make
# monitor install that version's packages meanwhile: two environments, so
# never two installs into one.
ifneq ($(filter worker monitor,$(MAKECMDGOALS)),)
ifeq ($(BUILD_TOOLS),)
MAKEFLAGS += -j2
endif
endif

build: $(VENV)/.installed module

# The module alone, with the build tools of the version that builds it.
module: $(BUILD_TOOLS)
ifeq ($(BUILT_BY),$(PYTHON_VERSION))
	$(VENV_PYTHON) setup.py --quiet build_ext --inplace
else
	$(MAKE) --no-print-directory module PYTHON=$(BUILT_BY)
endif
	@rm -f $(STALE_VERSION_BUILDS)

# A test-only extension from the same runtime sources; it never ships.
probe: $(BUILD_TOOLS)
ifeq ($(BUILT_BY),$(PYTHON_VERSION))
	$(VENV_PYTHON) tests/probe/build.py
else
	$(MAKE) --no-print-directory probe PYTHON=$(BUILT_BY)
endif

# The test files run in parallel, each file in one process so that its
# module's fixtures (a server, say) start once; PYTEST_JOBS=1 runs them one
# after another, PYTEST_JOBS=4 in four processes.
PYTEST_JOBS ?= auto
PARALLEL = $(if $(filter 1,$(PYTEST_JOBS)),,-n $(PYTEST_JOBS) --dist loadfile)
test: build probe
	$(VENV_PYTHON) -m pytest $(PARALLEL) $(PYTEST_ARGS)

# Both run as the terminal's foreground job, so that Ctrl-C stops them and
# make ends with their status, 0 (see tools/run_in_foreground.py).
FOREGROUND = $(VENV_PYTHON) tools/run_in_foreground.py

worker: $(VENV)/.runtime module
	$(FOREGROUND) $(VENV)/bin/celery -A quop worker --loglevel=INFO $(WORKER_ARGS)

# quop.monitor refuses an address other than loopback unless a login is set.
monitor: $(VENV)/.monitor module
	$(FOREGROUND) $(VENV_PYTHON) -m quop.monitor $(FLOWER_ARGS)

# Scratch builds and callgrind dumps go to bench/out/3.X/.
bench: build
	@command -v valgrind >/dev/null || { \
	    echo "error: the benchmark needs valgrind (Debian: apt-get install valgrind)" >&2; exit 1; }
	$(VENV_PYTHON) bench/importcost.py

# Redis and RabbitMQ are measured where they are installed
# (apt-get install redis-server rabbitmq-server).
bench-tasks: build
	$(VENV_PYTHON) bench/tasks.py

# BENCH_ARGS passes options to it (BENCH_ARGS="--runs 9 --baseline HEAD~1").
bench-unzip: build
	$(VENV_PYTHON) bench/unzip_speed.py $(BENCH_ARGS)

# BENCH_ARGS passes options to it (BENCH_ARGS="--runs 100").
bench-results: build
	$(VENV_PYTHON) bench/result_store.py $(BENCH_ARGS)

# An environment of its own: the runtime packages and what Celery's suite
# imports (requirements-celery-suite.txt). The sdist and the arms' folders go
# to .celery-suite/.
SUITE_VENV := $(VENV)-celery-suite
$(SUITE_VENV)/.installed: requirements-celery-suite.txt requirements.txt
	$(make_venv)
	@[ -x $(SUITE_VENV)/bin/python ] || "$(PYTHON)" -m venv $(SUITE_VENV)
	$(SUITE_VENV)/bin/python -m pip install --quiet -r requirements-celery-suite.txt
	@touch $@

celery-suite: module
	@case "$(PYTHON_VERSION)" in 3.8|3.9) echo "error: make celery-suite runs Celery 5.7's suite," \
	    "pinned from CPython 3.10 on; choose PYTHON=3.10 or later" >&2; exit 1;; esac
	@command -v redis-server >/dev/null || { \
	    echo "error: make celery-suite needs redis-server (Debian: apt-get install redis-server)" >&2; exit 1; }
	@$(MAKE) --no-print-directory $(SUITE_VENV)/.installed PYTHON=$(PYTHON)
	$(SUITE_VENV)/bin/python tools/celery_suite/run.py $(SUITE_ARGS)

# PEER_SUITES chooses them: kombu, celery or both (the default); with
# --markdown FILE among them, Kombu's outcomes are written there as a page.
peer-suites: build
	$(VENV_PYTHON) tests/peers/run_peer_suites.py $(PEER_SUITES)

# Needs rabbitmq-server (apt-get install rabbitmq-server), and no package:
# the interpreter runs it as it is, as the terminal's foreground job.
rabbitmq:
	$(make_venv_check)
	"$(PYTHON)" tools/run_in_foreground.py "$(PYTHON)" tests/rabbitmq_nodes.py

# Builds its own variant in .sanitize/3.X/; the release build stays as it is.
sanitize: $(VENV)/.installed
	QUOP_PYTHON=$(CURDIR)/$(VENV_PYTHON) bash tests/sanitize/run $(PARALLEL) $(PYTEST_ARGS)

# A successful import, each statement failing, and allocation failures.
valgrind: build
	QUOP_VALGRIND=1 $(VENV_PYTHON) -m pytest tests/test_valgrind_memcheck.py

# Each wheel is built by its own interpreter, which must be found.
wheels:
	@mkdir -p dist
	@$(MAKE) --no-print-directory .venv-$(STABLE_ABI_FROM)/.installed PYTHON=$(STABLE_ABI_FROM)
	@for version in $(WHEEL_PYTHONS); do \
	    $(MAKE) --no-print-directory module PYTHON=$$version || exit 1; \
	    .venv-$$version/bin/python -m pip wheel . --no-deps --no-build-isolation --no-index \
	        --quiet --wheel-dir dist || exit 1; \
	done
	@for wheel in $(foreach version,$(WHEEL_PYTHONS),dist/quop-*-$(subst .,,cp$(version))-*.whl); do \
	    echo "== $$wheel"; .venv-$(STABLE_ABI_FROM)/bin/auditwheel show "$$wheel" || exit 1; done

# Each version found runs the whole suite; its output goes to
# .test-all/3.X.log and its closing line is printed.
test-all:
	@mkdir -p .test-all; status=0; found=0; \
	for version in $(SUPPORTED_PYTHONS); do \
	    if [ -z "$$($(call find_python,$$version))" ]; then \
	        printf '%-5s not found\n' "$$version"; continue; fi; \
	    found=1; log=.test-all/$$version.log; \
	    if $(MAKE) --no-print-directory test PYTHON=$$version >$$log 2>&1; then result=passed; \
	    else result=FAILED; status=1; fi; \
	    said=$$(grep -E '^=+ .* in [0-9.]+s' $$log | tail -n 1 | sed -E 's/^=+ | =+$$//g'); \
	    printf '%-5s %-6s %s (%s)\n' "$$version" "$$result" "$${said:-$$(tail -n 1 $$log)}" "$$log"; \
	done; \
	if [ $$found = 0 ]; then echo "error: no supported CPython found ($(SUPPORTED_PYTHONS))" >&2; exit 1; fi; \
	exit $$status

clean:
	rm -rf build dist *.egg-info quop/*.so tests/probe/*.so bench/out .sanitize .test-all .celery-suite
