#!/usr/bin/env python3
"""The start of the real quillon executable in its own window (GTK +
WebKitGTK) with a journal of 0, 1,000 and 10,000 entries (uncertain outcomes
of as many protocols, which every bound keeps), written up front as the
profile's journal.json. Each case is launched beside the empty journal in
the same run, alternating, and given as a ratio to it.

The executable runs unchanged; quillon_window_probe (a small library
preloaded into it) adds the probe script quillon_window_probe.js to its
page, which reports the page's marks. Meanwhile the bench clicks the about
button with xdotool every 50 ms. Figures, medians in ms from the process's
start (`spawn`):
  usable    the window shows the agent's status, a click on a button works
            (the about dialog opens) and the first state poll after the
            start was answered: the latest of the three
  status    the frame after the connection area left «Запуск агента»
  click     the first click after the status that opened the about dialog
  poll      the first poll after the start answered in the page
  rows      the first painted frame with journal rows
  all       the first painted frame after the page took in every entry
            (counted and searchable, rows shown); a page that draws every
            row first gets there with its last row
and the pieces of the start's state: the journal's size (MB), posted ->
answered (the service and the hand-over), reading the JSON, and the rest of
the task that handled it (drawing), and the page process's peak memory.

Run by hand after building (bench targets and the pages):
  xvfb-run -a -s '-screen 0 1280x860x24' python3 bench/quillon_window_bench.py build/bin [rounds=3] [sizes=1000,10000] [executable]
where `executable` (build/bin/veltrin-quillon by default) may be another
build of the program, to compare two versions with the same probe.
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "app"))
from quillon_window import end, own_folders, processes_below, read_log  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
LIMIT = 900  # seconds a launch may take


def entries(n):
    out = []
    for i in range(n - 1, -1, -1):
        out.append({
            "id": "OP%d:%d" % (i // 1000, 100000 + i),
            "command": "sendProt",
            "server": "https://lab.example.ru",
            "lab": "Испытательный центр",
            "text": "Не удалось сверить черновик ФГИС %d. Повторное создание заблокировано" % (900000 + i),
            "level": "warning",
            "progress": None,
            "updatedAt": "2024-05-06T14:03:09+03:00",
            "batchId": "OP%d" % (i // 1000),
            "protocolId": 100000 + i,
            "protocolNumber": "%d/24" % i,
            "externalId": 900000 + i,
            "uncertain": True,
            "fgisRequested": True,
            "technical": {"method": "POST", "path": "/api/v1/rpi/common/protocols", "status": 504},
        })
    return out


def peak_mb(pid):
    """The peak resident memory of the page's process below `pid`, in MB."""
    best = 0
    for child, name, _ in processes_below(pid):
        if not name.startswith("WebKitWebProces"):
            continue
        try:
            with open("/proc/%d/status" % child) as f:
                for line in f:
                    if line.startswith("VmHWM:"):
                        best = max(best, int(line.split()[1]) / 1024)
        except OSError:
            pass
    return best


class Clicker(threading.Thread):
    """Clicks at the about button's middle every 50 ms until stopped."""

    def __init__(self, box):
        super().__init__(daemon=True)
        self.x = int(box["x"] + box["w"] / 2)
        self.y = int(box["y"] + box["h"] / 2)
        self.stop = threading.Event()

    def run(self):
        window = ""
        while not self.stop.is_set() and not window:
            found = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^Veltrin Quillon"],
                                   capture_output=True, text=True).stdout.split()
            window = found[0] if found else ""
            if not window:
                time.sleep(0.05)
        while not self.stop.is_set():
            subprocess.run(["xdotool", "mousemove", "--window", window, str(self.x), str(self.y), "click", "1"],
                           capture_output=True)
            self.stop.wait(0.05)


def launch(executable, probe_lib, n):
    work = tempfile.mkdtemp(prefix="veltrin-quillon-window-bench-")
    try:
        profile = os.path.join(work, "profile")
        quillon_folder = os.path.join(profile, "VeltrinQuillon")
        os.makedirs(quillon_folder, mode=0o700)
        journal_bytes = 0
        if n:
            stored = (json.dumps(entries(n), ensure_ascii=False, separators=(",", ":")) + "\n").encode()
            journal_bytes = len(stored)
            with open(os.path.join(quillon_folder, "journal.json"), "wb") as f:
                f.write(stored)
        with open(os.path.join(HERE, "quillon_window_probe.js"), encoding="utf-8") as f:
            probe = f.read().replace("%ENTRIES%", str(n))
        probe_path = os.path.join(work, "probe.js")
        with open(probe_path, "w", encoding="utf-8") as f:
            f.write(probe)
        env = own_folders(work)
        r, w = os.pipe()
        env.update(
            GDK_BACKEND="x11",
            DBUS_SESSION_BUS_ADDRESS="unix:path=/nonexistent/veltrin-bench-bus",
            NO_AT_BRIDGE="1",
            GTK_A11Y="none",
            VELTRIN_QUILLON_PROFILE=profile,
            VELTRIN_QUILLON_LOCAL_ADDRESS="127.0.0.1:0",
            LD_PRELOAD=probe_lib,
            VELTRIN_BENCH_PROBE=probe_path,
            VELTRIN_BENCH_FD=str(w),
        )
        err = open(os.path.join(work, "quillon.err"), "w")
        spawn = time.time() * 1000
        quillon = subprocess.Popen([executable], env=env, stderr=err,
                                   pass_fds=[w])
        os.close(w)
        reader = os.fdopen(r, encoding="utf-8")
        clicker = None
        done = None
        timer = threading.Timer(LIMIT, quillon.kill)
        timer.start()
        try:
            for line in reader:
                report = json.loads(line)
                if report.get("kind") == "layout" and clicker is None:
                    clicker = Clicker(report["about"])
                    clicker.start()
                elif report.get("kind") == "done":
                    done = report
                    break
            memory = peak_mb(quillon.pid)
        finally:
            timer.cancel()
            if clicker:
                clicker.stop.set()
                clicker.join()
            end(quillon, 20)
            reader.close()
            err.close()
        if done is None:
            sys.exit("a launch of %d entries gave no figures:\n%s" % (n, read_log(os.path.join(work, "quillon.err"))))
        if os.environ.get("VELTRIN_BENCH_RAW"):
            print(json.dumps(done, default=str)[:3000], file=sys.stderr)
        return figures(done, spawn, memory, journal_bytes)
    finally:
        shutil.rmtree(work, ignore_errors=True)


def figures(m, spawn, memory, journal_bytes):
    status = m["statusPainted"]
    click = min(c["at"] for c in m["clicks"] if c["opened"] and c["at"] >= m["status"])
    poll = m["polls"][1]["answered"]
    first = m["polls"][0]
    parses = [p for p in m["parses"] if p["start"] >= first["answered"]]
    parse_end = parses[0]["end"] if parses else first["answered"]
    return {
        "usable": max(status, click, poll) - spawn,
        "status": status - spawn,
        "click": click - spawn,
        "poll": poll - spawn,
        "rows": (m.get("firstRows") or m["allRows"]) - spawn,
        "all": m["allRows"] - spawn,
        "MB": journal_bytes / 1e6,
        "answer": first["answered"] - first["posted"],
        "parse": (parses[0]["end"] - parses[0]["start"]) if parses else 0,
        "draw": m.get("firstTask", parse_end) - parse_end,
        "peakMB": memory,
    }


def median(values):
    values = sorted(values)
    return values[len(values) // 2] if values else 0


def main():
    bin_dir = sys.argv[1] if len(sys.argv) > 1 else "build/bin"
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 3
    sizes = [int(s) for s in (sys.argv[3] if len(sys.argv) > 3 else "1000,10000").split(",")]
    executable = os.path.abspath(sys.argv[4] if len(sys.argv) > 4 else os.path.join(bin_dir, "veltrin-quillon"))
    probe_lib = os.path.abspath(os.path.join(bin_dir, "libquillon_window_probe.so"))
    if not os.path.exists(probe_lib):
        sys.exit("not built: %s" % probe_lib)
    got = {}
    for _ in range(rounds):
        for n in sizes:
            # Each case beside the empty journal of the same moment.
            for size in (0, n):
                f = launch(executable, probe_lib, size)
                got.setdefault(size, []).append(f)
                print("  %5d entries: %s" % (size, " ".join("%s %.0f" % (k, v) for k, v in f.items())),
                      file=sys.stderr, flush=True)
    keys = ["usable", "status", "click", "poll", "rows", "all", "MB", "answer", "parse", "draw", "peakMB"]
    print("quillon window start (WebKitGTK), medians of %d launches, ms from the process's start" % rounds)
    print("%8s " % "entries" + " ".join("%8s" % k for k in keys) + "   usable×  all×")
    med = {size: {k: median([f[k] for f in runs]) for k in keys} for size, runs in got.items()}
    for size in sorted(med):
        row = med[size]
        cells = " ".join(("%8.1f" if k == "MB" else "%8.0f") % row[k] for k in keys)
        base = med[0]
        print("%8d %s   %6.2f %5.2f" % (size, cells, row["usable"] / max(1, base["usable"]),
                                        row["all"] / max(1, base["all"])))


if __name__ == "__main__":
    main()
