# Developer tasks for Radikon.
#
#   make run     set up, then stem the bundled sample text with the radikon
#                command (ARGS="stem -l LANG FILE" runs radikon with those instead)
#   make test    set up, then run the test suite
#   make bench   set up with the benchmark extras, then run bench/run.py $(ARGS)
#                (LIBSTEMMER=bundled: on the build with Snowball compiled in),
#                then rewrite the figures README.md and docs/ quote from its results
#   make test-spark  set up with the spark extra and Java, then run the Spark tests
#   make docs    set up with the docs extra, then build the documentation site
#                (docs/, Sphinx) into build/docs/html; any warning fails it
#   make perf-check     count instructions (callgrind) of fixed workloads and fail
#                       when any costs more than 3 % above bench/perf_baseline.json
#   make perf-baseline  count them and write the baseline; the commit that changes
#                       it says why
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
BUILD_INPUTS := $(shell find src cmake -type f -not -path '*/__pycache__/*' 2>/dev/null) CMakeLists.txt pyproject.toml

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

bench: setup-bench$(if $(filter bundled,$(LIBSTEMMER)), setup-bundled)
	$(if $(filter bundled,$(LIBSTEMMER)),RADIKON_SNOWBALL_SOURCE='$(abspath $(SNOWBALL))' $(BUNDLED_USE) $(BUNDLED_PY),$(USE_VENV) $(PY)) bench/run.py $(ARGS)
	$(USE_VENV) $(PY) tools/doc_figures.py --write

clean:
	flock $(LOCK) rm -rf $(VENV) build dist .pytest_cache
	find . -path ./.git -prune -o -type d -name __pycache__ -prune -exec rm -rf {} +

# setup-EXTRA: a fresh stamp needs nothing, so `make -q` (which only asks)
# skips the lock then, and a check running from .venv does not hold up another
# one's set-up. Otherwise take the lock, then let a nested make decide what is
# out of date. Deciding under the lock means that of two runs started
# together, only the first installs; the second finds the stamp fresh.
SETUP_EXTRA = $(MAKE) -q $(VENV)/.installed-$* 2>/dev/null || \
	flock $(LOCK) $(MAKE) -s --no-print-directory $(VENV)/.installed-$*

setup-test setup-bench setup-wheel: setup-%: system-packages
	@$(SETUP_EXTRA)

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
# apt is only touched when something is missing, under the lock that tools/chroot's
# host installs take too (apt-get update fails at once on another's lock).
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
	flock /run/lock/radikon-apt.lock sh -c 'apt-get update -q && \
	  DEBIAN_FRONTEND=noninteractive apt-get install -y -q -o DPkg::Lock::Timeout=300 "$$@"' sh $$missing

# make sdist: the source distribution in dist/ (tools/make-sdist), carrying Snowball
# as generated C: what Snowball's own `make dist_libstemmer_c` writes (with Perl and
# its compiler, on this machine) from SNOWBALL, a source release (tarball or unpacked tree), by
# default ../shared/vendor/snowball-3.1.1.tar.gz when it exists. A build from the
# sdist compiles that in and needs only C and C++ compilers (RADIKON_LIBSTEMMER=system
# links the system's libstemmer instead). The generated C is never in the checkout.
#
# make wheel: the sdist, and a wheel for this machine's interpreter built from it
# (so the sdist is known to be complete), tagged by auditwheel manylinux_2_17
# (manylinux2014: glibc 2.17 or newer) once it has checked that the binary needs
# nothing newer; it needs no libstemmer on the system. Its build tree is
# build/matrix/host/build, where the tests find Snowball's stemwords of the same
# build.
#
# make wheels: the sdist and every wheel of WHEEL_MATRIX, side by side; the ones
# for other interpreters and architectures in Debian chroots (tools/chroot, under
# RADIKON_CHROOTS), i686 natively, aarch64 under qemu. make wheels-check: each wheel
# tested on its own interpreter and architecture (tools/wheel-matrix check), then
# the stems of every wheel compared byte for byte with those of the first: one
# Snowball, one result on every interpreter and architecture.
SNOWBALL ?= $(wildcard ../shared/vendor/snowball-3.1.1.tar.gz)
SDIST_BUILD := build/sdist

# One wheel per entry, NAME:WHERE:PYTHON (tools/wheel-matrix says more), every
# interpreter Debian's own or built from Debian's source package (3.13t).
WHEEL_MATRIX := \
  cp313-x86_64:trixie-amd64:python3.13 \
  cp314-x86_64:sid-amd64:python3.14 \
  cp315-x86_64:sid-amd64:python3.15 \
  cp313-aarch64:trixie-arm64:python3.13 \
  cp314-aarch64:sid-arm64:python3.14 \
  cp315-aarch64:sid-arm64:python3.15 \
  cp313-i686:trixie-i386:python3.13 \
  cp313t-x86_64:host:free-threaded
HOST_WHEEL := host:host:find-python
matrix_names := $(foreach e,$(WHEEL_MATRIX),$(firstword $(subst :, ,$(e))))
matrix_entry = $(filter $(1):%,$(WHEEL_MATRIX))
WHEEL_MATRIX_TOOL = WHEEL_TESTS='$(WHEEL_TESTS)' tools/wheel-matrix

.PHONY: sdist wheel wheels wheels-check setup-wheel wheel-check

sdist: setup-wheel
	@if [ -z '$(SNOWBALL)' ]; then \
	  echo "make sdist: no Snowball source release; name one: make sdist SNOWBALL=/path/to/snowball-X.Y.Z.tar.gz" >&2; \
	  exit 1; \
	fi
	@$(MAKE) -s --no-print-directory system-packages APT_PACKAGES='perl make gcc'
	rm -rf $(SDIST_BUILD)
	$(USE_VENV) tools/make-sdist '$(SNOWBALL)' $(SDIST_BUILD) $(PY)
	mkdir -p dist; rm -f dist/radikon-*.tar.gz; mv $(SDIST_BUILD)/radikon-*.tar.gz dist/

wheel: sdist
	$(WHEEL_MATRIX_TOOL) build $(HOST_WHEEL)

# The entries wheels builds and wheels-check tests; CI on a small machine narrows
# them (and says so).
WHEEL_BUILDS := $(matrix_names)
WHEEL_CHECKS := $(WHEEL_BUILDS)

wheels: sdist
	@$(MAKE) --no-print-directory -j$(words $(WHEEL_BUILDS)) $(addprefix matrix-build-,$(WHEEL_BUILDS))
	@echo "Built:"; ls -l dist/radikon-*

wheels-check: wheels
	@$(MAKE) --no-print-directory -j$(words $(WHEEL_CHECKS)) $(addprefix matrix-check-,$(WHEEL_CHECKS))
	@$(WHEEL_MATRIX_TOOL) compare $(WHEEL_CHECKS)

matrix-build-%:
	@mkdir -p build
	@RADIKON_BUILD_JOBS=3 $(WHEEL_MATRIX_TOOL) build $(call matrix_entry,$*) > build/matrix-$*.log 2>&1 || { cat build/matrix-$*.log; exit 1; }
	@tail -n 1 build/matrix-$*.log

matrix-check-%:
	@RADIKON_BUILD_JOBS=3 $(WHEEL_MATRIX_TOOL) check $(call matrix_entry,$*) > build/matrix-check-$*.log 2>&1 || { cat build/matrix-check-$*.log; exit 1; }
	@grep -E '^=+ .*(passed|failed)' build/matrix-check-$*.log | tail -n 1; tail -n 1 build/matrix-check-$*.log

# --- The bundled build beside the system one ------------------------------------
#
#   make bench LIBSTEMMER=bundled   make bench, on the build with Snowball compiled
#                                   in from SNOWBALL (its L1 links the same code)
#   make bench-builds               both builds side by side in one run
#                                   (bench/builds.py; ARGS are its options)
#
# The bundled build lives in a venv of its own (build/bundled/venv), built from
# SNOWBALL in build/bundled/<wheel tag>, with the bench extra.

BUNDLED_DIR := build/bundled
BUNDLED_VENV := $(BUNDLED_DIR)/venv
BUNDLED_PY := $(BUNDLED_VENV)/bin/python
BUNDLED_LOCK := build/bundled.lock
BUNDLED_USE := flock --shared $(BUNDLED_LOCK)

.PHONY: bench-builds setup-bundled

bench-builds: setup-bench setup-bundled
	RADIKON_SNOWBALL_SOURCE='$(abspath $(SNOWBALL))' $(USE_VENV) $(BUNDLED_USE) $(PY) bench/builds.py \
	  --python $(PY) --python $(BUNDLED_PY) $(ARGS)
	$(USE_VENV) $(PY) tools/doc_figures.py --write

setup-bundled:
	@if [ -z '$(SNOWBALL)' ]; then echo "no Snowball source release: name one with SNOWBALL=/path/to/snowball-X.Y.Z.tar.gz" >&2; exit 1; fi
	@mkdir -p build
	@flock $(BUNDLED_LOCK) $(MAKE) -s --no-print-directory system-packages $(BUNDLED_VENV)/.installed

$(BUNDLED_VENV)/.installed: $(BUILD_INPUTS)
	@if ! $(BUNDLED_PY) -c 'import sys, pip; assert sys.version_info[:2] == (3, 13)' >/dev/null 2>&1; then \
	  rm -rf $(BUNDLED_VENV); "$$(tools/find-python)" -m venv $(BUNDLED_VENV); \
	fi
	@echo "Installing radikon[bench], Snowball compiled in from $(SNOWBALL), into $(BUNDLED_VENV)"
	touch $@.new
	RADIKON_SNOWBALL_SOURCE='$(abspath $(SNOWBALL))' $(BUNDLED_PY) -m pip install --progress-bar off \
	  -C build-dir=$(BUNDLED_DIR)/{wheel_tag} '.[bench]'
	mv $@.new $@

# make wheel-check: make wheel, then the wheel's tests (the wheel checks,
# conformance with the release's vectors and its stemwords, the main API tests)
# against the wheel installed into a virtual environment of its own.
WHEEL_TESTS := tests/test_wheel.py tests/test_conformance.py tests/test_functions.py \
  tests/test_stem_word.py tests/test_stem_words.py tests/test_cache.py tests/test_binding.py \
  tests/test_lifecycle.py tests/test_text_conversion.py tests/test_startup.py tests/test_cli.py

wheel-check: wheel
	$(WHEEL_MATRIX_TOOL) check $(HOST_WHEEL)

# --- Reliability checks --------------------------------------------------------
#
#   make reliability  the slow checks (pytest marker "slow": leak loops, fuzzing, signals
#                     at random moments, threads, huge inputs, conformance at scale), against .venv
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

# $(call sanitizer-verdict,KIND,MESSAGE): the end of a sanitized run that wrote its reports to
# $$logs and its exit status to $$rc: print every report and fail with MESSAGE if there is one,
# otherwise remove the empty folder and exit with the run's status.
sanitizer-verdict = if compgen -G "$$logs/*" >/dev/null; then \
  for report in "$$logs"/*; do echo "=== $(1) report $$report"; cat "$$report"; done; \
  echo "$(2)" >&2; exit 1; fi; rmdir "$$logs"; exit $$rc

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
	$(call sanitizer-verdict,sanitizer,make asan: the sanitizers reported errors (above))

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

# --- Spark -----------------------------------------------------------------------
#
#   make test-spark   set up, add the "spark" extra and a Java runtime, then run
#                     the Spark tests (pytest marker "spark") on a local Spark;
#                     here they fail, rather than skip, when Spark cannot run
#
# Spark runs on Java (17 or newer for Spark 4). When no java is on PATH, root
# gets Debian's openjdk-17-jre-headless, or default-jre-headless on a release
# without it. `make test` needs neither: there the Spark tests skip.

JAVA_PACKAGES := openjdk-17-jre-headless default-jre-headless

.PHONY: test-spark setup-spark java-runtime

test-spark: setup-spark
	RADIKON_REQUIRE_SPARK=1 $(USE_VENV) $(PY) -m pytest -m spark tests

setup-spark: setup-%: setup-test java-runtime
	@$(SETUP_EXTRA)

java-runtime:
	@if command -v java >/dev/null 2>&1; then exit 0; fi; \
	if ! command -v apt-get >/dev/null 2>&1 || [ "$$(id -u)" -ne 0 ]; then \
	  echo "No java on PATH: Spark needs a Java runtime, 17 or newer (on Debian, as root: apt-get install openjdk-17-jre-headless)" >&2; \
	  exit 1; \
	fi; \
	apt-get update -q; \
	for p in $(JAVA_PACKAGES); do \
	  if [ -n "$$(apt-cache policy $$p 2>/dev/null | sed -n 's/^ *Candidate: //p' | grep -v '(none)')" ]; then \
	    echo "Installing Debian package $$p"; \
	    DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends -o DPkg::Lock::Timeout=300 $$p; \
	    exit 0; \
	  fi; \
	done; \
	echo "None of $(JAVA_PACKAGES) is available from apt" >&2; \
	exit 1

# --- Fuzzing and coverage ------------------------------------------------------
#
#   make fuzz-ci      every fuzz target for FUZZ_SECONDS (60) side by side, with ASan and
#                     UBSan; any finding fails it (CI runs each target in a phase of its own:
#                     FUZZ_TARGETS=codec_table, FUZZ_TARGETS=api)
#   make fuzz-long    the same for as long as asked: make fuzz-long FUZZ_SECONDS=36000
#                     (0, the default, runs until interrupted)
#   make coverage     the test suite (slow checks included) against an extension built with
#                     gcc --coverage, under coverage.py; writes a line-by-line report of
#                     src/Radikon/ to build/coverage/report/index.html and one of src/_radikon/
#                     (lines and branches) to build/coverage/report/python/index.html, and
#                     prints the totals of both as its last lines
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
	@$(MAKE) -q $(FUZZ_DIR)/codec_table $(FUZZ_VENV)/.installed 2>/dev/null || \
	  flock $(FUZZ_LOCK) $(MAKE) -s --no-print-directory $(FUZZ_DIR)/codec_table $(FUZZ_VENV)/.installed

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
#
# Then coverage.py measures src/_radikon/ the same way, in every Python process
# (tools/coverage-python.ini), over a second run of the tests that use the package: not
# the reliability checks of the extension, whose allocation sweeps count the allocations of
# their children, which coverage.py's own would change, nor the resident-memory limits.
# Its data directory is writable by all, as some tests run the command as another user.
PY_COVERAGE_DIR := $(CURDIR)/$(COVERAGE_DIR)/python
PY_COVERAGE := COVERAGE_RCFILE=$(CURDIR)/tools/coverage-python.ini COVERAGE_FILE=$(PY_COVERAGE_DIR)/.coverage
PY_COVERAGE_TESTS := $(filter-out tests/reliability/%,$(wildcard tests/test_*.py)) tests/reliability/test_signal_storm.py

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
	@rm -rf $(PY_COVERAGE_DIR); mkdir -p $(PY_COVERAGE_DIR); chmod 1777 $(PY_COVERAGE_DIR)
	$(PY_COVERAGE) flock --shared $(COVERAGE_LOCK) $(COVERAGE_PY) -m coverage run -m pytest -m 'not rss' \
	  -p no:cacheprovider $(PY_COVERAGE_TESTS) $(ARGS) || true
	@$(PY_COVERAGE) $(COVERAGE_PY) -m coverage combine -q
	@$(PY_COVERAGE) $(COVERAGE_PY) -m coverage report > $(COVERAGE_DIR)/report/python.txt
	@$(PY_COVERAGE) $(COVERAGE_PY) -m coverage html -q -d $(COVERAGE_DIR)/report/python
	@$(PY_COVERAGE) $(COVERAGE_PY) -m coverage json -q -o $(COVERAGE_DIR)/report/python.json
	@echo "Report: $(COVERAGE_DIR)/report/index.html (lines.txt, branches.txt beside it)"
	@echo "Report of src/_radikon/: $(COVERAGE_DIR)/report/python/index.html (python.txt beside it)"
	@cat $(COVERAGE_DIR)/report/python.txt
	@$(COVERAGE_PY) -c 'import json; s = json.load(open("$(COVERAGE_DIR)/report/summary.json")); \
	  p = json.load(open("$(COVERAGE_DIR)/report/python.json"))["totals"]; \
	  print("coverage: lines %.1f%%, branches %.1f%%" % (s["line_percent"], s["branch_percent"])); \
	  print("coverage of src/_radikon/: lines %.1f%%, branches %.1f%%" % ( \
	    100 * p["covered_lines"] / p["num_statements"], 100 * p["covered_branches"] / p["num_branches"]))'

setup-coverage:
	@mkdir -p build
	@flock $(COVERAGE_LOCK) $(MAKE) -s --no-print-directory system-packages $(COVERAGE_VENV)/.installed

$(COVERAGE_VENV)/.installed: $(BUILD_INPUTS)
	@$(call make-venv,$(COVERAGE_VENV))
	@echo "Installing radikon[test], built with coverage counters, and gcovr into $(COVERAGE_VENV)"
	touch $@.new
	$(COVERAGE_PY) -m pip install --progress-bar off 'gcovr>=7' 'coverage>=7.10'
	$(COVERAGE_PY) -m pip install --progress-bar off $(COVERAGE_BUILD) '.[test]'
	mv $@.new $@

# --- Free-threaded CPython ----------------------------------------------------
#
#   make test-free-threaded  the thread checks and the API tests on a free-threaded
#                            CPython 3.13 (3.13t), with the GIL off
#   make tsan                the thread checks with the GIL off under ThreadSanitizer: the
#                            interpreter, the extension and the Snowball compiled into it all
#                            instrumented; any report fails
#   make bench-threads       the scaling benchmark (bench/threads.py, ARGS are its options)
#
# tools/free-threaded-python builds the interpreters from Debian's python3.13 source
# package (fetched in the trixie chroot of tools/chroot; RADIKON_CHROOTS names where the
# chroots live) into its cache (RADIKON_INTERPRETERS, shared by trees and runs), once
# for each source version, patch set and configure flags; the cp313t wheel
# is an entry of WHEEL_MATRIX. Each venv here is made
# with one of them. Its test tools come as wheels only (--only-binary): the index has no
# free-threaded wheel of some of their native helpers, and building one needs a network
# the machine does not reach.

FT_DIR := build/free-threaded
# A lock for each venv: runs take it shared, and a set-up that rebuilds the venv takes it
# alone. With one lock each, the two set-ups (the instrumented interpreter takes minutes to
# build) and the runs of one venv do not wait for the other's.
FT_LOCK := build/free-threaded.lock
TSAN_LOCK := build/free-threaded-tsan.lock
FT_VENV := $(FT_DIR)/venv
FT_PY := $(FT_VENV)/bin/python
TSAN_VENV := $(FT_DIR)/tsan-venv
TSAN_PY := $(TSAN_VENV)/bin/python
TSAN_LOGS := $(CURDIR)/$(FT_DIR)/tsan-logs
FT_TEST_TOOLS := pytest hypothesis tqdm
FT_TESTS := tests/reliability/test_threads.py $(filter-out tests/test_wheel.py,$(WHEEL_TESTS))
# Everything instrumented, Snowball too: a race inside the library is a race on the handle.
TSAN_FLAGS := -fsanitize=thread -g -O1 -fno-omit-frame-pointer
TSAN_BUILD := $(DEV_BUILD) -C cmake.build-type=Debug -C build-dir=$(FT_DIR)/tsan-module \
  -C "cmake.define.CMAKE_C_FLAGS=$(TSAN_FLAGS)" -C "cmake.define.CMAKE_CXX_FLAGS=$(TSAN_FLAGS)" \
  -C cmake.define.CMAKE_SHARED_LINKER_FLAGS=-fsanitize=thread
# Setting up runs pip on the instrumented interpreter, which is not what is checked.
TSAN_SETUP := setarch $(shell uname -m) -R env TSAN_OPTIONS=report_bugs=0
# Suppressed: the races CPython knows in itself (its own list, and tools/tsan-suppressions.txt);
# a report in Radikon's code never is. TSan's shadow memory wants a fixed address space
# layout (setarch -R).
TSAN_SUPPRESSIONS := $(CURDIR)/$(FT_DIR)/tsan-suppressions.txt
TSAN_RUN = setarch $(shell uname -m) -R env PYTHON_GIL=0 RADIKON_SANITIZER=thread \
  TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 log_path=$$logs/tsan suppressions=$(TSAN_SUPPRESSIONS)"

.PHONY: test-free-threaded tsan bench-threads setup-free-threaded setup-tsan

test-free-threaded: setup-free-threaded
	PYTHON_GIL=0 flock --shared $(FT_LOCK) $(FT_PY) -m pytest -m '' -p no:cacheprovider $(or $(ARGS),$(FT_TESTS))

setup-free-threaded: system-packages
	@mkdir -p build
	@flock $(FT_LOCK) $(MAKE) -s --no-print-directory $(FT_VENV)/.installed

# $(call ft-venv,VENV,VARIANT): make VENV with the free-threaded interpreter of VARIANT
# (plain or tsan) unless it holds one, with the test tools.
ft-venv = if ! $(1)/bin/python -c 'import sys; assert not sys._is_gil_enabled()' >/dev/null 2>&1; then \
  py=$$(tools/free-threaded-python $(if $(filter tsan,$(2)),--tsan)); echo "Creating $(1) with $$py"; \
  rm -rf $(1); $(if $(filter tsan,$(2)),$(TSAN_SETUP)) "$$py" -m venv $(1); fi; \
  $(if $(filter tsan,$(2)),$(TSAN_SETUP)) $(1)/bin/python -m pip install --progress-bar off -q --only-binary :all: $(FT_TEST_TOOLS)

$(FT_VENV)/.installed: $(BUILD_INPUTS) tools/free-threaded-python
	@$(call ft-venv,$(FT_VENV),plain)
	@echo "Installing radikon into $(FT_VENV)"
	touch $@.new
	$(FT_PY) -m pip install --progress-bar off $(DEV_BUILD) -C build-dir=$(FT_DIR)/module .
	mv $@.new $@

bench-threads: setup-free-threaded setup-bench
	PYTHON_GIL=0 flock --shared $(FT_LOCK) $(USE_VENV) $(FT_PY) bench/threads.py --gil-python $(PY) $(ARGS)

tsan: setup-tsan
	@cat "$$(tools/free-threaded-python --tsan --suppressions)" tools/tsan-suppressions.txt \
	  > $(TSAN_SUPPRESSIONS)
	@logs=$(TSAN_LOGS)/run-$$$$; rm -rf "$$logs"; mkdir -p "$$logs"; rc=0; \
	$(TSAN_RUN) flock --shared $(TSAN_LOCK) $(TSAN_PY) -m pytest -m '' -p no:cacheprovider \
	  $(or $(ARGS),tests/reliability/test_threads.py) || rc=$$?; \
	$(call sanitizer-verdict,ThreadSanitizer,make tsan: ThreadSanitizer reported (above))

setup-tsan: system-packages
	@if [ -z '$(SNOWBALL)' ]; then echo "make tsan: no Snowball source release; name one with SNOWBALL=/path/to/snowball-X.Y.Z.tar.gz" >&2; exit 1; fi
	@mkdir -p build
	@flock $(TSAN_LOCK) $(MAKE) -s --no-print-directory $(TSAN_VENV)/.installed

$(TSAN_VENV)/.installed: $(BUILD_INPUTS) tools/free-threaded-python
	@$(call ft-venv,$(TSAN_VENV),tsan)
	@echo "Installing radikon, built with ThreadSanitizer, Snowball compiled in, into $(TSAN_VENV)"
	touch $@.new
	RADIKON_SNOWBALL_SOURCE='$(abspath $(SNOWBALL))' $(TSAN_SETUP) \
	  $(TSAN_PY) -m pip install --progress-bar off $(TSAN_BUILD) .
	@so=$$($(TSAN_SETUP) $(TSAN_PY) -c 'import importlib.util; print(importlib.util.find_spec("Radikon").origin)'); \
	readelf -d "$$so" | grep -q 'NEEDED.*libtsan' || { echo "$$so is not built with ThreadSanitizer" >&2; exit 1; }
	mv $@.new $@

# --- Instruction-count guard ---------------------------------------------------
#
# bench/perf_check.py runs each workload in its own process under callgrind,
# counting only the workload itself, with the str hash seed fixed and address
# randomisation off, so the counts repeat exactly. They hold for one compiler,
# CPython and libstemmer: the baseline records them and is made on the CI
# machine's kind. valgrind comes from Debian like the other system packages.

.PHONY: perf-check perf-baseline perf-tools

perf-check: setup-test perf-tools
	$(USE_VENV) $(PY) bench/perf_check.py $(ARGS)

perf-baseline: setup-test perf-tools
	$(USE_VENV) $(PY) bench/perf_check.py --update $(ARGS)

perf-tools:
	@$(MAKE) -s --no-print-directory system-packages APT_PACKAGES=valgrind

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

# --- Documentation --------------------------------------------------------------
#
#   make docs          build the site from docs/ (Sphinx with MyST Markdown) into
#                      build/docs/html. Warnings are errors, and a link to a page or
#                      heading that does not exist is one.
#   make docs-check    make docs, then the documentation tests: every example of the
#                      docs and the README run (doctest sessions compared) and
#                      type-checked with mypy --strict, the README's links into the
#                      docs, the figures against the benchmark's results files
#   make docs-figures  rewrite the figure blocks of README.md and docs/ from
#                      bench/results/ (after a benchmark run); docs-check fails
#                      until they agree

DOCS_HTML := build/docs/html
DOC_TESTS := tests/test_doc_examples.py tests/test_docs.py tests/test_typing.py

.PHONY: docs docs-check docs-figures setup-docs

docs: setup-docs
	$(USE_VENV) $(VENV)/bin/sphinx-build -W --keep-going -n -q -b html docs $(DOCS_HTML)
	@echo "Documentation: $(DOCS_HTML)/index.html"

docs-check: docs
	$(USE_VENV) $(PY) -m pytest -p no:cacheprovider $(DOC_TESTS)

docs-figures: setup-test
	$(USE_VENV) $(PY) tools/doc_figures.py --write

setup-docs: setup-%: setup-test
	@$(SETUP_EXTRA)

# --- 32-bit Linux, and clang with libc++ -----------------------------------------
#
#   make test-i386    the whole test suite on 32-bit x86 Linux: the sdist, its cp313-i686
#                     wheel of WHEEL_MATRIX built in a Debian trixie i386 chroot (tools/chroot,
#                     run natively on x86_64; no system libstemmer there, Snowball compiled
#                     in), then tests/ in that chroot against the wheel (tools/wheel-matrix
#                     suite). The test extra's projects that the index has no i686 wheel of
#                     come from Debian's i386 packages (I386_DEBIAN_PACKAGES).
#   make check-clang  both extensions built with clang++ and libc++, warnings as errors, into
#                     a venv of their own (build/clang/venv), Snowball compiled in with clang
#                     from SNOWBALL; then the API, word-splitter and conformance tests
#                     against them.

I386_WHEEL := cp313-i686
I386_DEBIAN_PACKAGES := python3-numpy python3-scipy python3-pandas python3-sklearn python3-yaml

.PHONY: test-i386 check-clang setup-clang

test-i386: sdist
	@$(MAKE) --no-print-directory matrix-build-$(I386_WHEEL)
	RADIKON_SNOWBALL_SOURCE='$(abspath $(SNOWBALL))' SUITE_DEBIAN_PACKAGES='$(I386_DEBIAN_PACKAGES)' \
	  $(WHEEL_MATRIX_TOOL) suite $(call matrix_entry,$(I386_WHEEL))

CLANG_DIR := build/clang
CLANG_VENV := $(CLANG_DIR)/venv
CLANG_PY := $(CLANG_VENV)/bin/python
CLANG_LOCK := build/clang.lock
CLANG_BUILD := $(DEV_BUILD) -C build-dir=$(CLANG_DIR)/module \
  -C cmake.define.CMAKE_C_COMPILER=clang -C cmake.define.CMAKE_CXX_COMPILER=clang++ \
  -C cmake.define.CMAKE_CXX_FLAGS=-stdlib=libc++ -C cmake.define.CMAKE_SHARED_LINKER_FLAGS=-stdlib=libc++
CLANG_TESTS := tests/test_stem_word.py tests/test_stem_words.py tests/test_functions.py \
  tests/test_cache.py tests/test_binding.py tests/test_text_conversion.py tests/test_words.py \
  tests/test_conformance.py tests/test_radikon_build.py

check-clang: setup-clang
	RADIKON_STEMWORDS=$(CLANG_DIR)/module/snowball/stemwords flock --shared $(CLANG_LOCK) \
	  $(CLANG_PY) -m pytest -p no:cacheprovider $(or $(ARGS),$(CLANG_TESTS))

setup-clang:
	@if [ -z '$(SNOWBALL)' ]; then echo "make check-clang: no Snowball source release; name one with SNOWBALL=/path/to/snowball-X.Y.Z.tar.gz" >&2; exit 1; fi
	@mkdir -p build
	@flock $(CLANG_LOCK) $(MAKE) -s --no-print-directory system-packages \
	  APT_PACKAGES='$(APT_PACKAGES) clang libc++-dev libc++abi-dev' $(CLANG_VENV)/.installed

$(CLANG_VENV)/.installed: $(BUILD_INPUTS)
	@$(call make-venv,$(CLANG_VENV))
	@echo "Installing radikon, built with clang++ and libc++, into $(CLANG_VENV)"
	touch $@.new
	$(CLANG_PY) -m pip install --progress-bar off pytest hypothesis
	RADIKON_SNOWBALL_SOURCE='$(abspath $(SNOWBALL))' $(CLANG_PY) -m pip install --progress-bar off $(CLANG_BUILD) .
	@so=$$($(CLANG_PY) -c 'import importlib.util; print(importlib.util.find_spec("Radikon").origin)'); \
	readelf -d "$$so" | grep -q 'NEEDED.*libc++' || { echo "$$so is not linked with libc++" >&2; exit 1; }
	mv $@.new $@
