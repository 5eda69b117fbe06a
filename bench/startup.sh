#!/usr/bin/env bash
# Whole-process start-up to the usage line: median wall time (hyperfine) and
# peak memory (GNU time's maximum resident set size).
#   bench/startup.sh [build-dir]
set -euo pipefail
build=${1:-$(dirname "$0")/../build}
bin=$(realpath "$build/ostrel")
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
export HOME=$home
hyperfine --warmup 20 --runs 300 -N --export-json "$home/h.json" "$bin" >/dev/null
median=$(python3 -c "import json,sys; r=json.load(open('$home/h.json'))['results'][0]; print(f\"{r['median']*1000:.2f} ms (mean {r['mean']*1000:.2f}, min {r['min']*1000:.2f})\")")
peak=$( { /usr/bin/time -f '%M' "$bin" >/dev/null; } 2>&1 | tail -1)
echo "start-up to usage line: median $median; peak RSS ${peak} KiB ($((peak / 1024)) MiB)"
