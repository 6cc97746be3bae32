"""What the window tests share: failing with the program's standard error,
waiting for a condition, ending a process, an environment with folders of its
own, the processes below the program, an X server of their own and its
screen's pixels, a port that holds what connects, and the real quillon
executable started with folders of its own."""
import os
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

# How long a window test waits for what it checks: long enough for a
# two-core machine under full load, where the window's web process, the X
# server and the test share the cores with whatever else runs.
LIMIT = 90


def read_log(path):
    """What a program wrote to the file `path` so far."""
    with open(path, encoding="utf-8", errors="replace") as f:
        return f.read()


# The suite's budget, shared with the page tests (tests/browser/budget.mjs):
# the first window or page test that fails writes its cause to the file CTest
# names here, and every later wait stops at once with that cause instead of
# spending its own limit. Without the variable (a test run by hand) there is
# no budget.
SUITE_MARK = os.environ.get("VELTRIN_UI_SUITE_MARK", "")
STOPPED = "stopped: an earlier page or window test failed first: "


def earlier_failure():
    """The cause of the suite's first failure, or "" while none failed."""
    if not SUITE_MARK:
        return ""
    try:
        return read_log(SUITE_MARK).strip() or "(the cause was not written)"
    except FileNotFoundError:
        return ""


def stop_if_an_earlier_failed():
    cause = earlier_failure()
    if cause:
        print("FAIL: " + STOPPED + cause, file=sys.stderr)
        sys.exit(1)


def mark_failure(message):
    """Writes this test's failure as the suite's first unless one is there."""
    if not SUITE_MARK or message.startswith(STOPPED):
        return
    try:
        with open(SUITE_MARK, "x", encoding="utf-8") as f:
            f.write("%s: %s\n" % (os.path.basename(sys.argv[0]), message.split("\n")[0]))
    except FileExistsError:
        pass


def _mark_uncaught(kind, value, trace):
    mark_failure("%s: %s" % (kind.__name__, value))
    sys.__excepthook__(kind, value, trace)


sys.excepthook = _mark_uncaught


def fail(message, err_path=None):
    mark_failure(message)
    print("FAIL: " + message, file=sys.stderr)
    if err_path and os.path.exists(err_path):
        print("--- quillon's stderr:", file=sys.stderr)
        sys.stderr.write(read_log(err_path))
    sys.exit(1)


def settles(predicate, limit=LIMIT, step=0.02):
    """The first true value of `predicate`, asked every `step` seconds, or
    None when `limit` seconds pass without one."""
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        stop_if_an_earlier_failed()
        time.sleep(step)
    return None


def held(read, hold=0.3):
    """A predicate for settles and wait_for: the value of read() once it has
    stayed the same for `hold` seconds, else None. What is still being drawn
    (laid out again, filled in, faded in) keeps changing it; a false value
    (nothing to take yet) is never taken."""
    last = {"value": None, "since": 0.0}

    def check():
        value = read()
        now = time.monotonic()
        if not value or value != last["value"]:
            last.update(value=value, since=now)
            return None
        return value if now - last["since"] >= hold else None

    return check


def wait_for(what, predicate, limit=LIMIT, err_path=None, seen=None):
    """The first true value of `predicate`; fails after `limit` seconds,
    saying what was awaited and, with `seen`, what it saw then (seen() is a
    text)."""
    value = settles(predicate, limit)
    if not value:
        fail("waited %.0f s for %s, in vain%s" % (limit, what, "; saw " + seen() if seen else ""), err_path)
    return value


def focus(win, err_path=None, limit=LIMIT):
    """Gives the keyboard focus to the window `win` and waits until the X
    server says it has it (xdotool windowfocus --sync), for `limit` seconds
    at most: past that the test fails. Whether xdotool could focus it (a
    window replaced while it was mapped is gone, say); what the test does
    next shows whether the focus got where it was needed."""
    try:
        run = subprocess.run(["xdotool", "windowfocus", "--sync", win], capture_output=True, timeout=limit)
    except subprocess.TimeoutExpired:
        fail("waited %.0f s for the window %s to take the focus, in vain" % (limit, win), err_path)
    return run.returncode == 0


def end(proc, grace):
    """Ends `proc` if it still runs: SIGTERM, then SIGKILL after `grace`
    seconds."""
    if proc.poll() is not None:
        return
    proc.send_signal(signal.SIGTERM)
    try:
        proc.wait(grace)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


def processes_below(pid):
    """Every process below `pid`, as (pid, command name, state)."""
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as f:
                stat = f.read()
        except OSError:
            continue
        name = stat[stat.index("(") + 1:stat.rindex(")")]
        fields = stat[stat.rindex(")") + 2:].split()
        children.setdefault(int(fields[1]), []).append((int(entry), name, fields[0]))
    out, todo = [], [pid]
    while todo:
        for child in children.get(todo.pop(), []):
            out.append(child)
            todo.append(child[0])
    return out


def kill_all(procs):
    """Ends every process of `procs` that still runs."""
    for proc in procs:
        if proc.poll() is None:
            proc.kill()
            proc.wait()


def start_x(work):
    """An X server of its own whose screen is the file work/fb/Xvfb_screen0."""
    fb = os.path.join(work, "fb")
    os.makedirs(fb)
    r, w = os.pipe()
    xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(w), "-screen", "0", "1280x860x24", "-fbdir", fb,
                             "-nolisten", "tcp"], pass_fds=[w], stderr=subprocess.DEVNULL)
    os.close(w)
    display = b""
    while not display.endswith(b"\n"):
        chunk = os.read(r, 64)
        if not chunk:
            fail("the X server did not start")
        display += chunk
    os.close(r)
    os.environ["DISPLAY"] = ":" + display.decode().strip()
    return xvfb, os.path.join(fb, "Xvfb_screen0")


def pixels(screen, box):
    """The screen's pixels in box (x0, y0, x1, y1) as (r, g, b). Only the
    box's lines are read: a test that watches the screen closely must not
    load the machine the window draws on."""
    x0, y0, x1, y1 = box
    out = []
    with open(screen, "rb") as f:
        header = struct.unpack(">25I", f.read(100))
        size, bytes_per_line, colours = header[0], header[12], header[19]
        start = size + colours * 12
        f.seek(start + y0 * bytes_per_line)
        data = f.read((y1 - y0) * bytes_per_line)
    for y in range(y1 - y0):
        line = y * bytes_per_line
        for x in range(x0, x1):
            b, g, r = data[line + x * 4], data[line + x * 4 + 1], data[line + x * 4 + 2]
            out.append((r, g, b))
    return out


def looks(screen, box):
    """What box shows, for a failure's message: its mean colour and its
    darkest pixel."""
    got = pixels(screen, box)
    mean = tuple(sum(p[i] for p in got) // len(got) for i in range(3))
    return "%s: mean colour %s, darkest %s" % (box, mean, min(got, key=sum))


class HeldPort:
    """A TCP port on 127.0.0.1 that notes who connected and never answers."""

    def __init__(self):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(16)
        self.port = self.sock.getsockname()[1]
        self.accepted = []
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            self.accepted.append(conn)

    def close(self):
        for c in self.accepted:
            c.close()
        self.sock.close()


def own_folders(home):
    """The environment with folders of its own under `home` (made there):
    configuration, runtime (0700), data, cache and HOME itself. The desktop's
    scaling is dropped: the tests click at fixed places on the screen."""
    env = dict(os.environ)
    for name in ("config", "runtime", "data", "cache"):
        os.makedirs(os.path.join(home, name))
    os.chmod(os.path.join(home, "runtime"), 0o700)
    env.update(
        XDG_CONFIG_HOME=os.path.join(home, "config"),
        XDG_RUNTIME_DIR=os.path.join(home, "runtime"),
        XDG_DATA_HOME=os.path.join(home, "data"),
        XDG_CACHE_HOME=os.path.join(home, "cache"),
        HOME=home,
    )
    for name in ("GDK_SCALE", "GDK_DPI_SCALE"):
        env.pop(name, None)
    return env


def start_quillon(bin_dir, **env_extra):
    """The quillon executable with folders of its own under a new temporary
    folder (its configuration folder, or as root a profile there):
    (process, folder, path of its standard error, that file)."""
    work = tempfile.mkdtemp()
    env = own_folders(work)
    env.update(env_extra)
    # Root's configuration folder is its account's whatever the environment
    # says, and one running copy holds a folder: root's copies get a profile
    # of their own.
    if os.geteuid() == 0:
        env["VELTRIN_QUILLON_PROFILE"] = os.path.join(work, "profile")
    else:
        env.pop("VELTRIN_QUILLON_PROFILE", None)
    err_path = os.path.join(work, "quillon.err")
    err = open(err_path, "w")
    quillon = subprocess.Popen([os.path.join(bin_dir, "veltrin-quillon")], env=env, stderr=err)
    return quillon, work, err_path, err


def stop_quillon(quillon, work, err):
    """Ends what start_quillon started: the program (SIGTERM, then SIGKILL
    after 10 s), its standard error file and its folder."""
    end(quillon, 10)
    err.close()
    shutil.rmtree(work, ignore_errors=True)
