#!/usr/bin/env bash
# The fuzz targets: a clang build of its own (build/fuzz, with AddressSanitizer
# and UndefinedBehaviorSanitizer, in unity units like the tests' build),
# every target named *_fuzzer run over its committed corpus
# (daemon/pkg/*/fuzz/corpus/<target>/) for a bounded number
# of inputs (FUZZ_RUNS) and no longer than FUZZ_SECONDS. The targets build
# together and run JOBS at a time (each is one process on one core). One
# result per fuzzer.
set -uo pipefail
root=${HOLVANE_ROOT:-$(cd "$(dirname "$0")/../.." && pwd)}
dir="$root/build/fuzz"
runs=${FUZZ_RUNS:-20000}
# The most a target runs: its inputs cost what the fuzzer makes of them.
# The offload target's 20,000 took 6 s in one run and 1,034 s in another,
# whose fuzzer had found super-packets cut into a segment a byte (a few
# thousand segments each, 50 ms an input in this unoptimised build).
seconds=${FUZZ_SECONDS:-60}
jobs=${JOBS:-4}

if ! command -v clang++ >/dev/null; then echo "fuzz: clang++ is missing"; echo "RESULT 0 1"; exit 0; fi
if ! cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DCMAKE_C_FLAGS=-fsanitize=fuzzer-no-link -DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link \
    -DHOLVANE_FUZZ=ON -DHOLVANE_SANITIZE=ON -DHOLVANE_TESTS=OFF -DCMAKE_UNITY_BUILD=ON >"$dir.configure.log" 2>&1; then
  tail -20 "$dir.configure.log"
  echo "RESULT 0 1"
  exit 0
fi
fuzzers=$(ninja -C "$dir" -t targets all 2>/dev/null | sed -nE 's/^([A-Za-z0-9_]+_fuzzer): phony$/\1/p' | grep -v '^cmake_' | sort -u)
if [ -z "$fuzzers" ]; then echo "fuzz: no fuzz targets"; echo "RESULT 0 0"; exit 0; fi

# All targets in one build, so that their objects compile side by side; a
# target that fails is built again alone for its own log.
# shellcheck disable=SC2086
ninja -C "$dir" -j "$jobs" -k 0 $fuzzers >"$dir/build.log" 2>&1

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
results=$(mktemp -d)
trap 'rm -rf "$results"' EXIT

# Runs one built target over its corpus; its verdict and what to show go
# to $results/<target>.ok or .failed.
fuzz_one() {
  local f=$1 out="$results/$1" bin corpus scratch
  bin=$(find "$dir" -type f -name "$f" -perm -u+x | head -n 1)
  corpus=$(find "$root/daemon" "$root/testsupport" -type d -path "*/fuzz/corpus/$f" 2>/dev/null | head -n 1)
  scratch=$(mktemp -d)
  # New inputs go to the scratch folder first; the committed corpus is only read.
  if "$bin" -runs="$runs" -max_total_time="$seconds" -max_len=4096 -timeout=30 -artifact_prefix="$dir/$f-" \
      "$scratch" ${corpus:+"$corpus"} >"$dir/$f.log" 2>&1; then
    echo "fuzz: $f ok ($(grep -Eo 'Done [0-9]+ runs in [0-9]+ second' "$dir/$f.log" | tail -n 1)s)" >"$out.ok"
  else
    { tail -40 "$dir/$f.log"; echo "fuzz: $f FAILED (artifacts in $dir)"; } >"$out.failed"
  fi
  rm -rf "$scratch"
}

built=""
for f in $fuzzers; do
  if ninja -C "$dir" -j "$jobs" "$f" >"$dir/$f.build.log" 2>&1; then
    built="$built $f"
  else
    { tail -30 "$dir/$f.build.log"; echo "fuzz: $f does not build"; } >"$results/$f.failed"
  fi
done

running=0
for f in $built; do
  if [ "$running" -ge "$jobs" ]; then
    wait -n
    running=$((running - 1))
  fi
  fuzz_one "$f" &
  running=$((running + 1))
done
wait

passed=0 failed=0
for f in $fuzzers; do
  if [ -f "$results/$f.ok" ]; then
    cat "$results/$f.ok"
    passed=$((passed + 1))
  else
    cat "$results/$f.failed" 2>/dev/null || echo "fuzz: $f ended without a verdict"
    failed=$((failed + 1))
  fi
done
echo "RESULT $passed $failed"
