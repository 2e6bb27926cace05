#!/usr/bin/env bash
# The C++ sources follow the root .clang-format: one result, failed when any
# tracked file would change (`clang-format -i <file>` mends it).
set -uo pipefail
root=${HOLVANE_ROOT:-$(cd "$(dirname "$0")/../.." && pwd)}
cd "$root" || { echo "RESULT 0 1"; exit 0; }
mapfile -t files < <(git ls-files '*.cc' '*.h')
report=$(mktemp)
trap 'rm -f "$report"' EXIT
if clang-format --dry-run -Werror "${files[@]}" 2>"$report"; then
  echo "format: ${#files[@]} files follow .clang-format"
  echo "RESULT 1 0"
else
  grep -E '^[^ ].*: (error|warning):' "$report" | cut -d: -f1 | sort -u | sed 's/^/format: not formatted: /'
  echo "RESULT 0 1"
fi
