#!/usr/bin/env python3
"""Second starts of the archive edition on a profile whose window is
synchronising.

Runs as root under `xvfb-run -a`, in a private mount namespace of its own: a
root-only profile under /mnt, a fresh home and runtime folder for root. The
first window runs an archive synchronisation that hangs on a laboratory
server that never answers. Second copies then start on the same folder by
its path, through a link and through a bind mount made in a mount namespace
of their own: in root's runtime folder they hand over to the first and end
with status 0; in another runtime folder (a fresh one mounted over root's)
they say that the profile is in use and end with status 1. None of them
touches a file of the profile; the scheduled worker still runs beside the
window and leaves its synchronisation alone, and the window records the
synchronisation's end.
"""
import json
import os
import socket
import subprocess
import sys
import threading

from quillon_window import wait_for

BIN = sys.argv[1] if len(sys.argv) > 1 else ""
SKIP = 77
PROBLEMS = []
IN_USE = ("папка профиля \"/mnt/p/VeltrinStorage\" уже используется другой запущенной копией программы "
          "(возможно, в другом сеансе): закройте её и запустите программу снова")


def fail(message):
    print("FAIL: " + message, file=sys.stderr)
    PROBLEMS.append(message)


class HoldingServer:
    """A laboratory server that takes connections and never answers."""

    def __init__(self):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(16)
        self.port = self.sock.getsockname()[1]
        self.held = []
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            self.held.append(conn)

    def close(self):
        for c in self.held:
            c.close()
        self.sock.close()


def snapshot(folder):
    out = {}
    for root, dirs, files in os.walk(folder):
        for n in dirs + files:
            p = os.path.join(root, n)
            st = os.lstat(p)
            out[p] = (st.st_ino, st.st_size, st.st_mtime_ns)
    return out


def job_state():
    try:
        with open("/mnt/p/VeltrinStorage/jobs/archive.json", encoding="utf-8") as f:
            return json.load(f).get("state")
    except (OSError, ValueError):
        return None


def inside():
    exe = os.path.join(BIN, "veltrin-archive")
    subprocess.run(["mount", "-t", "tmpfs", "-o", "mode=0755", "tmpfs", "/mnt"], check=True)
    subprocess.run(["mount", "-t", "tmpfs", "-o", "mode=0700", "tmpfs", "/root"], check=True)
    subprocess.run(["mount", "-t", "tmpfs", "-o", "mode=0755", "tmpfs", "/run/user"], check=True)
    os.mkdir("/run/user/0", 0o700)
    os.makedirs("/mnt/p/VeltrinStorage", 0o700)
    os.mkdir("/mnt/bound", 0o700)
    os.symlink("/mnt/p", "/mnt/link")
    lab = HoldingServer()
    with open("/mnt/p/VeltrinStorage/settings.json", "w") as f:
        json.dump({"archiveEnabled": True, "archiveServer": f"https://127.0.0.1:{lab.port}",
                   "archiveAccessCode": "code"}, f)
    env = {"PATH": "/usr/bin:/bin", "HOME": "/root", "DISPLAY": os.environ["DISPLAY"],
           "XAUTHORITY": os.environ.get("XAUTHORITY", ""), "LANG": "C.UTF-8",
           "VELTRIN_STORAGE_PROFILE": "/mnt/p"}
    err_path = "/mnt/first.err"
    first_err = open(err_path, "w+")
    first = subprocess.Popen([exe], env=env, stdin=subprocess.DEVNULL, stdout=first_err, stderr=first_err)
    try:
        wait_for("the first window's synchronisation to reach the laboratory server",
                 lambda: (lab.held and job_state() == "running") or first.poll() is not None, 90, err_path)
        if first.poll() is not None:
            fail("the first window ended")
            return
        before = snapshot("/mnt/p")

        fresh_runtime = "mount -t tmpfs -o mode=0755 tmpfs /run/user && mkdir -m 0700 /run/user/0 && "
        bind = "mount --bind /mnt/p /mnt/bound && "
        routes = [
            ("the same path", "/mnt/p", "", True),
            ("a link", "/mnt/link", "", True),
            ("a bind mount", "/mnt/bound", bind, True),
            ("the same path in another runtime folder", "/mnt/p", fresh_runtime, False),
            ("a link in another runtime folder", "/mnt/link/", fresh_runtime, False),
            ("a bind mount in another runtime folder", "/mnt/bound", fresh_runtime + bind, False),
        ]
        for name, profile, setup, hands_over in routes:
            second = subprocess.run(
                ["unshare", "--mount", "--propagation", "private", "sh", "-c", setup + 'exec "$0"', exe],
                env=dict(env, VELTRIN_STORAGE_PROFILE=profile), stdin=subprocess.DEVNULL, capture_output=True,
                text=True, timeout=60)
            if hands_over:
                if second.returncode != 0 or second.stderr:
                    fail(f"{name}: status {second.returncode}, {second.stderr!r}; a hand-over was due")
            elif second.returncode != 1 or not second.stderr.endswith(" " + IN_USE + "\n"):
                fail(f"{name}: status {second.returncode}, {second.stderr!r}; the refusal was due")
            if snapshot("/mnt/p") != before:
                fail(f"{name}: the profile's files changed")
                before = snapshot("/mnt/p")

        # The scheduled worker meets the window's run through the job lock:
        # it ends with success and leaves that run alone.
        worker = subprocess.run([exe, "--worker", "archive", "--profile", "/mnt/p/VeltrinStorage"], env=env,
                                stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=60)
        if worker.returncode != 0:
            fail(f"the worker beside the window: status {worker.returncode}, {worker.stderr!r}")
        if job_state() != "running" or first.poll() is not None:
            fail("the window's synchronisation did not survive the second starts")

        # The server goes away: the window records how its run ended.
        lab.close()
        wait_for("the window to record the synchronisation's end", lambda: job_state() == "error", 120, err_path)
    finally:
        if first.poll() is None:
            first.terminate()
            try:
                first.wait(30)
            except subprocess.TimeoutExpired:
                first.kill()
                first.wait()
        lab.close()
        if PROBLEMS:
            first_err.seek(0)
            print("--- the first window's stderr:\n" + first_err.read(), file=sys.stderr)


def main():
    if os.geteuid() != 0:
        print("SKIPPED: root's storage editions on a root-only profile need root")
        return SKIP
    if len(sys.argv) > 2 and sys.argv[2] == "--inside":
        inside()
        return 1 if PROBLEMS else 0
    if subprocess.run(["unshare", "--mount", "--propagation", "private", "true"]).returncode != 0:
        print("SKIPPED: no private mount namespace (unshare --mount) here")
        return SKIP
    return subprocess.run(["unshare", "--mount", "--propagation", "private", sys.executable, __file__, BIN,
                           "--inside"]).returncode


if __name__ == "__main__":
    sys.exit(main())
