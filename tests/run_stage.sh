#!/usr/bin/env bash
# Runs one stage of `make test` with its whole output in a log file and prints
# a short account of it: the stage's summary lines when it passes, its
# failures in full when it does not.
#
#   tests/run_stage.sh NAME LOG SUMMARY_REGEX FAILURE_REGEX COMMAND...
#
# SUMMARY_REGEX picks the lines that tell what ran (counts, times);
# FAILURE_REGEX, matched in the log of a failed stage, marks where the part
# worth reading starts (everything from its first match on is printed, at most
# 400 lines; without a match, the last 120 lines).
set -uo pipefail
name=$1 log=$2 summary=$3 failure=$4
shift 4
mkdir -p "$(dirname "$log")"
start=$SECONDS
"$@" >"$log" 2>&1 </dev/null
status=$?
elapsed=$((SECONDS - start))
if [ "$status" -eq 0 ]; then
  echo "== $name: passed in ${elapsed} s (log: $log)"
  grep -E -- "$summary" "$log" | sed 's/^/   /' | tail -n 12
  exit 0
fi
echo "== $name: FAILED (exit status $status, after ${elapsed} s; whole log: $log)"
first=$(grep -n -E -m1 -- "$failure" "$log" | cut -d: -f1)
if [ -n "$first" ]; then
  tail -n "+$first" "$log" | head -n 400
else
  tail -n 120 "$log"
fi
exit "$status"
