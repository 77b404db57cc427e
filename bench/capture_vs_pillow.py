#!/usr/bin/python3
"""The Pillow side of the capture pipeline comparison.

Reads DIR/frame.rgba (1920x1080) and DIR/resized.rgba (our 960x540 Lanczos-3 result)
written by `capture_pipeline_bench --dump=DIR`, times Pillow doing the same step
(resize to 960x540 with LANCZOS, PNG into memory, Base64), and compares the two
resampled images. Prints one JSON object.
"""
import base64
import io
import json
import statistics
import sys
import time

from PIL import Image


def main() -> int:
    folder, runs = sys.argv[1], int(sys.argv[2]) if len(sys.argv) > 2 else 15
    with open(f"{folder}/frame.rgba", "rb") as f:
        frame = Image.frombytes("RGBA", (1920, 1080), f.read())
    with open(f"{folder}/resized.rgba", "rb") as f:
        ours = f.read()

    times = []
    for _ in range(runs):
        start = time.perf_counter()
        small = frame.resize((960, 540), Image.LANCZOS)
        buffer = io.BytesIO()
        small.save(buffer, format="PNG")
        base64.b64encode(buffer.getvalue())
        times.append((time.perf_counter() - start) * 1000.0)

    theirs = frame.resize((960, 540), Image.LANCZOS).tobytes()
    if len(theirs) != len(ours):
        print(json.dumps({"error": "size mismatch"}))
        return 1
    diffs = [abs(a - b) for a, b in zip(ours, theirs)]
    with open(f"{folder}/resized.png", "rb") as f:
        png = Image.open(f)
        png.load()
        png_ok = png.mode == "RGBA" and png.size == (960, 540) and png.tobytes() == ours
    print(json.dumps({
        "pillow_median_ms": statistics.median(times),
        "mean_abs_diff": sum(diffs) / len(diffs),
        "max_abs_diff": max(diffs),
        "our_png_decodes_in_pillow": png_ok,
    }))
    return 0


if __name__ == "__main__":
    sys.exit(main())
