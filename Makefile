# netsweep: every target bootstraps .venv (Python 3.12) itself.
#
#   make demo    run netsweep against a simulated lab network of a dozen devices
#   make test    build, install and run the whole test suite
#   make bench   benchmarks (BENCH_QUICK=1 for the small sizes only, BENCH_ARGS="--only NAME")
#   make wheel   a binary wheel (manylinux) and its dependencies' wheels in dist/wheelhouse

PYTHON ?= python3.12
VENV   := .venv
PY     := $(VENV)/bin/python
PIP    := $(PY) -m pip
STAMP  := $(VENV)/.netsweep-installed
SOURCES := pyproject.toml CMakeLists.txt main.pyi $(shell find src lab/netsweep_lab -type f \( -name '*.cpp' -o -name '*.h' -o -name '*.py' \) 2>/dev/null)
# Inside the lab's private network namespace (entered by unshare, as root or as a mapped root).
IN_LAB_NETNS := $(PY) -m netsweep_lab.netns --
PYTEST := $(PY) -X faulthandler -m pytest
# The suite runs on pytest-xdist workers, each in a network namespace of its own (conftest.py).
# Its tests mostly wait on SSH sessions, so there are twice as many workers as cores, 4 at the
# least and 24 at the most. TEST_WORKERS=0 runs every test in one process, one at a time (then
# PYTEST_ARGS="-p no:xdist" leaves the plugin out as well).
CORES := $(shell nproc 2>/dev/null || echo 2)
TEST_WORKERS ?= $(shell n=$$(( $(CORES) * 2 )); echo $$(( n < 4 ? 4 : n > 24 ? 24 : n )))
# Under the sanitizers the same tests need far more processor time, and twice as many workers as
# cores push the tests' SSH timeouts: one worker per core, and one per 3 GiB of the memory
# available when the target starts (a sanitized worker holds up to 1.5 GiB; what else runs on the
# machine has its share), 2 at the least; TEST_WORKERS=0 as well.
MEM_AVAILABLE_GIB := $(shell awk '/^MemAvailable:/ { print int($$2 / 1048576) }' /proc/meminfo 2>/dev/null || echo 6)
SANITIZE_BY_MEMORY := $(shell echo $$(( $(MEM_AVAILABLE_GIB) / 3 )))
SANITIZE_DEFAULT := $(shell c=$(CORES); m=$(SANITIZE_BY_MEMORY); n=$$(( c < m ? c : m )); echo $$(( n < 2 ? 2 : n )))
SANITIZE_WORKERS ?= $(if $(filter 0,$(TEST_WORKERS)),0,$(SANITIZE_DEFAULT))
parallel = $(if $(filter 0,$(1)),,-n $(1) --dist worksteal)

.PHONY: all install demo test test-quick lint bench sanitize-test valgrind wheel clean

all: install

$(VENV)/bin/python:
	$(PYTHON) -m venv $(VENV)
	$(PIP) install --quiet --upgrade pip
	$(PIP) install --quiet "scikit-build-core>=0.10" "cmake>=3.25" ninja

$(STAMP): $(VENV)/bin/python $(SOURCES)
	$(PIP) install --quiet --no-build-isolation ".[test]"
	touch $@

install: $(STAMP)

demo: $(STAMP)
	$(PY) -m netsweep_lab.demo

test: $(STAMP) lint wheel
	PYTHONDEVMODE=1 $(IN_LAB_NETNS) $(PYTEST) $(call parallel,$(TEST_WORKERS)) $(PYTEST_ARGS)

CXX_SOURCES = $(shell find src -type f \( -name '*.cpp' -o -name '*.h' \))
CXX_UNITS = $(filter %.cpp,$(CXX_SOURCES))
# clang-tidy reads the compile commands of a CMake configuration of its own (configured, never
# built), so that it does not depend on the name or the state of the wheel's build directory.
LINT_BUILD := build/lint
LINT_JOBS ?= $(shell nproc 2>/dev/null || echo 4)

$(LINT_BUILD)/compile_commands.json: $(VENV)/bin/python CMakeLists.txt $(CXX_SOURCES)
	mkdir -p $(LINT_BUILD)
	PATH="$(CURDIR)/$(VENV)/bin:$$PATH" cmake -S . -B $(LINT_BUILD) -G Ninja \
		-DPython_EXECUTABLE="$(CURDIR)/$(PY)" >$(LINT_BUILD)/configure.log 2>&1 \
		|| { cat $(LINT_BUILD)/configure.log >&2; exit 1; }
	touch $@

lint: $(STAMP) $(LINT_BUILD)/compile_commands.json
	$(PY) -m ruff check conftest.py lab tests bench
	$(VENV)/bin/clang-format --dry-run --Werror $(CXX_SOURCES)
	printf '%s\n' $(CXX_UNITS) | xargs -P $(LINT_JOBS) -n 1 $(VENV)/bin/clang-tidy --quiet -p $(LINT_BUILD)

bench: $(STAMP)
	$(PIP) install --quiet "py-spy>=0.3"
	PATH="$(CURDIR)/$(VENV)/bin:$$PATH" $(IN_LAB_NETNS) $(PY) bench/run.py $(if $(BENCH_QUICK),--quick) $(BENCH_ARGS)

# The suite on an ASan+UBSan build of the module. The interpreter is not built with the
# sanitizers, so their runtime is preloaded into it, and so into every interpreter the tests
# start. Reports go to files: any report fails the target, also one from a process whose exit
# status no test looks at. The next `make test` reinstalls the ordinary build.
SANITIZE_REPORTS := $(CURDIR)/build/sanitize-reports
# AddressSanitizer keeps freed blocks out of use for a while to catch a use after free; with its
# default quarantine (256 MiB) a worker rendering the huge-panel tests holds 4.4 GiB, with 64 MiB
# 1.5 GiB, and a freed block still waits behind 64 MiB of later frees before it is used again.
ASAN_QUARANTINE_MB ?= 64

sanitize-test: $(STAMP) wheel
	rm -f $(STAMP)
	NETSWEEP_SANITIZE=ON $(PIP) install --quiet --no-build-isolation --force-reinstall --no-deps \
		--config-settings=build-dir=build/asan .
	rm -rf $(SANITIZE_REPORTS) && mkdir -p $(SANITIZE_REPORTS)
	@asan="$$(g++ -print-file-name=libasan.so)"; ubsan="$$(g++ -print-file-name=libubsan.so)"; \
	if [ ! -f "$$asan" ] || [ ! -f "$$ubsan" ]; then \
		echo "sanitize-test: g++ finds no libasan.so or libubsan.so" >&2; exit 1; fi; \
	status=0; \
	ASAN_OPTIONS=detect_leaks=0:quarantine_size_mb=$(ASAN_QUARANTINE_MB):log_path=$(SANITIZE_REPORTS)/asan \
	UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1:log_path=$(SANITIZE_REPORTS)/ubsan \
	LD_PRELOAD="$$asan $$ubsan" PYTHONMALLOC=malloc PYTHONDEVMODE=1 \
		$(IN_LAB_NETNS) $(PYTEST) -p no:cacheprovider \
			$(call parallel,$(SANITIZE_WORKERS)) $(PYTEST_ARGS) || status=$$?; \
	if [ -n "$$(ls -A $(SANITIZE_REPORTS))" ]; then cat $(SANITIZE_REPORTS)/* >&2; \
		echo "sanitize-test: sanitizer reports in $(SANITIZE_REPORTS)" >&2; exit 1; fi; \
	exit $$status

# One whole lab run under valgrind memcheck (PYTHONMALLOC=malloc), on the ordinary build; fails on
# any invalid access or a definitely lost block of the module. Report in build/valgrind.
valgrind: $(STAMP)
	$(IN_LAB_NETNS) $(PY) tests/tools/valgrind_run.py

# The wheel, repaired by auditwheel to the manylinux tag WHEEL_PLATFORM (manylinux2014: glibc
# 2.17 or later), beside the wheels of its dependencies for that same platform (downloaded from
# PyPI), so that it installs without a compiler and offline wherever the tag says:
#   pip install --only-binary :all: --no-index --find-links dist/wheelhouse netsweep
# A build whose symbols need a newer platform fails in the repair step rather than quietly getting
# a newer tag; build/wheel-raw/auditwheel.txt keeps auditwheel's report of the unrepaired wheel.
WHEELHOUSE := dist/wheelhouse
WHEEL_STAMP := $(WHEELHOUSE)/.netsweep-wheel
WHEEL_PLATFORM ?= manylinux_2_17_$(shell uname -m)

$(WHEEL_STAMP): $(STAMP)
	rm -rf build/wheel-raw $(WHEELHOUSE)
	$(PIP) wheel --quiet --no-deps --no-build-isolation --wheel-dir build/wheel-raw .
	PATH="$(CURDIR)/$(VENV)/bin:$$PATH" $(VENV)/bin/auditwheel show build/wheel-raw/netsweep-*.whl \
		>build/wheel-raw/auditwheel.txt 2>&1
	PATH="$(CURDIR)/$(VENV)/bin:$$PATH" $(VENV)/bin/auditwheel repair --plat $(WHEEL_PLATFORM) \
		--wheel-dir $(WHEELHOUSE) build/wheel-raw/netsweep-*.whl \
		|| { cat build/wheel-raw/auditwheel.txt >&2; exit 1; }
	$(PIP) download --quiet --only-binary :all: --platform $(WHEEL_PLATFORM) \
		--python-version 3.12 --implementation cp --dest $(WHEELHOUSE) $(WHEELHOUSE)/netsweep-*.whl
	touch $@

wheel: $(WHEEL_STAMP)

clean:
	rm -rf build dist $(VENV) .pytest_cache .ruff_cache
