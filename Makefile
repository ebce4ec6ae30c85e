# phonalis: build, demo and tests.
#
#   make demo   build the library and the Python module, then measure a
#               recording from Python (a built-in reference tone by default,
#               or WAV=path/to/file.wav)
#   make test   build everything and run every test (C++ plain, under
#               AddressSanitizer/UBSan and ThreadSanitizer, Python, and two
#               minutes of fuzzing)
#
# Both install what a fresh Debian machine lacks: Debian packages with
# apt-get when run as root, Python packages with pip into .venv, which is made
# from Python 3.13 (python3.13 on PATH, else the newest 3.13 that pyenv has).

SHELL := /bin/bash
JOBS ?= $(shell nproc)
VENV := .venv
PY := $(VENV)/bin/python
WAV ?=
FUZZ_SECONDS ?= 120

DEB_PACKAGES := build-essential cmake ninja-build libgtest-dev libbenchmark-dev \
  libsndfile1-dev libcli11-dev nlohmann-json3-dev clang-14 libclang-rt-14-dev

PYTHON313 ?= $(shell \
  if python3.13 -c '' >/dev/null 2>&1; then echo python3.13; \
  elif command -v pyenv >/dev/null 2>&1; then \
    v=$$(pyenv versions --bare 2>/dev/null | grep -E '^3\.13(\.[0-9]+)?$$' | sort -V | tail -n1); \
    [ -n "$$v" ] && echo "$$(pyenv root)/versions/$$v/bin/python3.13"; \
  fi)

CMAKE_FLAGS := -G Ninja
SANITIZE_ASAN := -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer -g
SANITIZE_TSAN := -fsanitize=thread -g

export ASAN_OPTIONS := detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS := halt_on_error=1:print_stacktrace=1
export TSAN_OPTIONS := halt_on_error=1:second_deadlock_stack=1

.PHONY: all demo test system-deps python-env cpp cpp-test asan-test tsan-test fuzz python-module python-test bench clean

all: cpp

system-deps:
	@if [ "$$(id -u)" = 0 ]; then \
	  missing=""; \
	  for p in $(DEB_PACKAGES); do dpkg -s $$p >/dev/null 2>&1 || missing="$$missing $$p"; done; \
	  if [ -n "$$missing" ]; then \
	    echo "apt-get install$$missing"; \
	    apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq $$missing </dev/null; \
	  fi; \
	fi

$(PY):
	@if [ -z "$(PYTHON313)" ]; then echo "Python 3.13 not found: put python3.13 on PATH" >&2; exit 1; fi
	$(PYTHON313) -m venv $(VENV)

python-env: $(PY)
	@$(PY) -m pip install -q --upgrade pip
	@$(PY) -m pip install -q "scikit-build-core>=0.10" "pybind11>=3.0" numpy "pytest>=9.0" soundfile

cpp: system-deps
	cmake -S . -B build $(CMAKE_FLAGS) -DCMAKE_BUILD_TYPE=Release
	cmake --build build -j $(JOBS)

cpp-test: cpp
	ctest --test-dir build --output-on-failure -j $(JOBS)

asan-test: system-deps
	cmake -S . -B build-asan $(CMAKE_FLAGS) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DPHONALIS_BUILD_BENCHMARKS=OFF -DPHONALIS_BUILD_SCANNER=OFF -DCMAKE_CXX_FLAGS="$(SANITIZE_ASAN)"
	cmake --build build-asan -j $(JOBS)
	ctest --test-dir build-asan --output-on-failure -j $(JOBS)

tsan-test: system-deps
	cmake -S . -B build-tsan $(CMAKE_FLAGS) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DPHONALIS_BUILD_BENCHMARKS=OFF -DPHONALIS_BUILD_SCANNER=OFF -DCMAKE_CXX_FLAGS="$(SANITIZE_TSAN)" \
	  -DPHONALIS_TEST_GLOB="worker_pool_test.cpp;ingestion_mt_test.cpp"
	cmake --build build-tsan -j $(JOBS)
	setarch "$$(uname -m)" -R ctest --test-dir build-tsan --output-on-failure -j $(JOBS)

# libFuzzer with ASan and UBSan, built by clang as a project of its own; the
# seed corpus (with its regression cases) is copied so the run adds nothing to
# the repository. FUZZ_SECONDS=3600 runs an hour.
fuzz: system-deps
	cmake -S tests/fuzz -B build-fuzz $(CMAKE_FLAGS) -DCMAKE_CXX_COMPILER=clang++-14
	cmake --build build-fuzz -j $(JOBS)
	rm -rf build-fuzz/corpus-run && cp -r tests/fuzz/corpus build-fuzz/corpus-run
	cd build-fuzz && if ./meter_fuzz -max_total_time=$(FUZZ_SECONDS) -timeout=60 -print_final_stats=1 \
	    corpus-run > fuzz.log 2>&1; then grep -E '^(Done|stat::)' fuzz.log; \
	  else tail -n 60 fuzz.log; echo "fuzzer finding: see build-fuzz/fuzz.log and build-fuzz/crash-*"; exit 1; fi

python-module: system-deps python-env
	$(PY) -m pip install -q --no-build-isolation ".[test]"

# The scanner's tests run the executable from build/ (the cpp target).
python-test: cpp python-module
	$(PY) -m pytest -q

demo: cpp python-module
	$(PY) examples/measure_loudness.py $(WAV)

test: cpp-test asan-test tsan-test fuzz python-test

bench: cpp
	@for b in build/benchmarks/*_bench; do echo "== $$b"; $$b; done

clean:
	rm -rf build build-asan build-tsan build-fuzz build-python $(VENV)
