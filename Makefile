# Developer tasks for Radikon.
#
#   make run     set up the package with its progress extra, then stem the bundled sample
#                text with the radikon command (ARGS="stem -l LANG FILE" runs radikon
#                with those instead)
#   make test    set up, then run the test suite; TESTS="tests/test_cli.py -k name"
#                runs those pytest arguments instead (one file, one test), on a build
#                of the current sources
#   make test-system  the same on a build that links the system's libstemmer
#                (RADIKON_LIBSTEMMER=system: Debian's 2.2.0) in a venv of its own,
#                build/system/venv, against that release's conformance vectors
#   make bench   set up with the benchmark extras, then run bench/run.py $(ARGS)
#                (LIBSTEMMER=system: on the system-library build) and bench/columns.py
#                (--quick when ARGS has it), then rewrite the figures README.md and docs/
#                quote from their results
#   make bench-columns  bench/columns.py $(ARGS) alone: whole columns stemmed by
#                radikon_text against the ways pandas and pyarrow offer
#   make test-spark  set up with the spark extra and Java, then run the Spark tests
#   make docs    set up with the docs extra, then build the documentation site
#                (docs/, Sphinx) into build/docs/html; any warning fails it
#   make perf-check     count instructions (callgrind) of fixed workloads and fail
#                       when any costs more than 3 % above bench/perf_baseline.json
#   make perf-baseline  count them and write the baseline; the commit that changes
#                       it says why
#   make clean   remove the virtual environments and build products
#
# "Set up" installs missing Debian packages (when run as root), creates .venv
# with the interpreter that tools/find-python picks, and installs the package
# into it, non-editable, rebuilding incrementally in build/dev. It only
# re-installs when something the build reads has changed since the last install,
# so a run after an edit of src/ always tests the edited code.
#
# The development builds, .venv's and the instrumented ones, compile in the Snowball
# release the wheels carry: SNOWBALL (a tarball or an unpacked tree), by default
# RADIKON_SNOWBALL_SOURCE, else ../shared/vendor/snowball-3.1.1.tar.gz when it exists.
# Where there is none they link the system's libstemmer, and each install says so.
#
# Several people may share this tree: every install into a venv holds its lock
# (.venv.lock for .venv) exclusively, every command that runs code from it holds
# it shared, so nobody imports a half-replaced package.

SHELL := /bin/bash
.SHELLFLAGS := -eu -o pipefail -c
.DEFAULT_GOAL := run

APT_PACKAGES := libstemmer-dev libstemmer-tools build-essential pkg-config

SNOWBALL ?= $(or $(RADIKON_SNOWBALL_SOURCE),$(wildcard ../shared/vendor/snowball-3.1.1.tar.gz))

# Everything the build reads, the Snowball release (a tarball, or every file of a tree)
# included. The install stamps depend on it.
BUILD_INPUTS := $(shell find src cmake $(SNOWBALL) -type f -not -path '*/__pycache__/*' 2>/dev/null) \
  CMakeLists.txt pyproject.toml

# Which libstemmer a development build links, named to CMake on every install: a build
# tree configured once with Snowball compiled in does not keep it when SNOWBALL goes
# away. (The installs unset the environment's RADIKON_* variables, which would win.)
# Snowball compiled in comes with its stemwords and, for the tests that call the library
# directly, a shared build of it (RADIKON_SNOWBALL_SHARED), both in the build tree.
LIBSTEMMER_BUILD := -C cmake.define.RADIKON_SNOWBALL_SOURCE=$(abspath $(SNOWBALL)) \
  -C cmake.define.RADIKON_LIBSTEMMER=$(RADIKON_LIBSTEMMER) -C cmake.define.RADIKON_SNOWBALL_SHARED=ON
SYSTEM_LIBSTEMMER_BUILD := -C cmake.define.RADIKON_SNOWBALL_SOURCE= -C cmake.define.RADIKON_LIBSTEMMER=system
# What a build of BUILD (pip options) links, in words.
compiles-in = $(and $(findstring RADIKON_SNOWBALL_SOURCE=/,$(1)),$(if $(findstring RADIKON_LIBSTEMMER=system,$(1)),,yes))
libstemmer-said = $(if $(call compiles-in,$(1)),Snowball compiled in from $(SNOWBALL),$(if \
  $(findstring RADIKON_LIBSTEMMER=system,$(1)),the system libstemmer (RADIKON_LIBSTEMMER=system),the \
  system libstemmer, as no Snowball release is at ../shared/vendor/snowball-3.1.1.tar.gz \
  (SNOWBALL=/path/to/snowball-X.Y.Z.tar.gz compiles one in, as the wheels have it)))
# Benchmarks build their C++ programs against the release the build under test has.
SNOWBALL_ENV := RADIKON_SNOWBALL_SOURCE='$(abspath $(SNOWBALL))'

# Development and CI builds treat compiler warnings as errors; a plain
# `pip install` of the source distribution does not.
WERROR_BUILD := -C cmake.define.RADIKON_WERROR=ON
DEV_BUILD := $(WERROR_BUILD) $(LIBSTEMMER_BUILD)

# --- Virtual environments ------------------------------------------------------
#
# Every venv is one line:
#
#   $(eval $(call venv,NAME,DIR,LOCK,PYTHON,BUILD,PACKAGES,CHECK,RUN))
#
#   NAME      prefix of the variables it defines: NAME_PY, its interpreter, and NAME_USE,
#             the prefix of a command that runs code from it
#   DIR       the venv
#   LOCK      held exclusively by every install into DIR, shared by every run from it
#   PYTHON    the command that prints the interpreter DIR is made with
#   BUILD     pip's options for the package: its libstemmer (DEV_BUILD's or another),
#             build type, and a build directory (-C build-dir=) of its own, named without
#             {wheel_tag}, where the tests find a bundled build's stemwords and library
#   PACKAGES  pip's arguments for what DIR needs beside the package, installed first
#   CHECK     a shell command run once the package is in, with the module's path in $$so
#   RUN       the prefix of every command the set-up runs with DIR's interpreters
#
# A stamp says what is installed: DIR/.installed-EXTRA the package with one extra
# ('.[EXTRA]'), DIR/.installed the package alone. Each depends on everything the build
# reads, PYTHON's tool and DIR/.options (PYTHON, BUILD and PACKAGES as of the last
# install, rewritten whenever make runs with others), and its time is taken before the
# install, so that an edit made while pip runs still counts as newer. DIR is made again
# when its interpreter is not PYTHON's.
#
# $(call setup,NAME,STAMP...) brings stamps of NAME's venv up to date. A fresh stamp
# needs nothing, so `make -q` (which only asks) skips the lock then, and a check running
# from DIR does not hold up another one's set-up. Otherwise it takes the lock, then lets
# a nested make decide what is out of date: of two runs started together, only the first
# installs; the second finds the stamp fresh.
same = $(and $(findstring x$(strip $(1))x,x$(strip $(2))x),$(findstring x$(strip $(2))x,x$(strip $(1))x))
build-dir = $(patsubst build-dir=%,%,$(filter build-dir=%,$(1)))

define venv
$(1)_DIR := $(2)
$(1)_LOCK := $(3)
$(1)_PYTHON := $(4)
$(1)_BUILD := $(5)
$(1)_PACKAGES := $(6)
$(1)_CHECK := $(7)
$(1)_RUN := $(8)
$(1)_PY := $(2)/bin/python
$(1)_OPTIONS := $(4) | $(5) | $(6)
# A bundled build's stemwords and shared library, for the tests that compare with them.
$(1)_SNOWBALL := $(abspath $(call build-dir,$(5)))/snowball
$(1)_USE := flock --shared $(3)$(if $(call compiles-in,$(5)), env \
  RADIKON_STEMWORDS=$$($(1)_SNOWBALL)/stemwords RADIKON_SNOWBALL_LIBRARY=$$($(1)_SNOWBALL)/libsnowball.so)
# Rewritten as make starts, when the options differ from the last install's; an install
# writes it when they do (so that the venv's other stamps stay fresh), and a venv
# without one is installed anyway.
$$(if $$(wildcard $(2)/.options),$$(if $$(call same,$$(file <$(2)/.options),$$($(1)_OPTIONS)),,$$(file >$(2)/.options,$$($(1)_OPTIONS))))
$(2)/.options: ;
$(2)/.installed: $$(BUILD_INPUTS) $(firstword $(4)) $(2)/.options
	$$(call venv-install,$(1))
$(2)/.installed-%: $$(BUILD_INPUTS) $(firstword $(4)) $(2)/.options
	$$(call venv-install,$(1))
endef

# The recipe of a stamp of NAME's venv.
define venv-install
@py=$$($($(1)_PYTHON)); \
if ! [ "$$($($(1)_RUN) $($(1)_PY) -c 'import sys, pip; print(sys._base_executable)' 2>/dev/null)" -ef "$$py" ]; then \
  echo "Creating $($(1)_DIR) with $$py"; rm -rf $($(1)_DIR); $($(1)_RUN) "$$py" -m venv $($(1)_DIR); \
fi
@echo "Installing radikon$(if $*,[$*]) into $($(1)_DIR): $(call libstemmer-said,$($(1)_BUILD))"
@printf '%s\n' '$(call quoted,$($(1)_OPTIONS))' | cmp -s - $($(1)_DIR)/.options || \
  printf '%s\n' '$(call quoted,$($(1)_OPTIONS))' > $($(1)_DIR)/.options
touch $@.new
$(if $($(1)_PACKAGES),$($(1)_RUN) $($(1)_PY) -m pip install --progress-bar off $($(1)_PACKAGES))
env -u RADIKON_SNOWBALL_SOURCE -u RADIKON_LIBSTEMMER $($(1)_RUN) $($(1)_PY) -m pip install --progress-bar off \
  $($(1)_BUILD) $(if $*,'.[$*]',.)
$(if $($(1)_CHECK),@so=$$($($(1)_RUN) $($(1)_PY) -c 'import importlib.util; print(importlib.util.find_spec("Radikon").origin)'); $($(1)_CHECK))
mv $@.new $@
endef

# $(call quoted,TEXT): TEXT to go between single quotes in the shell.
quoted = $(subst ','\'',$(1))

setup = mkdir -p $(dir $($(1)_LOCK)); $(MAKE) -q --no-print-directory $(2) 2>/dev/null || \
  flock $($(1)_LOCK) $(MAKE) -s --no-print-directory $(2)

# $(call linked,READER,PATTERN,WHAT): a CHECK that the module's READER output matches PATTERN.
linked = $(1) "$$$$so" | grep -q '$(2)' || { echo "$$$$so $(3)" >&2; exit 1; }

$(eval $(call venv,dev,.venv,.venv.lock,tools/find-python,$(DEV_BUILD) -C build-dir=build/dev))
$(eval $(call venv,system,build/system/venv,build/system.lock,tools/find-python,\
  $(WERROR_BUILD) $(SYSTEM_LIBSTEMMER_BUILD) -C build-dir=build/system/build))

VENV := $(dev_DIR)
PY := $(dev_PY)
USE_VENV := $(dev_USE)
TESTS := tests

.PHONY: run test test-system bench bench-columns clean system-packages setup-system setup-system-bench

run: setup-progress
	$(USE_VENV) $(VENV)/bin/radikon $(or $(ARGS),stem --stats --inline -l english tools/sample.txt)

test: setup-test
	$(USE_VENV) $(PY) -m pytest $(TESTS)

test-system: setup-system
	$(system_USE) $(system_PY) -m pytest $(TESTS)

# The figures the docs quote come from the build the wheels carry, so by default (bundled)
# the benchmark runs on .venv's, which must have Snowball compiled in;
# LIBSTEMMER=system: on the system-library build.
LIBSTEMMER ?= bundled
BENCH_VENV := $(if $(filter system,$(LIBSTEMMER)),system,dev)

bench: $(if $(filter system,$(LIBSTEMMER)),setup-system-bench,setup-bench)$(if $(filter bundled,$(LIBSTEMMER)), setup-bundled)
	$(SNOWBALL_ENV) $($(BENCH_VENV)_USE) $($(BENCH_VENV)_PY) bench/run.py $(ARGS)
	$($(BENCH_VENV)_USE) $($(BENCH_VENV)_PY) bench/columns.py $(filter --quick,$(ARGS))
	$($(BENCH_VENV)_USE) $($(BENCH_VENV)_PY) tools/doc_figures.py --write

bench-columns: setup-bench
	$(USE_VENV) $(PY) bench/columns.py $(ARGS)

clean:
	flock $(dev_LOCK) rm -rf $(VENV) build dist .pytest_cache
	find . -path ./.git -prune -o -type d -name __pycache__ -prune -exec rm -rf {} +

setup-progress setup-test setup-bench setup-wheel: setup-%: system-packages
	@$(call setup,dev,$(VENV)/.installed-$*)

setup-system: system-packages
	@$(call setup,system,$(system_DIR)/.installed-test)

setup-system-bench: system-packages
	@$(call setup,system,$(system_DIR)/.installed-bench)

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
# default that of the development builds. A build from the
# sdist compiles that in and needs only C and C++ compilers (RADIKON_LIBSTEMMER=system
# links the system's libstemmer instead). The generated C is never in the checkout.
#
# make package-sizes: make wheel, then the sizes of what dist/ holds recorded in
# bench/results/packages.json (tools/package-sizes), the install page's figures. A
# target of its own, so that building wheels (as CI does) leaves the checkout's
# results as they are.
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

.PHONY: sdist wheel package-sizes wheels wheels-check setup-wheel wheel-check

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

package-sizes: wheel
	$(PY) tools/package-sizes wheel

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

# --- The system-library build beside the bundled one ---------------------------
#
#   make bench LIBSTEMMER=system    make bench, on the build that links the system's
#                                   libstemmer (its L1 links the same library);
#                                   by default (LIBSTEMMER=bundled) it insists on
#                                   Snowball compiled in
#   make bench-builds               both builds side by side in one run
#                                   (bench/builds.py; ARGS are its options)
#   make bench-jobs                 radikon stem -j N against one process on a long
#                                   text (bench/jobs.py; ARGS are its options)
#
# The system-library build is build/system/venv's (make test-system), here with the
# bench extra.

.PHONY: bench-builds bench-jobs setup-bundled

bench-jobs: setup-bench
	$(USE_VENV) $(PY) bench/jobs.py $(ARGS)
	$(USE_VENV) $(PY) tools/doc_figures.py --write

bench-builds: setup-bench setup-bundled setup-system-bench
	$(SNOWBALL_ENV) $(system_USE) $(USE_VENV) $(PY) bench/builds.py \
	  --python $(system_PY) --python $(PY) $(ARGS)
	$(USE_VENV) $(PY) tools/doc_figures.py --write

# The bundled build is .venv's, when there is a Snowball release to compile in.
setup-bundled: setup-bench
	@if [ -z '$(SNOWBALL)' ] || [ -n '$(filter system,$(RADIKON_LIBSTEMMER))' ]; then \
	  echo "no Snowball source release to compile in: name one with SNOWBALL=/path/to/snowball-X.Y.Z.tar.gz" >&2; exit 1; fi

# make wheel-check: make wheel, then the wheel's tests (the wheel checks,
# conformance with the release's vectors and its stemwords, the main API tests)
# against the wheel installed into a virtual environment of its own.
WHEEL_TESTS := tests/test_wheel.py tests/test_conformance.py tests/test_functions.py \
  tests/test_stem_word.py tests/test_stem_words.py tests/test_cache.py tests/test_binding.py \
  tests/test_lifecycle.py tests/test_text_conversion.py tests/test_startup.py tests/test_cli.py \
  tests/test_radikon_text.py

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
ASAN_LOGS := $(CURDIR)/$(ASAN_DIR)/logs
ASAN_BUILD := $(DEV_BUILD) -C cmake.define.RADIKON_SANITIZE=ON -C cmake.build-type=Debug -C build-dir=$(ASAN_DIR)/build
# Like .venv's, with the sanitizer build settings, and a check that the installed extension
# really links the ASan runtime. (The asan target writes the leak-check hook before every run.)
$(eval $(call venv,asan,$(ASAN_DIR)/venv,build/asan.lock,tools/find-python,$(ASAN_BUILD),,\
  $(call linked,readelf -d,NEEDED.*libasan,is not built with ASan)))
ASAN_PY := $(asan_PY)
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
	  $(asan_USE) $(ASAN_PY) -m pytest -m '' $(or $(ARGS),tests) || rc=$$?; \
	$(call sanitizer-verdict,sanitizer,make asan: the sanitizers reported errors (above))

setup-asan: system-packages
	@$(call setup,asan,$(asan_DIR)/.installed-test)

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

setup-spark: setup-test java-runtime
	@$(call setup,dev,$(VENV)/.installed-spark)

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
#                     src/Radikon/ and src/common/ to build/coverage/report/index.html and
#                     one of src/_radikon/ (lines and branches) to
#                     build/coverage/report/python/index.html, and prints the totals of both
#                     as its last lines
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
FUZZ_APT_PACKAGES := clang libclang-rt-dev llvm
FUZZ_BUILD := $(LIBSTEMMER_BUILD) -C cmake.define.RADIKON_FUZZ=ON -C cmake.define.CMAKE_CXX_COMPILER=clang++ \
  -C cmake.build-type=Debug -C build-dir=$(FUZZ_DIR)/build
# atheris, and the extension built for fuzzing; the check makes sure the coverage feedback is in.
$(eval $(call venv,fuzz,$(FUZZ_DIR)/venv,build/fuzz.lock,tools/find-python,$(FUZZ_BUILD),'atheris>=2.3',\
  $(call linked,nm -D,__sanitizer_cov,has no fuzzer coverage feedback)))
FUZZ_PY := $(fuzz_PY)
CODEC_TABLE_SOURCES := fuzz/codec_table.cpp src/Radikon/utf8.cpp src/Radikon/stem_cache.cpp
CODEC_TABLE_FLAGS := -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined \
  -fno-sanitize-recover=all -fno-omit-frame-pointer -Wall -Wextra -Werror -Isrc

COVERAGE_DIR := build/coverage
COVERAGE_BUILD := $(LIBSTEMMER_BUILD) -C cmake.define.RADIKON_COVERAGE=ON -C cmake.build-type=RelWithDebInfo \
  -C build-dir=$(CURDIR)/$(COVERAGE_DIR)/build
$(eval $(call venv,coverage,$(COVERAGE_DIR)/venv,build/coverage.lock,tools/find-python,$(COVERAGE_BUILD),\
  'gcovr>=7' 'coverage>=7.10'))
COVERAGE_PY := $(coverage_PY)

.PHONY: fuzz-ci fuzz-long setup-fuzz fuzz-packages coverage setup-coverage

fuzz-ci: setup-fuzz
	FUZZ_DIR=$(FUZZ_DIR) FUZZ_PY=$(FUZZ_PY) $(fuzz_USE) tools/run-fuzzers $(FUZZ_SECONDS) $(FUZZ_TARGETS)

fuzz-long: FUZZ_SECONDS = 0
fuzz-long: fuzz-ci

setup-fuzz: fuzz-packages
	@$(call setup,fuzz,$(FUZZ_DIR)/codec_table $(fuzz_DIR)/.installed)

fuzz-packages:
	@$(MAKE) -s --no-print-directory system-packages APT_PACKAGES="$(APT_PACKAGES) $(FUZZ_APT_PACKAGES)"

# The interpreter is embedded in the target, so it links against libpython.
$(FUZZ_DIR)/codec_table: $(CODEC_TABLE_SOURCES) src/Radikon/utf8.hpp src/Radikon/stem_cache.hpp \
  $(wildcard src/common/*.hpp)
	@mkdir -p $(@D)
	@echo "Building $@"
	py=$$(tools/find-python); \
	clang++ $(CODEC_TABLE_FLAGS) -Isrc/Radikon $$("$$py-config" --includes) $(CODEC_TABLE_SOURCES) \
	  $$("$$py-config" --embed --ldflags) -o $@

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
	$(coverage_USE) $(COVERAGE_PY) -m pytest -m '' -p no:cacheprovider tests $(ARGS) || true
	@mkdir -p $(COVERAGE_DIR)/report
	@$(COVERAGE_PY) -m gcovr --root . --filter 'src/(Radikon|common)/' --object-directory $(COVERAGE_DIR)/build \
	  --merge-lines --exclude-unreachable-branches --exclude-throw-branches --txt-metric branch \
	  --html-details $(COVERAGE_DIR)/report/index.html --txt $(COVERAGE_DIR)/report/branches.txt \
	  --json-summary $(COVERAGE_DIR)/report/summary.json -s \
	  | tee $(COVERAGE_DIR)/report/summary.txt >/dev/null
	@$(COVERAGE_PY) -m gcovr --root . --filter 'src/(Radikon|common)/' --object-directory $(COVERAGE_DIR)/build \
	  --merge-lines --exclude-unreachable-branches --exclude-throw-branches --txt $(COVERAGE_DIR)/report/lines.txt
	@rm -rf $(PY_COVERAGE_DIR); mkdir -p $(PY_COVERAGE_DIR); chmod 1777 $(PY_COVERAGE_DIR)
	$(PY_COVERAGE) $(coverage_USE) $(COVERAGE_PY) -m coverage run -m pytest -m 'not rss' \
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

setup-coverage: system-packages
	@$(call setup,coverage,$(coverage_DIR)/.installed-test)

# --- Free-threaded CPython ----------------------------------------------------
#
#   make test-free-threaded  the thread checks, the API tests and the column stemmer's on a
#                            free-threaded CPython 3.13 (3.13t), with the GIL off
#   make tsan                the thread checks with the GIL off under ThreadSanitizer: the
#                            interpreter, the extension and the Snowball compiled into it all
#                            instrumented; any report fails
#   make bench-threads       the scaling benchmark (bench/threads.py, ARGS are its options),
#                            then the docs' figures rewritten from its results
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
FT_TEST_TOOLS := --only-binary :all: pytest hypothesis tqdm pyarrow
$(eval $(call venv,ft,$(FT_DIR)/venv,build/free-threaded.lock,tools/free-threaded-python,\
  $(DEV_BUILD) -C build-dir=$(FT_DIR)/module,$(FT_TEST_TOOLS)))
FT_PY := $(ft_PY)
TSAN_LOGS := $(CURDIR)/$(FT_DIR)/tsan-logs
FT_TESTS := tests/reliability/test_threads.py tests/test_columns_native.py $(filter-out tests/test_wheel.py,$(WHEEL_TESTS))
# Everything instrumented, Snowball too: a race inside the library is a race on the handle.
TSAN_FLAGS := -fsanitize=thread -g -O1 -fno-omit-frame-pointer
TSAN_BUILD := $(DEV_BUILD) -C cmake.build-type=Debug -C build-dir=$(FT_DIR)/tsan-module \
  -C "cmake.define.CMAKE_C_FLAGS=$(TSAN_FLAGS)" -C "cmake.define.CMAKE_CXX_FLAGS=$(TSAN_FLAGS)" \
  -C cmake.define.CMAKE_SHARED_LINKER_FLAGS=-fsanitize=thread
# Setting up runs pip on the instrumented interpreter, which is not what is checked.
TSAN_SETUP := setarch $(shell uname -m) -R env TSAN_OPTIONS=report_bugs=0
$(eval $(call venv,tsan,$(FT_DIR)/tsan-venv,build/free-threaded-tsan.lock,tools/free-threaded-python --tsan,\
  $(TSAN_BUILD),$(FT_TEST_TOOLS),$(call linked,readelf -d,NEEDED.*libtsan,is not built with ThreadSanitizer),$(TSAN_SETUP)))
TSAN_PY := $(tsan_PY)
# Suppressed: the races CPython knows in itself (its own list, and tools/tsan-suppressions.txt);
# a report in Radikon's code never is. TSan's shadow memory wants a fixed address space
# layout (setarch -R).
TSAN_SUPPRESSIONS := $(CURDIR)/$(FT_DIR)/tsan-suppressions.txt
TSAN_RUN = setarch $(shell uname -m) -R env PYTHON_GIL=0 RADIKON_SANITIZER=thread \
  TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 log_path=$$logs/tsan suppressions=$(TSAN_SUPPRESSIONS)"

.PHONY: test-free-threaded tsan bench-threads setup-free-threaded setup-tsan

test-free-threaded: setup-free-threaded
	PYTHON_GIL=0 $(ft_USE) $(FT_PY) -m pytest -m '' -p no:cacheprovider $(or $(ARGS),$(FT_TESTS))

setup-free-threaded: system-packages
	@$(call setup,ft,$(ft_DIR)/.installed)

bench-threads: setup-free-threaded setup-bench
	PYTHON_GIL=0 $(ft_USE) $(USE_VENV) $(FT_PY) bench/threads.py --gil-python $(PY) $(ARGS)
	$(USE_VENV) $(PY) tools/doc_figures.py --write

tsan: setup-tsan
	@cat "$$(tools/free-threaded-python --tsan --suppressions)" tools/tsan-suppressions.txt \
	  > $(TSAN_SUPPRESSIONS)
	@logs=$(TSAN_LOGS)/run-$$$$; rm -rf "$$logs"; mkdir -p "$$logs"; rc=0; \
	$(TSAN_RUN) $(tsan_USE) $(TSAN_PY) -m pytest -m '' -p no:cacheprovider \
	  $(or $(ARGS),tests/reliability/test_threads.py) || rc=$$?; \
	$(call sanitizer-verdict,ThreadSanitizer,make tsan: ThreadSanitizer reported (above))

setup-tsan: system-packages
	@if [ -z '$(call compiles-in,$(TSAN_BUILD))' ]; then echo "make tsan: no Snowball source release; name one with SNOWBALL=/path/to/snowball-X.Y.Z.tar.gz" >&2; exit 1; fi
	@$(call setup,tsan,$(tsan_DIR)/.installed)

# --- Instruction-count guard ---------------------------------------------------
#
# bench/perf_check.py runs each workload in its own process under callgrind,
# counting only the workload itself, with the str hash seed fixed and address
# randomisation off, so the counts repeat exactly. They hold for one compiler,
# CPython and libstemmer: the baseline records them and is made on the CI
# machine's kind. valgrind comes from Debian like the other system packages.

.PHONY: perf-check perf-baseline perf-tools

perf-check: setup-test perf-tools
	$(SNOWBALL_ENV) $(USE_VENV) $(PY) bench/perf_check.py $(ARGS)

perf-baseline: setup-test perf-tools
	$(SNOWBALL_ENV) $(USE_VENV) $(PY) bench/perf_check.py --update $(ARGS)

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

# The mutants link the system's libstemmer (tools/mutants.py configures with no Snowball
# release), so the tests compare them with that library's stemwords, not with .venv's.
mutants: setup-test
	flock --shared $(dev_LOCK) $(PY) tools/mutants.py $(ARGS)

# --- Documentation --------------------------------------------------------------
#
#   make docs          build the site from docs/ (Sphinx with MyST Markdown) into
#                      build/docs/html. Warnings are errors, and a link to a page or
#                      heading that does not exist is one.
#   make docs-check    make docs, then the documentation tests: every example of the
#                      docs and the README run (doctest sessions compared) and
#                      type-checked with mypy --strict, the README's links into the
#                      docs, the figures against the benchmark's results files, and
#                      the built pages (tools/doc_checks.py: tables, quotes, paths of
#                      this machine, image widths, titles); then screenshots of the
#                      main pages into build/docs-shots/ (make docs-shots)
#   make docs-shots    those screenshots, with headless Chromium: Debian's chromium,
#                      installed like the other system packages when CI=true; elsewhere
#                      a missing one is said, and the screenshots skipped
#   make docs-figures  rewrite the figure blocks of README.md and docs/ from
#                      bench/results/ (after a benchmark run); docs-check fails
#                      until they agree

DOCS_HTML := build/docs/html
DOC_TESTS := tests/test_doc_examples.py tests/test_docs.py tests/test_doc_checks.py tests/test_typing.py
DOCS_SHOTS := build/docs-shots
DOCS_SHOT_PAGES := index install api cli performance

.PHONY: docs docs-check docs-figures docs-shots setup-docs chromium

docs: setup-docs
	$(USE_VENV) $(VENV)/bin/sphinx-build -W --keep-going -n -q -b html docs $(DOCS_HTML)
	@echo "Documentation: $(DOCS_HTML)/index.html"

DOCS_SHOT := tools/docs-shots $(DOCS_HTML) $(DOCS_SHOTS) $(DOCS_SHOT_PAGES)

docs-check: docs chromium
	RADIKON_DOCS_HTML=$(DOCS_HTML) $(USE_VENV) $(PY) -m pytest -p no:cacheprovider $(DOC_TESTS)
	$(DOCS_SHOT)

docs-shots: docs chromium
	$(DOCS_SHOT)

# CI must make the screenshots; a developer without Chromium is told how to get it.
chromium:
	@if [ "$${CI:-}" = true ]; then $(MAKE) -s --no-print-directory system-packages APT_PACKAGES=chromium; fi

docs-figures: setup-test
	$(USE_VENV) $(PY) tools/doc_figures.py --write

setup-docs: setup-test
	@$(call setup,dev,$(VENV)/.installed-docs)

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
CLANG_BUILD := $(DEV_BUILD) -C build-dir=$(CLANG_DIR)/module \
  -C cmake.define.CMAKE_C_COMPILER=clang -C cmake.define.CMAKE_CXX_COMPILER=clang++ \
  -C cmake.define.CMAKE_CXX_FLAGS=-stdlib=libc++ -C cmake.define.CMAKE_SHARED_LINKER_FLAGS=-stdlib=libc++
CLANG_TESTS := tests/test_stem_word.py tests/test_stem_words.py tests/test_functions.py \
  tests/test_cache.py tests/test_binding.py tests/test_text_conversion.py tests/test_words.py \
  tests/test_conformance.py tests/test_radikon_build.py
$(eval $(call venv,clang,$(CLANG_DIR)/venv,build/clang.lock,tools/find-python,$(CLANG_BUILD),pytest hypothesis,\
  $(call linked,readelf -d,NEEDED.*libc++,is not linked with libc++)))

check-clang: setup-clang
	$(clang_USE) $(clang_PY) -m pytest -p no:cacheprovider $(or $(ARGS),$(CLANG_TESTS))

setup-clang:
	@if [ -z '$(call compiles-in,$(CLANG_BUILD))' ]; then echo "make check-clang: no Snowball source release; name one with SNOWBALL=/path/to/snowball-X.Y.Z.tar.gz" >&2; exit 1; fi
	@$(MAKE) -s --no-print-directory system-packages APT_PACKAGES='$(APT_PACKAGES) clang libc++-dev libc++abi-dev'
	@$(call setup,clang,$(clang_DIR)/.installed)
