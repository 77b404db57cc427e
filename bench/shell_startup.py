#!/usr/bin/env python3
"""Start-up cost of the app's window against a bare GTK + WebKit window.

Runs each program several times in a private Xvfb and reports, side by side:
  - time from exec to the page's load-finished ("[startup]" line on stdout), and
  - memory after start: PSS of the main process and its WebKit helper processes
    (web and network processes), from /proc/PID/smaps_rollup.

usage: shell_startup.py <app> <bare_window> [runs]
Goal: the app within 15 % of the bare window's PSS and within 1.2x of its time, and
the app's page painted within 300 ms of the start of its navigation.
"""
import json
import os
import select
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

SETTLE_SECONDS = 2.0


def start_xvfb():
    for n in range(90, 141):
        if os.path.exists(f"/tmp/.X11-unix/X{n}") or os.path.exists(f"/tmp/.X{n}-lock"):
            continue
        proc = subprocess.Popen(["/usr/bin/Xvfb", f":{n}", "-nolisten", "tcp", "-screen", "0", "1280x1024x24"],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline and proc.poll() is None:
            try:
                owner = int(open(f"/tmp/.X{n}-lock").read().strip())
            except (OSError, ValueError):
                owner = 0
            if owner == proc.pid and os.path.exists(f"/tmp/.X11-unix/X{n}"):
                return proc, f":{n}"
            time.sleep(0.05)
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    sys.exit("no free display for Xvfb")


def descendants(pid):
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            stat = open(f"/proc/{entry}/stat").read()
        except OSError:
            continue
        ppid = int(stat[stat.rindex(")") + 2:].split()[1])
        children.setdefault(ppid, []).append(int(entry))
    found, todo = [], [pid]
    while todo:
        p = todo.pop()
        found.append(p)
        todo.extend(children.get(p, []))
    return found


def pss_kib(pid):
    try:
        for line in open(f"/proc/{pid}/smaps_rollup"):
            if line.startswith("Pss:"):
                return int(line.split()[1])
    except OSError:
        pass
    return 0


def process_name(pid):
    try:
        return open(f"/proc/{pid}/comm").read().strip()
    except OSError:
        return "?"


def run_once(program, display):
    home = tempfile.mkdtemp(prefix="qm-bench-")
    env = {
        "PATH": "/usr/local/bin:/usr/bin:/bin", "DISPLAY": display, "HOME": home,
        "XDG_DATA_HOME": f"{home}/data", "XDG_CONFIG_HOME": f"{home}/config",
        "XDG_CACHE_HOME": f"{home}/cache", "XDG_RUNTIME_DIR": home, "LANG": "C.UTF-8",
        "NO_AT_BRIDGE": "1", "QUILLMARK_STARTUP_PROBE": "1",
    }
    start_ns = time.monotonic_ns()
    proc = subprocess.Popen([program], env=env, cwd=home, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    loaded_ns = None
    buffer = b""
    deadline = time.monotonic() + 30
    while loaded_ns is None and time.monotonic() < deadline and proc.poll() is None:
        ready, _, _ = select.select([proc.stdout], [], [], 0.5)
        if not ready:
            continue
        chunk = os.read(proc.stdout.fileno(), 4096)
        if not chunk:
            break
        buffer += chunk
        for line in buffer.decode(errors="replace").splitlines():
            if line.startswith("[startup]") and "monotonic_ns=" in line:
                loaded_ns = int(line.split("monotonic_ns=")[1])
    if loaded_ns is None:
        proc.kill()
        proc.wait()
        shutil.rmtree(home, ignore_errors=True)
        sys.exit(f"{program}: no start-up line")
    # Settle, and meanwhile read the app's paint report (the bare window has none).
    painted = None
    settle_end = time.monotonic() + SETTLE_SECONDS
    while time.monotonic() < settle_end and proc.poll() is None:
        ready, _, _ = select.select([proc.stdout], [], [], max(0.0, settle_end - time.monotonic()))
        if not ready:
            continue
        chunk = os.read(proc.stdout.fileno(), 4096)
        if not chunk:
            break
        buffer += chunk
        for line in buffer.decode(errors="replace").splitlines():
            if line.startswith("[startup] painted "):
                painted = json.loads(line[len("[startup] painted "):])
    parts = {}
    for pid in descendants(proc.pid):
        name = process_name(pid)
        parts[name] = parts.get(name, 0) + pss_kib(pid)
    proc.send_signal(signal.SIGTERM)
    try:
        proc.wait(timeout=5)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()
    shutil.rmtree(home, ignore_errors=True)
    return (loaded_ns - start_ns) / 1e6, parts, painted


def measure(program, display, runs):
    times, totals, paints, last_parts = [], [], [], {}
    run_once(program, display)  # warm the file cache; not counted
    for _ in range(runs):
        ms, parts, painted = run_once(program, display)
        times.append(ms)
        totals.append(sum(parts.values()))
        if painted:
            paints.append(painted)
        last_parts = parts
    return statistics.median(times), statistics.median(totals), last_parts, paints


def main():
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    app, bare = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    runs = int(sys.argv[3]) if len(sys.argv) > 3 else 5
    xvfb, display = start_xvfb()
    try:
        app_ms, app_pss, app_parts, app_paints = measure(app, display, runs)
        bare_ms, bare_pss, bare_parts, _ = measure(bare, display, runs)
    finally:
        xvfb.terminate()
        xvfb.wait()
    print(f"{'':24}{'app':>12}{'bare window':>14}{'ratio':>8}")
    print(f"{'time to page loaded ms':24}{app_ms:12.1f}{bare_ms:14.1f}{app_ms / bare_ms:8.2f}")
    print(f"{'PSS total KiB':24}{app_pss:12d}{bare_pss:14d}{app_pss / bare_pss:8.2f}")
    for name in sorted(set(app_parts) | set(bare_parts)):
        print(f"{'  ' + name:24}{app_parts.get(name, 0):12d}{bare_parts.get(name, 0):14d}")
    ok_paint = None
    for key, label in (("first_contentful_paint_ms", "first contentful paint"),
                       ("frame_after_load_ms", "first frame after load"),
                       ("load_event_ms", "load event")):
        values = [p[key] for p in app_paints if p.get(key) is not None]
        if values:
            median = statistics.median(values)
            print(f"app page {label}: {median:.1f} ms after navigation start (median of {len(values)})")
            if key == "first_contentful_paint_ms" or (ok_paint is None and key == "frame_after_load_ms"):
                ok_paint = median <= 300
    if ok_paint is not None:
        print(f"goal page painted within 300 ms: {'met' if ok_paint else 'missed'}")
    ok_time = app_ms <= 1.2 * bare_ms
    ok_pss = app_pss <= 1.15 * bare_pss
    print(f"goal time <= 1.2x: {'met' if ok_time else 'missed'}; goal PSS within 15 %: {'met' if ok_pss else 'missed'}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
