# Developer tasks for Radikon.
#
#   make run     set up, then stem the bundled sample text (tools/stem_text.py)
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
BUILD_INPUTS := $(shell find src -type f 2>/dev/null) CMakeLists.txt pyproject.toml

# Prefix for commands that use the installed package.
USE_VENV := flock --shared $(LOCK)

.PHONY: run test bench clean setup-test setup-bench system-packages

run: setup-test
	$(USE_VENV) $(PY) tools/stem_text.py $(ARGS)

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
