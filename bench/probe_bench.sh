#!/usr/bin/env bash
# Hardware-probe benchmark: probe_hardware round trips from page script in the real shell, the first call against
# later ones, beside a trivial command's round trip and a bare start of the tool every probe runs; then the same calls once more under strace to count what each
# call starts: nvidia-smi must run on every call, the adapter query (the drm class folder) only once per process.
# Fake nvidia-smi and ollama programs on PATH count their own starts. Run in a private network namespace, as the
# shell tests its fixed ports: unshare -n -- bash -c 'ip link set lo up && bench/probe_bench.sh'
# Usage: after scripts/build.sh; runs under xvfb-run when there is no display.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${TAVRIN_BUILD_DIR:-$root/build}
if [[ -z "${DISPLAY:-}" ]]; then exec xvfb-run -a -s "-screen 0 1920x1080x24 -noreset" "$0" "$@"; fi

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
export HOME="$scratch/home" XDG_DATA_HOME="$scratch/home/.local/share" XDG_CONFIG_HOME="$scratch/home/.config"
mkdir -p "$HOME" "$scratch/bin"
cat >"$scratch/bin/nvidia-smi" <<TOOL
#!/bin/sh
echo start >>"$scratch/nvidia-smi.starts"
exit 6
TOOL
cat >"$scratch/bin/ollama" <<TOOL
#!/bin/sh
echo start >>"$scratch/ollama.starts"
echo "ollama version is 0.0.0"
TOOL
chmod +x "$scratch/bin/nvidia-smi" "$scratch/bin/ollama"
export PATH="$scratch/bin:/usr/bin:/bin"

"$build/bench/probe_page_shell" 2>/dev/null | grep -E '^(probe_hardware|reference)'
count() { [[ -f $1 ]] && wc -l <"$1" || echo 0; }
echo "tool starts in that run for 21 probe_hardware calls: nvidia-smi $(count "$scratch/nvidia-smi.starts"), ollama $(count "$scratch/ollama.starts")"

# Reference: the fake tool started directly, which is what every probe pays at least.
for i in $(seq 21); do
  t0=$(date +%s%N); "$scratch/bin/nvidia-smi" --query-gpu=name,memory.total --format=csv,noheader,nounits || true
  echo $(( ($(date +%s%N) - t0) / 1000 ))
done | sort -n | awk '{ v[NR] = $1 } END { printf "reference nvidia-smi started from the shell script: median %.1f ms (21 starts)\n", v[11] / 1000 }'

rm -f "$scratch"/*.starts
rm -rf "$HOME" && mkdir -p "$HOME"
strace -f -qq -e trace=openat,execve -o "$scratch/trace" "$build/bench/probe_page_shell" >/dev/null 2>&1 || true
printf 'under strace, 21 calls: nvidia-smi execs %s, ollama execs %s, adapter queries (opens of the drm class folder) %s\n' \
  "$(grep -c 'execve(".*/nvidia-smi"' "$scratch/trace" || true)" \
  "$(grep -c 'execve(".*/ollama"' "$scratch/trace" || true)" \
  "$(grep -c 'openat(.*"/sys/class/drm"' "$scratch/trace" || true)"
