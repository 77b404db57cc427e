#!/bin/sh
# Our capture pipeline (Lanczos-3 fit to 960x540, PNG, Base64 of a 1920x1080
# desktop-like frame) against Pillow doing the same, both on one core in the same run.
# Builds nothing: pass the build folder (default ./build).
#   bench/capture_vs_pillow.sh [BUILD_DIR] [CPU]
set -eu
build=${1:-build}
cpu=${2:-0}
here=$(cd "$(dirname "$0")" && pwd)
bench="$build/bench/capture_pipeline_bench"
[ -x "$bench" ] || { echo "no $bench: build the capture_pipeline_bench target first" >&2; exit 2; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

"$bench" --dump="$work"
taskset -c "$cpu" "$bench" --benchmark_filter=BM_Pipeline --benchmark_repetitions=15 \
  --benchmark_report_aggregates_only=true --benchmark_format=json >"$work/ours.json" 2>/dev/null
taskset -c "$cpu" /usr/bin/python3 "$here/capture_vs_pillow.py" "$work" 15 >"$work/pillow.json"

/usr/bin/python3 - "$work" <<'PY'
import json, sys
folder = sys.argv[1]
ours = json.load(open(f"{folder}/ours.json"))
median = next(b for b in ours["benchmarks"] if b.get("aggregate_name") == "median")
ours_ms = median["real_time"] if median.get("time_unit") == "ms" else median["real_time"] / 1e6
pillow = json.load(open(f"{folder}/pillow.json"))
ratio = pillow["pillow_median_ms"] / ours_ms
print(f"ours   (resize+PNG+Base64) median: {ours_ms:7.2f} ms   goal < 10 ms")
print(f"Pillow (resize+PNG+Base64) median: {pillow['pillow_median_ms']:7.2f} ms")
print(f"speed-up: {ratio:.2f}x   goal >= 8x")
print(f"mean abs diff vs Pillow's Lanczos: {pillow['mean_abs_diff']:.4f} (max {pillow['max_abs_diff']})   goal <= 0.01")
print(f"our PNG decodes in Pillow to our pixels: {pillow['our_png_decodes_in_pillow']}")
ok = ours_ms < 10 and ratio >= 8 and pillow["mean_abs_diff"] <= 0.01 and pillow["our_png_decodes_in_pillow"]
print("PASS" if ok else "FAIL")
sys.exit(0 if ok else 1)
PY
