#!/usr/bin/env bash
# `make test`: the build's phases (setup, the page, the C++ sanitizer build),
# then every test suite in scripts/tests.d in order. Ends with one line over
# all suites, "N passed, N failed", after a table of each phase's wall and
# CPU seconds, so that a change that slows CI shows itself.
# Each suite prints its own output and, as its last line, "RESULT <passed> <failed>".
set -uo pipefail

here=$(cd "$(dirname "$0")" && pwd)
export HOLVANE_ROOT=$(cd "$here/.." && pwd)
export JOBS=${JOBS:-$(nproc)}
export ASAN_DIR=${ASAN_DIR:-build/asan}
make=${MAKE:-make}
cd "$HOLVANE_ROOT" || exit 1

# Phase times: wall seconds from the clock, CPU seconds from the shell's
# `times` (user and system time of every finished child, grandchildren
# included once their parents waited for them).
phase_rows=()
phase_times=$(mktemp)
trap 'rm -f "$phase_times"' EXIT
# Sets cpu_user and cpu_system; `times` runs in this shell, since a
# subshell's children are not this shell's.
cpu_of_children() {
  times >"$phase_times"
  # "1m2.345s 0m0.500s" -> "62.345 0.500"
  read -r cpu_user cpu_system < <(tail -n 1 "$phase_times" |
    awk 'function sec(t, p) { split(t, p, "m"); sub("s", "", p[2]); return p[1] * 60 + p[2] } { print sec($1), sec($2) }')
}
phase_start() {
  phase_t0=$(date +%s.%N)
  cpu_of_children
  phase_u0=$cpu_user phase_s0=$cpu_system
}
phase_end() {
  local t1
  t1=$(date +%s.%N)
  cpu_of_children
  phase_rows+=("$(awk -v n="$1" -v t0="$phase_t0" -v t1="$t1" -v u0="$phase_u0" -v u1="$cpu_user" -v s0="$phase_s0" \
    -v s1="$cpu_system" 'BEGIN { printf "%-16s %8.1f %8.1f %8.1f %8.1f", n, t1 - t0, u1 - u0 + s1 - s0, u1 - u0, s1 - s0 }')")
}
print_phases() {
  echo "== phase times (seconds; CPU = user + system)"
  printf "%-16s %8s %8s %8s %8s\n" phase wall CPU user system
  printf "%s\n" "${phase_rows[@]}" | awk '{ print; w += $(NF-3); c += $(NF-2); u += $(NF-1); s += $NF }
    END { printf "%-16s %8.1f %8.1f %8.1f %8.1f\n", "total", w, c, u, s }'
  echo "on $(nproc) cores, $JOBS jobs; load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
}

# The build: a failing step ends the run.
for step in "setup:setup" "page build:page" "C++ build:cpp"; do
  name=${step%%:*}
  echo "== $name"
  phase_start
  "$make" --no-print-directory "${step#*:}" JOBS="$JOBS" ASAN_DIR="$ASAN_DIR"
  status=$?
  phase_end "$name"
  if [ "$status" -ne 0 ]; then
    print_phases
    echo "$name failed"
    exit 1
  fi
done
# The page suite tests this build of dist instead of building it again.
export HOLVANE_PAGE_BUILT=1

passed=0
failed=0
for suite in "$here"/tests.d/*.sh; do
  name=$(basename "$suite" .sh)
  echo "== $name"
  log=$(mktemp)
  phase_start
  bash "$suite" 2>&1 | tee "$log"
  phase_end "$name"
  result=$(grep -E '^RESULT [0-9]+ [0-9]+$' "$log" | tail -n 1)
  rm -f "$log"
  if [ -z "$result" ]; then
    echo "$name: the suite ended without a result"
    failed=$((failed + 1))
    continue
  fi
  read -r _ p f <<<"$result"
  passed=$((passed + p))
  failed=$((failed + f))
done

print_phases
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
