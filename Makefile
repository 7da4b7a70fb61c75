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
BUILD_INPUTS := $(shell find src -type f -not -path '*/__pycache__/*' 2>/dev/null) CMakeLists.txt $(wildcard cmake/*.cmake) pyproject.toml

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
	$(PY) -m pip install --progress-bar off '.[$*]'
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
ASAN_BUILD := -C cmake.define.RADIKON_SANITIZE=ON -C cmake.build-type=Debug -C build-dir=$(ASAN_DIR)/{wheel_tag}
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

# --- Fuzzing and coverage ------------------------------------------------------
#
#   make fuzz-ci      every fuzz target for FUZZ_SECONDS (60) side by side, with ASan and
#                     UBSan; any finding fails it (CI runs each target in a phase of its own:
#                     FUZZ_TARGETS=codec_table, FUZZ_TARGETS=api)
#   make fuzz-long    the same for as long as asked: make fuzz-long FUZZ_SECONDS=36000
#                     (0, the default, runs until interrupted)
#   make coverage     the test suite (slow checks included) against an extension built with
#                     gcc --coverage; writes a line-by-line report of src/Radikon/ to
#                     build/coverage/report/index.html and prints the totals as its last line
#
# The fuzz targets (fuzz/, run by tools/run-fuzzers):
#   codec_table  a libFuzzer binary: the module's UTF-8 encoder and decoder against the
#                interpreter's, and its cache table against a plain model
#   api          atheris driving the whole Python API, against the extension built with
#                RADIKON_FUZZ (cmake/instrumentation.cmake) in a venv of its own, build/fuzz/venv
# Seeds and regression inputs live in fuzz/corpus/TARGET; a finding (build/fuzz/findings/)
# is fixed and its input added there, so that every later run replays it first.
# clang, libFuzzer and llvm come from Debian (installed by the targets that need them),
# atheris and gcovr from PyPI, into the venvs that use them.

FUZZ_SECONDS ?= 60
FUZZ_TARGETS ?= codec_table api
FUZZ_DIR := build/fuzz
FUZZ_VENV := $(FUZZ_DIR)/venv
FUZZ_PY := $(FUZZ_VENV)/bin/python
FUZZ_LOCK := build/fuzz.lock
FUZZ_APT_PACKAGES := clang libclang-rt-dev llvm
FUZZ_BUILD := -C cmake.define.RADIKON_FUZZ=ON -C cmake.define.CMAKE_CXX_COMPILER=clang++ \
  -C cmake.build-type=Debug -C build-dir=$(FUZZ_DIR)/{wheel_tag}
CODEC_TABLE_SOURCES := fuzz/codec_table.cpp src/Radikon/utf8.cpp src/Radikon/stem_cache.cpp
CODEC_TABLE_FLAGS := -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined \
  -fno-sanitize-recover=all -fno-omit-frame-pointer -Wall -Wextra -Werror

COVERAGE_DIR := build/coverage
COVERAGE_VENV := $(COVERAGE_DIR)/venv
COVERAGE_PY := $(COVERAGE_VENV)/bin/python
COVERAGE_LOCK := build/coverage.lock
COVERAGE_BUILD := -C cmake.define.RADIKON_COVERAGE=ON -C cmake.build-type=RelWithDebInfo \
  -C build-dir=$(CURDIR)/$(COVERAGE_DIR)/build

# $(call make-venv,DIR): create the venv DIR with the interpreter that tools/find-python picks,
# unless DIR already holds a working Python 3.13.
make-venv = if ! $(1)/bin/python -c 'import sys, pip; assert sys.version_info[:2] == (3, 13)' >/dev/null 2>&1; then \
  py=$$(tools/find-python); echo "Creating $(1) with $$py"; rm -rf $(1); "$$py" -m venv $(1); fi

.PHONY: fuzz-ci fuzz-long setup-fuzz fuzz-packages coverage setup-coverage

fuzz-ci: setup-fuzz
	FUZZ_DIR=$(FUZZ_DIR) FUZZ_PY=$(FUZZ_PY) flock --shared $(FUZZ_LOCK) tools/run-fuzzers $(FUZZ_SECONDS) $(FUZZ_TARGETS)

fuzz-long: FUZZ_SECONDS = 0
fuzz-long: fuzz-ci

setup-fuzz: fuzz-packages
	@mkdir -p build
	@flock $(FUZZ_LOCK) $(MAKE) -s --no-print-directory $(FUZZ_DIR)/codec_table $(FUZZ_VENV)/.installed

fuzz-packages:
	@$(MAKE) -s --no-print-directory system-packages APT_PACKAGES="$(APT_PACKAGES) $(FUZZ_APT_PACKAGES)"

# The interpreter is embedded in the target, so it links against libpython.
$(FUZZ_DIR)/codec_table: $(CODEC_TABLE_SOURCES) src/Radikon/utf8.hpp src/Radikon/stem_cache.hpp
	@mkdir -p $(@D)
	@echo "Building $@"
	py=$$(tools/find-python); \
	clang++ $(CODEC_TABLE_FLAGS) -Isrc/Radikon $$("$$py-config" --includes) $(CODEC_TABLE_SOURCES) \
	  $$("$$py-config" --embed --ldflags) -o $@

# atheris, and the extension built for fuzzing; the check makes sure the coverage feedback is in.
$(FUZZ_VENV)/.installed: $(BUILD_INPUTS)
	@$(call make-venv,$(FUZZ_VENV))
	@echo "Installing atheris and radikon, built for fuzzing, into $(FUZZ_VENV)"
	touch $@.new
	$(FUZZ_PY) -m pip install --progress-bar off 'atheris>=2.3'
	$(FUZZ_PY) -m pip install --progress-bar off $(FUZZ_BUILD) .
	@so=$$($(FUZZ_PY) -c 'import importlib.util; print(importlib.util.find_spec("Radikon").origin)'); \
	nm -D "$$so" | grep -q __sanitizer_cov || { echo "$$so has no fuzzer coverage feedback" >&2; exit 1; }
	mv $@.new $@

# Counters accumulate over every process the suite starts (children included); they are
# zeroed first, so the figures are those of this run.
coverage: setup-coverage
	@find $(COVERAGE_DIR)/build -name '*.gcda' -delete
	flock --shared $(COVERAGE_LOCK) $(COVERAGE_PY) -m pytest -m '' -p no:cacheprovider tests $(ARGS) || true
	@mkdir -p $(COVERAGE_DIR)/report
	@$(COVERAGE_PY) -m gcovr --root . --filter 'src/Radikon/' --object-directory $(COVERAGE_DIR)/build \
	  --merge-lines --exclude-unreachable-branches --exclude-throw-branches --txt-metric branch \
	  --html-details $(COVERAGE_DIR)/report/index.html --txt $(COVERAGE_DIR)/report/branches.txt \
	  --json-summary $(COVERAGE_DIR)/report/summary.json -s \
	  | tee $(COVERAGE_DIR)/report/summary.txt >/dev/null
	@$(COVERAGE_PY) -m gcovr --root . --filter 'src/Radikon/' --object-directory $(COVERAGE_DIR)/build \
	  --merge-lines --exclude-unreachable-branches --exclude-throw-branches --txt $(COVERAGE_DIR)/report/lines.txt
	@echo "Report: $(COVERAGE_DIR)/report/index.html (lines.txt, branches.txt beside it)"
	@$(COVERAGE_PY) -c 'import json; s = json.load(open("$(COVERAGE_DIR)/report/summary.json")); \
	  print("coverage: lines %.1f%%, branches %.1f%%" % (s["line_percent"], s["branch_percent"]))'

setup-coverage:
	@mkdir -p build
	@flock $(COVERAGE_LOCK) $(MAKE) -s --no-print-directory system-packages $(COVERAGE_VENV)/.installed

$(COVERAGE_VENV)/.installed: $(BUILD_INPUTS)
	@$(call make-venv,$(COVERAGE_VENV))
	@echo "Installing radikon[test], built with coverage counters, and gcovr into $(COVERAGE_VENV)"
	touch $@.new
	$(COVERAGE_PY) -m pip install --progress-bar off 'gcovr>=7'
	$(COVERAGE_PY) -m pip install --progress-bar off $(COVERAGE_BUILD) '.[test]'
	mv $@.new $@
