#!/usr/bin/env python3
"""Start-up cost of the app's window against a bare GTK + WebKit window.

Runs the two programs in turn, several times each, in a private Xvfb and reports,
side by side:
  - time from exec until the page's content is on the screen: read from the screen's
    pixels by screen_watch (the first grab whose window matches what the window
    finally shows), not from a paint event inside the page;
  - time from exec to the page's load-finished ("[startup]" line on stdout);
  - memory after start: PSS of the main process and its WebKit helper processes
    (web and network processes), from /proc/PID/smaps_rollup.

usage: shell_startup.py <app> <bare_window> <screen_watch> [runs]
Goals: the app's content on screen within 300 ms of its load event and within 1.2x
of the bare window's time from start; its PSS within 15 % of the bare window's.
QM_BENCH_SCREEN_DUMP=<folder> keeps every distinct screen of each run as PPM files.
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

# Long enough for the last frame to be what the user keeps seeing, on a loaded machine too.
SETTLE_SECONDS = float(os.environ.get("QM_BENCH_SETTLE_SECONDS", "3"))


def start_xvfb():
    for n in range(90, 141):
        if os.path.exists(f"/tmp/.X11-unix/X{n}") or os.path.exists(f"/tmp/.X{n}-lock"):
            continue
        # Room for the 370x700 window and little more: each screen grab stays cheap.
        proc = subprocess.Popen(["/usr/bin/Xvfb", f":{n}", "-nolisten", "tcp", "-screen", "0", "640x800x24"],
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


def cpu_seconds(pid):
    try:
        stat = open(f"/proc/{pid}/stat").read()
        fields = stat[stat.rindex(")") + 2:].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
    except (OSError, ValueError, IndexError):
        return 0.0


def process_name(pid):
    try:
        return open(f"/proc/{pid}/comm").read().strip()
    except OSError:
        return "?"


def run_once(program, display, watcher, run_name):
    home = tempfile.mkdtemp(prefix="qm-bench-")
    env = {
        "PATH": "/usr/local/bin:/usr/bin:/bin", "DISPLAY": display, "HOME": home,
        "XDG_DATA_HOME": f"{home}/data", "XDG_CONFIG_HOME": f"{home}/config",
        "XDG_CACHE_HOME": f"{home}/cache", "XDG_RUNTIME_DIR": home, "LANG": "C.UTF-8",
        "NO_AT_BRIDGE": "1", "QUILLMARK_STARTUP_PROBE": "1",
    }
    watch_env = {"DISPLAY": display}
    dump = os.environ.get("QM_BENCH_SCREEN_DUMP")
    if dump:
        watch_env["SCREEN_WATCH_DUMP"] = os.path.join(dump, run_name)
        os.makedirs(watch_env["SCREEN_WATCH_DUMP"], exist_ok=True)
    watch = subprocess.Popen([watcher], env=watch_env, stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    time.sleep(0.2)  # its first grab is the empty screen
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
        watch.kill()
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
    parts, cpu = {}, {}
    for pid in descendants(proc.pid):
        name = process_name(pid)
        parts[name] = parts.get(name, 0) + pss_kib(pid)
        cpu[name] = cpu.get(name, 0.0) + cpu_seconds(pid)
    watched = json.loads(watch.communicate(timeout=60)[0].decode() or "{}")
    proc.send_signal(signal.SIGTERM)
    try:
        proc.wait(timeout=5)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()
    shutil.rmtree(home, ignore_errors=True)
    content = watched.get("content_ns")
    return {
        "loaded_ms": (loaded_ns - start_ns) / 1e6,
        "content_ms": (content - start_ns) / 1e6 if content and content > 0 else None,
        "grab_ms": watched.get("grab_ms"),
        "parts": parts,
        "cpu": cpu,
        "painted": painted,
    }


def main():
    if len(sys.argv) < 4:
        sys.exit(__doc__)
    app, bare, watcher = (os.path.abspath(a) for a in sys.argv[1:4])
    runs = int(sys.argv[4]) if len(sys.argv) > 4 else 5
    results = {"app": [], "bare": []}
    xvfb, display = start_xvfb()
    try:
        run_once(app, display, watcher, "warm-app")  # warm the file cache; not counted
        run_once(bare, display, watcher, "warm-bare")
        # Interleaved, so both see the same load on the machine.
        for i in range(runs):
            results["app"].append(run_once(app, display, watcher, f"app-{i}"))
            results["bare"].append(run_once(bare, display, watcher, f"bare-{i}"))
    finally:
        xvfb.terminate()
        xvfb.wait()

    def median(name, key):
        values = [r[key] for r in results[name] if r[key] is not None]
        return statistics.median(values) if values else None

    def median_total(name):
        return statistics.median(sum(r["parts"].values()) for r in results[name])

    app_content, bare_content = median("app", "content_ms"), median("bare", "content_ms")
    app_loaded, bare_loaded = median("app", "loaded_ms"), median("bare", "loaded_ms")
    after_load = [r["content_ms"] - r["loaded_ms"] for r in results["app"] if r["content_ms"] is not None]
    app_pss, bare_pss = median_total("app"), median_total("bare")
    app_parts, bare_parts = results["app"][-1]["parts"], results["bare"][-1]["parts"]

    print(f"medians of {runs} interleaved runs; one screen grab takes {median('app', 'grab_ms'):.1f} ms")
    print(f"{'':34}{'app':>10}{'bare window':>14}{'ratio':>8}")
    if app_content and bare_content:
        print(f"{'content on screen, ms from start':34}{app_content:10.1f}{bare_content:14.1f}"
              f"{app_content / bare_content:8.2f}")
    print(f"{'page loaded, ms from start':34}{app_loaded:10.1f}{bare_loaded:14.1f}{app_loaded / bare_loaded:8.2f}")
    print(f"{'PSS total KiB':34}{app_pss:10.0f}{bare_pss:14.0f}{app_pss / bare_pss:8.2f}")
    for name in sorted(set(app_parts) | set(bare_parts)):
        print(f"{'  ' + name:34}{app_parts.get(name, 0):10d}{bare_parts.get(name, 0):14d}")

    def median_cpu(name, process):
        return statistics.median(r["cpu"].get(process, 0.0) for r in results[name])

    print("CPU seconds until the end of the settle time:")
    for name in sorted(set(app_parts) | set(bare_parts)):
        print(f"{'  ' + name:34}{median_cpu('app', name):10.2f}{median_cpu('bare', name):14.2f}")
    print("app content on screen after its load event, ms: " + ", ".join(f"{v:.0f}" for v in after_load))
    paints = [r["painted"] for r in results["app"] if r["painted"]]
    for key, label in (("first_contentful_paint_ms", "first contentful paint (page's own report)"),
                       ("frame_after_load_ms", "first frame after load (page's own report)")):
        values = [p[key] for p in paints if p.get(key) is not None]
        if values:
            print(f"app {label}: {statistics.median(values):.1f} ms after navigation start")

    ok_after_load = bool(after_load) and statistics.median(after_load) <= 300
    ok_time = app_content is not None and bare_content is not None and app_content <= 1.2 * bare_content
    ok_pss = app_pss <= 1.15 * bare_pss
    print(f"goal content on screen within 300 ms of load: {'met' if ok_after_load else 'missed'}"
          f" (median {statistics.median(after_load) if after_load else float('nan'):.0f} ms)")
    print(f"goal content on screen within 1.2x the bare window: {'met' if ok_time else 'missed'}")
    print(f"goal PSS within 15 %: {'met' if ok_pss else 'missed'}")
    return 0 if ok_after_load and ok_time and ok_pss else 1


if __name__ == "__main__":
    sys.exit(main())
