#!/usr/bin/env bash
# The fuzz targets: a clang build of its own (build/fuzz, with AddressSanitizer
# and UndefinedBehaviorSanitizer), every target named *_fuzzer run over its
# committed corpus (daemon/pkg/*/fuzz/corpus/<target>/) for a bounded number
# of inputs. One result per fuzzer.
set -uo pipefail
root=${HOLVANE_ROOT:-$(cd "$(dirname "$0")/../.." && pwd)}
dir="$root/build/fuzz"
runs=${FUZZ_RUNS:-20000}
jobs=${JOBS:-4}

if ! command -v clang++ >/dev/null; then echo "fuzz: clang++ is missing"; echo "RESULT 0 1"; exit 0; fi
if ! cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DCMAKE_C_FLAGS=-fsanitize=fuzzer-no-link -DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link \
    -DHOLVANE_FUZZ=ON -DHOLVANE_SANITIZE=ON -DHOLVANE_TESTS=OFF >"$dir.configure.log" 2>&1; then
  tail -20 "$dir.configure.log"
  echo "RESULT 0 1"
  exit 0
fi
fuzzers=$(ninja -C "$dir" -t targets all 2>/dev/null | sed -nE 's/^([A-Za-z0-9_]+_fuzzer): phony$/\1/p' | grep -v '^cmake_' | sort -u)
if [ -z "$fuzzers" ]; then echo "fuzz: no fuzz targets"; echo "RESULT 0 0"; exit 0; fi

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
passed=0 failed=0
for f in $fuzzers; do
  if ! ninja -C "$dir" -j "$jobs" "$f" >"$dir/$f.build.log" 2>&1; then
    tail -30 "$dir/$f.build.log"
    echo "fuzz: $f does not build"
    failed=$((failed + 1))
    continue
  fi
  bin=$(find "$dir" -type f -name "$f" -perm -u+x | head -n 1)
  corpus=$(find "$root/daemon" "$root/testsupport" -type d -path "*/fuzz/corpus/$f" 2>/dev/null | head -n 1)
  scratch=$(mktemp -d)
  # New inputs go to the scratch folder first; the committed corpus is only read.
  if "$bin" -runs="$runs" -max_len=4096 -timeout=30 -artifact_prefix="$dir/$f-" "$scratch" ${corpus:+"$corpus"} \
      >"$dir/$f.log" 2>&1; then
    echo "fuzz: $f ok ($(grep -Eo 'Done [0-9]+ runs' "$dir/$f.log" | tail -n 1))"
    passed=$((passed + 1))
  else
    tail -40 "$dir/$f.log"
    echo "fuzz: $f FAILED (artifacts in $dir)"
    failed=$((failed + 1))
  fi
  rm -rf "$scratch"
done
echo "RESULT $passed $failed"
