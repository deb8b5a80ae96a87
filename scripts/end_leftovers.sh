#!/usr/bin/env bash
# Ends, by pid, every process that still carries MARKER (NAME=VALUE, exactly) in its environment: what a test
# session started and left running. The keyring daemon detaches itself and outlives the bus it served; nothing
# started outside the session carries its folder.
#   end_leftovers.sh MARKER
set -uo pipefail
marker=$1
for environ in $(grep -lzxF -- "$marker" /proc/[0-9]*/environ 2>/dev/null); do
  pid=${environ#/proc/}
  kill -KILL "${pid%/environ}" 2>/dev/null || true
done
exit 0
