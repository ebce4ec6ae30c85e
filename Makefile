# phonalis: build, demo and tests.
#
#   make demo   build the library, the scanner and the Python module, then
#               measure a recording from Python and with the scanner (a
#               built-in reference tone by default, or WAV=path/to/file.wav);
#               the build's output goes to build/demo.log
#   make test   build everything and run every test (C++ plain, under
#               AddressSanitizer/UBSan and ThreadSanitizer, Python, and two
#               minutes of fuzzing)
#
# Both install what a fresh Debian machine lacks, the demo only what it needs:
# Debian packages with apt-get when run as root, Python packages with pip into
# .venv, which is made from Python 3.13 (python3.13 on PATH, else the newest
# 3.13 that pyenv has).

SHELL := /bin/bash
JOBS ?= $(shell nproc)
VENV := .venv
PY := $(VENV)/bin/python
WAV ?=
FUZZ_SECONDS ?= 120

# The library, the Python module and the scanner (libFLAC decodes FLAC files
# straight into the reader's blocks; GStreamer reads the containers
# libsndfile does not: its base, good and bad plugins bring the demuxers and the
# AAC, Opus, Vorbis and FLAC decoders, ugly a52dec for AC-3; never
# gstreamer1.0-libav, whose ffmpeg-based elements the reader refuses); the
# tests add GoogleTest, Google Benchmark, clang with its sanitizer runtime for
# the fuzzer, GStreamer's tools, and Chromium to open the QC report as a
# browser does. libssl-dev: the QC report's SHA-256 checksums.
DEMO_DEB_PACKAGES := build-essential cmake ninja-build pkg-config libsndfile1-dev libflac-dev libcli11-dev \
  nlohmann-json3-dev libssl-dev libtag1-dev libgstreamer1.0-dev libgstreamer-plugins-base1.0-dev \
  gstreamer1.0-plugins-base gstreamer1.0-plugins-good gstreamer1.0-plugins-bad gstreamer1.0-plugins-ugly
TEST_DEB_PACKAGES := libgtest-dev libbenchmark-dev clang-14 libclang-rt-14-dev gstreamer1.0-tools chromium
DEB_PACKAGES := $(DEMO_DEB_PACKAGES) $(TEST_DEB_PACKAGES)

# Building and importing the module; the tests add what pyproject.toml's test
# extra lists (pytest, soundfile, mypy for the stubs, Dask, pyarrow and psutil
# for the catalogue example, mutagen to read tags back, SciPy for the
# limiter's independent true-peak check, and Pillow to look at the QC report's
# screenshot), which `pip install ".[test]"` installs as well.
DEMO_PY_PACKAGES := "scikit-build-core>=0.10" "pybind11>=3.0" numpy
TEST_PY_PACKAGES := "pytest>=9.0" "mypy>=1.10" soundfile "dask[distributed]" pyarrow psutil mutagen scipy pillow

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
export LSAN_OPTIONS := suppressions=$(CURDIR)/tests/cpp/lsan-gstreamer.supp:print_suppressions=0
export UBSAN_OPTIONS := halt_on_error=1:print_stacktrace=1
export TSAN_OPTIONS := halt_on_error=1:second_deadlock_stack=1

.PHONY: all demo demo-build demo-system-deps demo-scanner test system-deps python-env cpp cpp-test \
  asan-test tsan-test fuzz fuzz-build fuzz-merge python-module python-test bench clean

all: cpp

# As root: apt-get install those of the packages $(1) that are missing, with
# the apt-get options $(2).
define install-debs
	@if [ "$$(id -u)" = 0 ]; then \
	  missing=""; \
	  for p in $(1); do dpkg -s $$p >/dev/null 2>&1 || missing="$$missing $$p"; done; \
	  if [ -n "$$missing" ]; then \
	    echo "apt-get install$$missing"; \
	    apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq $(2) $$missing </dev/null; \
	  fi; \
	fi
endef

system-deps:
	$(call install-debs,$(DEB_PACKAGES),)

demo-system-deps:
	$(call install-debs,$(DEMO_DEB_PACKAGES),--no-install-recommends)

$(PY):
	@if [ -z "$(PYTHON313)" ]; then echo "Python 3.13 not found: put python3.13 on PATH" >&2; exit 1; fi
	$(PYTHON313) -m venv $(VENV)

python-env: $(PY)
	@$(PY) -m pip install -q --upgrade pip
	@$(PY) -m pip install -q $(DEMO_PY_PACKAGES) $(TEST_PY_PACKAGES)

# The demo's build runs pip only when a source of the module changed since the
# last install (the stamps live in .venv and go with it).
DEMO_PY_STAMP := $(VENV)/.phonalis-demo-packages
MODULE_STAMP := $(VENV)/.phonalis-module
MODULE_SOURCES := CMakeLists.txt pyproject.toml $(shell find cmake include src python -type f 2>/dev/null)
SCANNER := build/tools/scan/phonalis-scan
DEMO_LOG := build/demo.log

$(DEMO_PY_STAMP): | $(PY)
	$(PY) -m pip install -q $(DEMO_PY_PACKAGES)
	touch $@

$(MODULE_STAMP): $(MODULE_SOURCES) | demo-system-deps $(DEMO_PY_STAMP)
	$(PY) -m pip install -q --no-build-isolation .
	touch $@

# The library and the scanner in build/; a build/ made by `make demo` has no
# tests or benchmarks until the cpp target switches them on.
demo-scanner: demo-system-deps
	if ! grep -qs '^PHONALIS_BUILD_SCANNER:BOOL=ON' build/CMakeCache.txt; then \
	  cmake -S . -B build $(CMAKE_FLAGS) -DCMAKE_BUILD_TYPE=Release -DPHONALIS_BUILD_SCANNER=ON \
	    $$([ -f build/CMakeCache.txt ] || echo -DPHONALIS_BUILD_TESTS=OFF -DPHONALIS_BUILD_BENCHMARKS=OFF); \
	fi
	cmake --build build -j $(JOBS) --target phonalis-scan

demo-build: demo-scanner $(MODULE_STAMP)

cpp: system-deps
	cmake -S . -B build $(CMAKE_FLAGS) -DCMAKE_BUILD_TYPE=Release \
	  -DPHONALIS_BUILD_TESTS=ON -DPHONALIS_BUILD_BENCHMARKS=ON -DPHONALIS_BUILD_SCANNER=ON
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

# libFuzzer with ASan and UBSan, built by clang as a project of its own
# (tests/fuzz): the meter, the audio-file reader and the state reader, each
# with its corpus in tests/fuzz. `fuzz` runs them one after the other for
# FUZZ_SECONDS in all (two thirds to the meter, a sixth to each reader) on
# copies of their corpora, so a run adds nothing to the repository.
# `fuzz-merge` runs each on FUZZ_WORKERS processes for FUZZ_MERGE_SECONDS
# and merges what reaches new edges back into its corpus in tests/fuzz
# (-merge=1 -use_counters=0: edges, not hit counts, so the corpus stays
# small; nothing is removed).
FUZZ_DIR ?= build-fuzz
FUZZ_MERGE_SECONDS ?= 600
FUZZ_WORKERS ?= 4
FUZZ_TARGETS := meter_fuzz:corpus:4 reader_fuzz:reader_corpus:1 state_fuzz:state_corpus:1

fuzz-build: system-deps
	cmake -S tests/fuzz -B $(FUZZ_DIR) $(CMAKE_FLAGS) -DCMAKE_CXX_COMPILER=clang++-14
	cmake --build $(FUZZ_DIR) -j $(JOBS)

fuzz: fuzz-build
	@cd $(FUZZ_DIR) && for spec in $(FUZZ_TARGETS); do \
	  IFS=: read -r target corpus share <<< "$$spec"; \
	  seconds=$$(( $(FUZZ_SECONDS) * share / 6 )); \
	  rm -rf $$target-run && cp -r $(CURDIR)/tests/fuzz/$$corpus $$target-run; \
	  echo "== $$target, $$seconds s"; \
	  if ./$$target -max_total_time=$$seconds -timeout=60 -print_final_stats=1 $$target-run \
	      > $$target.log 2>&1; then grep -E '^(Done|stat::)' $$target.log; \
	  else tail -n 60 $$target.log; echo "fuzzer finding: see $(FUZZ_DIR)/$$target.log and $(FUZZ_DIR)/crash-*"; \
	    exit 1; fi; \
	done

fuzz-merge: fuzz-build
	@cd $(FUZZ_DIR) && for spec in $(FUZZ_TARGETS); do \
	  IFS=: read -r target corpus share <<< "$$spec"; \
	  rm -rf $$target-found && mkdir $$target-found; \
	  echo "== $$target, $(FUZZ_MERGE_SECONDS) s on $(FUZZ_WORKERS) workers"; \
	  if ./$$target -fork=$(FUZZ_WORKERS) -max_total_time=$(FUZZ_MERGE_SECONDS) -timeout=60 \
	      $$target-found $(CURDIR)/tests/fuzz/$$corpus > $$target-merge.log 2>&1; then :; \
	  else tail -n 60 $$target-merge.log; \
	    echo "fuzzer finding: see $(FUZZ_DIR)/$$target-merge.log and $(FUZZ_DIR)/crash-*"; exit 1; fi; \
	  before=$$(ls $(CURDIR)/tests/fuzz/$$corpus | wc -l); \
	  ./$$target -merge=1 -use_counters=0 $(CURDIR)/tests/fuzz/$$corpus $$target-found > $$target-merged.log 2>&1 || \
	    { tail -n 20 $$target-merged.log; exit 1; }; \
	  echo "$$target: $$before -> $$(ls $(CURDIR)/tests/fuzz/$$corpus | wc -l) files, $$(du -sh --apparent-size $(CURDIR)/tests/fuzz/$$corpus | cut -f1)"; \
	done

python-module: system-deps python-env
	$(PY) -m pip install -q --no-build-isolation ".[test]"

# The scanner's tests run the executable from build/ (the cpp target).
python-test: cpp python-module
	$(PY) -m pytest -q

# Prints the measurements only; the build's output goes to $(DEMO_LOG), whose
# end is shown when the build fails.
demo:
	@mkdir -p build
	@echo "Building the library, the scanner and the Python module (output in $(DEMO_LOG))"
	@if ! $(MAKE) --no-print-directory demo-build > $(DEMO_LOG) 2>&1; then \
	  echo "make demo: the build failed; the end of $(DEMO_LOG):" >&2; tail -n 40 $(DEMO_LOG) >&2; exit 1; \
	fi
	@if [ -n "$(WAV)" ]; then \
	  $(PY) examples/measure_loudness.py "$(WAV)" && \
	  echo "phonalis-scan $(WAV):" && $(SCANNER) --quiet "$(WAV)"; \
	else \
	  tmp=$$(mktemp -d) && trap 'rm -rf "$$tmp"' EXIT && \
	  $(PY) examples/measure_loudness.py --write-wav "$$tmp/reference-tone.wav" && \
	  echo "phonalis-scan on the same recording, written to a WAV file:" && \
	  cd "$$tmp" && "$(CURDIR)/$(SCANNER)" --quiet reference-tone.wav; \
	fi

# Each stage's whole output goes to build-logs/; the terminal gets a few
# lines a stage, and a failing stage's failures in full.
LOGS := build-logs
STAGE := tests/run_stage.sh
FAIL_MARK := error:|\*\*\*Failed|\*\*\*Exception|\*\*\*Timeout|The following tests FAILED|ERROR:|fuzzer finding|= FAILURES =|= ERRORS =|make(\[[0-9]+\])?: \*\*\*
CTEST_SUMMARY := tests passed|tests failed|Total Test time
test:
	@$(STAGE) "set-up (Debian packages, .venv)" $(LOGS)/setup.log 'apt-get install' '$(FAIL_MARK)' \
	  $(MAKE) --no-print-directory system-deps python-env
	@$(STAGE) "C++ tests" $(LOGS)/cpp-test.log '$(CTEST_SUMMARY)' '$(FAIL_MARK)' \
	  $(MAKE) --no-print-directory cpp-test
	@$(STAGE) "C++ tests under AddressSanitizer and UBSan" $(LOGS)/asan-test.log '$(CTEST_SUMMARY)' \
	  '$(FAIL_MARK)' $(MAKE) --no-print-directory asan-test
	@$(STAGE) "C++ tests under ThreadSanitizer" $(LOGS)/tsan-test.log '$(CTEST_SUMMARY)' '$(FAIL_MARK)' \
	  $(MAKE) --no-print-directory tsan-test
	@$(STAGE) "fuzzing" $(LOGS)/fuzz.log '^== |^Done' '$(FAIL_MARK)' $(MAKE) --no-print-directory fuzz
	@$(STAGE) "Python tests" $(LOGS)/python-test.log '^[0-9]+ (passed|failed)|^SKIPPED' '$(FAIL_MARK)' \
	  $(MAKE) --no-print-directory python-test

bench: cpp
	@for b in build/benchmarks/*_bench; do echo "== $$b"; $$b; done

clean:
	rm -rf build build-asan build-tsan build-fuzz build-python build-logs $(VENV)
