# Developer tasks for Radikon.
#
#   make run     set up, then stem the bundled sample text with the radikon
#                command (ARGS="stem -l LANG FILE" runs radikon with those instead)
#   make test    set up, then run the test suite
#   make bench   set up with the benchmark extras, then run bench/run.py $(ARGS)
#   make clean   remove the virtual environment and build products
#
# "Set up" installs missing Debian packages (when run as root), creates .venv
# with the interpreter that tools/find-python picks, and installs the package
# into it, non-editable, rebuilding incrementally in build/<wheel tag>. It only
# re-installs when something the build reads has changed since the last install.
#
# Several people may share this tree: every install holds .venv.lock
# exclusively, every command that runs code from .venv holds it shared, so
# nobody imports a half-replaced package.

SHELL := /bin/bash
.SHELLFLAGS := -eu -o pipefail -c
.DEFAULT_GOAL := run

VENV := .venv
PY := $(VENV)/bin/python
LOCK := .venv.lock
APT_PACKAGES := libstemmer-dev libstemmer-tools build-essential pkg-config

# Everything the build reads. The install stamps depend on it.
BUILD_INPUTS := $(shell find src -type f -not -path '*/__pycache__/*' 2>/dev/null) CMakeLists.txt pyproject.toml

# Development and CI builds treat compiler warnings as errors; a plain
# `pip install` of the source distribution does not.
DEV_BUILD := -C cmake.define.RADIKON_WERROR=ON

# Prefix for commands that use the installed package.
USE_VENV := flock --shared $(LOCK)

.PHONY: run test bench clean setup-test setup-bench system-packages

run: setup-test
	$(USE_VENV) $(VENV)/bin/radikon $(or $(ARGS),stem --stats --inline -l english tools/sample.txt)

test: setup-test
	$(USE_VENV) $(PY) -m pytest tests

bench: setup-bench
	$(USE_VENV) $(PY) bench/run.py $(ARGS)

clean:
	flock $(LOCK) rm -rf $(VENV) build dist .pytest_cache
	find . -path ./.git -prune -o -type d -name __pycache__ -prune -exec rm -rf {} +

# setup-EXTRA: take the lock, then let a nested make decide what is out of
# date. Deciding under the lock means that of two runs started together, only
# the first installs; the second finds the stamp fresh.
setup-test setup-bench: setup-%:
	@flock $(LOCK) $(MAKE) -s --no-print-directory system-packages $(VENV)/.installed-$*

# Install the package with one extra (test or bench). The stamp's time is
# taken before the install, so an edit made while pip runs still counts as
# newer than the install.
$(VENV)/.installed-%: $(BUILD_INPUTS)
	@if ! $(PY) -c 'import sys, pip; assert sys.version_info[:2] == (3, 13)' >/dev/null 2>&1; then \
	  py=$$(tools/find-python); \
	  echo "Creating $(VENV) with $$py"; \
	  rm -rf $(VENV); \
	  "$$py" -m venv $(VENV); \
	fi
	@echo "Installing radikon[$*] into $(VENV)"
	touch $@.new
	$(PY) -m pip install --progress-bar off $(DEV_BUILD) '.[$*]'
	mv $@.new $@

# The Debian packages the build and the tests need. Checked every time (cheap);
# apt is only touched when something is missing.
system-packages:
	@if ! command -v dpkg >/dev/null 2>&1; then \
	  echo "Not a Debian system: make sure libstemmer (libstemmer.h, libstemmer.so), its stemwords tool, a C++20 compiler and pkg-config are installed." >&2; \
	  exit 0; \
	fi; \
	missing=; \
	for p in $(APT_PACKAGES); do \
	  status=$$(dpkg -s $$p 2>/dev/null | sed -n 's/^Status: //p' || true); \
	  [ "$$status" = "install ok installed" ] || missing="$$missing $$p"; \
	done; \
	if [ -z "$$missing" ]; then exit 0; fi; \
	if [ "$$(id -u)" -ne 0 ]; then \
	  echo "Missing Debian packages:$$missing. Install them as root: apt-get install$$missing" >&2; \
	  exit 1; \
	fi; \
	echo "Installing Debian packages:$$missing"; \
	apt-get update -q; \
	DEBIAN_FRONTEND=noninteractive apt-get install -y -q -o DPkg::Lock::Timeout=300 $$missing

# make wheel: a source distribution and a wheel in dist/. The wheel is built
# from the sdist (so the sdist is known to be complete) and repaired by
# auditwheel, which copies libstemmer into the wheel (radikon.libs/) and tags
# it manylinux_X_Y for this machine's glibc X.Y, and only that: it installs
# with pip on Linux of this architecture with that glibc or newer and CPython
# 3.13, with no libstemmer on the system. MANYLINUX=manylinux_2_28_x86_64
# (say) asks for another tag; auditwheel refuses one the binary does not meet.
MANYLINUX ?=

.PHONY: wheel setup-wheel

wheel: setup-wheel
	@raw=$$(mktemp -d); trap 'rm -rf "$$raw"' EXIT; \
	plat='$(MANYLINUX)'; \
	if [ -z "$$plat" ]; then \
	  glibc=$$(getconf GNU_LIBC_VERSION 2>/dev/null | sed -n 's/^glibc \([0-9]*\)\.\([0-9]*\).*/\1_\2/p'); \
	  if [ -z "$$glibc" ]; then echo "make wheel: manylinux wheels need glibc" >&2; exit 1; fi; \
	  plat=manylinux_$${glibc}_$$(uname -m); \
	fi; \
	$(USE_VENV) $(PY) -m build --outdir "$$raw" .; \
	mkdir -p dist; rm -f dist/radikon-*; \
	PATH="$(CURDIR)/$(VENV)/bin:$$PATH" $(USE_VENV) $(PY) -m auditwheel repair --plat "$$plat" --only-plat -w dist "$$raw"/radikon-*.whl; \
	mv "$$raw"/radikon-*.tar.gz dist/; \
	echo "Built:"; ls -1 dist/radikon-*

setup-wheel:
	@flock $(LOCK) $(MAKE) -s --no-print-directory system-packages $(VENV)/.installed-wheel

# --- Reliability checks --------------------------------------------------------
#
#   make reliability  the slow checks (pytest marker "slow": leak loops, fuzzing,
#                     threads, huge inputs, conformance at scale), against .venv
#   make asan         the whole test suite, slow checks included (at smaller
#                     counts), against the extension built with AddressSanitizer
#                     and UndefinedBehaviorSanitizer in a venv of its own
#                     (build/asan/venv); any sanitizer report fails it.
#                     ARGS replaces the pytest arguments: ARGS="tests/reliability -x"
#   make fuzz         a long fuzzing run against .venv, for instance
#                     make fuzz ARGS="--calls 10000000 --seed 7"
#
# The interpreter is not instrumented, so `make asan` preloads the ASan runtime
# into every process it starts and makes the interpreter allocate with malloc
# (PYTHONMALLOC=malloc), so that ASan also watches object memory. Leaks are
# checked once per Python process, from an atexit hook that the asan venv gets
# as a .pth file, and not at exit: at that point everything the interpreter
# still uses for itself is reachable, while a dropped libstemmer handle or an
# object whose last reference was lost is not. The interpreter's own
# process-lifetime allocations, which it never frees, thus stay out of the
# reports. Other programs run with the runtime but are not leak-checked, nor
# are three kinds of interpreter process: one started with -E or -I (it
# ignores PYTHONMALLOC, and its own allocator's arenas would look like leaks),
# one that still runs other threads at exit (the objects their frames hold
# look unreachable, as frames live in memory that LeakSanitizer does not scan),
# and one that created sub-interpreters (CPython 3.13.0 itself then loses error
# summaries and frame objects; the check runs in the main interpreter only).
# One leak of CPython itself is suppressed: the
# one-byte state that the import system allocates again each time a module's
# create slot hands back a module object that already exists.
# Reports go to build/asan/logs/run-PID; the target prints them and fails if any.

ASAN_DIR := build/asan
ASAN_VENV := $(ASAN_DIR)/venv
ASAN_PY := $(ASAN_VENV)/bin/python
ASAN_LOCK := build/asan.lock
ASAN_LOGS := $(CURDIR)/$(ASAN_DIR)/logs
ASAN_BUILD := $(DEV_BUILD) -C cmake.define.RADIKON_SANITIZE=ON -C cmake.build-type=Debug -C build-dir=$(ASAN_DIR)/{wheel_tag}
LSAN_HOOK := import atexit, ctypes, os, sys; check = getattr(ctypes.CDLL(None), '__lsan_do_leak_check', None); check and os.environ.get('PYTHONMALLOC') == 'malloc' and not sys.flags.ignore_environment and __import__('_thread')._is_main_interpreter() and atexit.register(lambda check=check, sys=sys: None if '_interpreters' in sys.modules or ('threading' in sys.modules and sys.modules['threading'].active_count() > 1) else check())
ASAN_OPTIONS_ALL := detect_leaks=1:leak_check_at_exit=0:halt_on_error=1
UBSAN_OPTIONS_ALL := halt_on_error=1:print_stacktrace=1
LSAN_SUPPRESSIONS := $(CURDIR)/$(ASAN_DIR)/lsan.supp

.PHONY: reliability fuzz asan setup-asan

reliability: setup-test
	$(USE_VENV) $(PY) -m pytest -m slow tests

fuzz: setup-test
	$(USE_VENV) $(PY) tools/fuzz_calls.py $(ARGS)

asan: setup-asan
	@runtime=$$($(CXX) -print-file-name=libasan.so); \
	if [ ! -f "$$runtime" ]; then echo "make asan: $(CXX) has no ASan runtime (libasan.so)" >&2; exit 1; fi; \
	logs=$(ASAN_LOGS)/run-$$$$; rm -rf "$$logs"; mkdir -p "$$logs"; \
	echo 'leak:PyModule_ExecDef' > $(LSAN_SUPPRESSIONS); \
	echo "$(LSAN_HOOK)" > "$$($(ASAN_PY) -c 'import sysconfig; print(sysconfig.get_path("purelib"))')/radikon-lsan.pth"; \
	rc=0; \
	env LD_PRELOAD="$$runtime" PYTHONMALLOC=malloc RADIKON_SANITIZER=address \
	  ASAN_OPTIONS="$(ASAN_OPTIONS_ALL):log_path=$$logs/asan" \
	  UBSAN_OPTIONS="$(UBSAN_OPTIONS_ALL):log_path=$$logs/ubsan" \
	  LSAN_OPTIONS='suppressions=$(LSAN_SUPPRESSIONS):print_suppressions=0' \
	  flock --shared $(ASAN_LOCK) $(ASAN_PY) -m pytest -m '' $(or $(ARGS),tests) || rc=$$?; \
	if compgen -G "$$logs/*" >/dev/null; then \
	  for report in "$$logs"/*; do echo "=== sanitizer report $$report"; cat "$$report"; done; \
	  echo "make asan: the sanitizers reported errors (above)" >&2; \
	  exit 1; \
	fi; \
	rmdir "$$logs"; \
	exit $$rc

setup-asan:
	@mkdir -p build
	@flock $(ASAN_LOCK) $(MAKE) -s --no-print-directory system-packages $(ASAN_VENV)/.installed

# Like the .venv install, with the sanitizer build settings, a build directory of
# its own, and a check that the installed extension really links the ASan
# runtime. (The asan target writes the leak-check hook before every run.)
$(ASAN_VENV)/.installed: $(BUILD_INPUTS)
	@if ! $(ASAN_PY) -c 'import sys, pip; assert sys.version_info[:2] == (3, 13)' >/dev/null 2>&1; then \
	  py=$$(tools/find-python); \
	  echo "Creating $(ASAN_VENV) with $$py"; \
	  rm -rf $(ASAN_VENV); \
	  "$$py" -m venv $(ASAN_VENV); \
	fi
	@echo "Installing radikon[test], built with the sanitizers, into $(ASAN_VENV)"
	touch $@.new
	$(ASAN_PY) -m pip install --progress-bar off $(ASAN_BUILD) '.[test]'
	@so=$$($(ASAN_PY) -c 'import importlib.util; print(importlib.util.find_spec("Radikon").origin)'); \
	readelf -d "$$so" | grep -q 'NEEDED.*libasan' || { echo "$$so is not built with ASan" >&2; exit 1; }
	mv $@.new $@

# --- Mutation testing ----------------------------------------------------------
#
#   make mutants  mutants of the C++ sources (src/Radikon/), each built without
#                 link-time optimisation and run against the fast tests, which
#                 must kill it; tools/mutants-equivalent.txt lists the ones that
#                 cannot be killed, and why. On demand, not in CI: about
#                 an hour on 6 cores. ARGS="--jobs 4 --files utf8.cpp" (say)
#                 narrows it; tools/mutants.py --help says more.

.PHONY: mutants

mutants: setup-test
	$(USE_VENV) $(PY) tools/mutants.py $(ARGS)
