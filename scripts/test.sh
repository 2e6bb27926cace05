#!/usr/bin/env bash
# `make test`: the build's phases (setup, the page, the C++ sanitizer build),
# then every test suite in scripts/tests.d, stage by stage (below). Ends
# with one line over all suites, "N passed, N failed", after a table of
# each phase's wall and CPU seconds, so that a change that slows CI shows
# itself.
# Each suite prints its own output and, as its last line, "RESULT <passed> <failed>".
set -uo pipefail

here=$(cd "$(dirname "$0")" && pwd)
export HOLVANE_ROOT=$(cd "$here/.." && pwd)
export JOBS=${JOBS:-$(nproc)}
export ASAN_DIR=${ASAN_DIR:-build/asan}
make=${MAKE:-make}
cd "$HOLVANE_ROOT" || exit 1
run_t0=$(date +%s.%N)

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
  # The total's wall time is the run's own: phases side by side overlap.
  printf "%s\n" "${phase_rows[@]}" | awk -v w="$(awk -v t0="$run_t0" -v t1="$(date +%s.%N)" 'BEGIN { print t1 - t0 }')" \
    '{ print; c += $(NF-2); u += $(NF-1); s += $NF }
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
# Adds a suite's RESULT line from its log to the counts; a suite that ended
# without one counts as one failure.
count_result() {
  local name=$1 log=$2 result p f
  result=$(grep -E '^RESULT [0-9]+ [0-9]+$' "$log" | tail -n 1)
  if [ -z "$result" ]; then
    echo "$name: the suite ended without a result"
    failed=$((failed + 1))
    return
  fi
  read -r _ p f <<<"$result"
  passed=$((passed + p))
  failed=$((failed + f))
}

run_in_turn() {
  local suite=$1 name log
  name=$(basename "$suite" .sh)
  echo "== $name"
  log=$(mktemp)
  phase_start
  bash "$suite" 2>&1 | tee "$log"
  phase_end "$name"
  count_result "$name" "$log"
  rm -f "$log"
}

# The suites of one stage at once, each into a log of its own that is
# printed whole once all have ended; each suite's phase row has its own
# wall time and the CPU time of its own processes.
run_side_by_side() {
  local dir suite name pids=()
  dir=$(mktemp -d)
  for suite in "$@"; do
    name=$(basename "$suite" .sh)
    (
      t0=$(date +%s.%N)
      bash "$suite" >"$dir/$name.log" 2>&1
      t1=$(date +%s.%N)
      echo "$t0 $t1" >"$dir/$name.wall"
      times >"$dir/$name.times"
    ) &
    pids+=($!)
  done
  wait "${pids[@]}"
  for suite in "$@"; do
    name=$(basename "$suite" .sh)
    echo "== $name (side by side with the rest of its stage)"
    cat "$dir/$name.log"
    read -r t0 t1 <"$dir/$name.wall"
    phase_rows+=("$(tail -n 1 "$dir/$name.times" | awk -v n="$name" -v t0="$t0" -v t1="$t1" \
      'function sec(t, p) { split(t, p, "m"); sub("s", "", p[2]); return p[1] * 60 + p[2] }
       { printf "%-16s %8.1f %8.1f %8.1f %8.1f", n, t1 - t0, sec($1) + sec($2), sec($1), sec($2) }')")
    count_result "$name" "$dir/$name.log"
  done
  rm -rf "$dir"
}

# Suites run stage by stage in order of their numbers; the suites of one
# stage share its number (30-page.sh and 30-desktop.sh, which mostly wait
# on their browsers). With kSideBySideCores cores or more a stage's suites
# run side by side; on fewer they run in turn, so that none of them meets
# its time limits on a machine the other keeps busy.
kSideBySideCores=4
stages=$(for suite in "$here"/tests.d/*.sh; do basename "$suite" | cut -d- -f1; done | sort -u)
for stage in $stages; do
  suites=("$here"/tests.d/"$stage"-*.sh)
  if [ "${#suites[@]}" -gt 1 ] && [ "$JOBS" -ge "$kSideBySideCores" ]; then
    run_side_by_side "${suites[@]}"
  else
    for suite in "${suites[@]}"; do run_in_turn "$suite"; done
  fi
done

print_phases
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
