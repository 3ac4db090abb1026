#!/usr/bin/env bash
# The demo as a test: plays SESSION through the sample program into OUT, then
# checks the outputs. Exits non-zero when the program fails or a check does.
#   run_demo.sh SAMPLE_PROGRAM CHECK_PROGRAM SESSION OUT
set -uo pipefail
sample=$1 check=$2 session=$3 out=$4
rm -rf "$out"
mkdir -p "$out"
"$sample" --session "$session" --out "$out" > "$out/stdout.txt" 2> "$out/stderr.txt"
status=$?
tail -n 3 "$out/stdout.txt"
cat "$out/stderr.txt"
[ "$status" -eq 0 ] || echo "FAILED exit status: $status"
# The program's resources lie beside it.
"$check" --session "$session" --out "$out" --log "$out/stdout.txt" --errors "$out/stderr.txt" \
  --resources "$(dirname "$sample")/resources" ||
  status=1
exit "$status"
