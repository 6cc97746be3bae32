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


def fail(message, err_path=None):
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
        time.sleep(step)
    return None


def wait_for(what, predicate, limit=LIMIT, err_path=None, seen=None):
    """The first true value of `predicate`; fails after `limit` seconds,
    saying what was awaited and, with `seen`, what it saw then (seen() is a
    text)."""
    value = settles(predicate, limit)
    if not value:
        fail("waited %.0f s for %s, in vain%s" % (limit, what, "; saw " + seen() if seen else ""), err_path)
    return value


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
