#!/usr/bin/env python3
"""Second starts of the archive edition on a profile whose window runs.

Runs as root under `xvfb-run -a`, in a private mount namespace of its own: a
root-only profile under /mnt, a fresh home and runtime folder for root. The
first window runs its archive synchronisation against a laboratory server
that never answers, and records how it ended. Second copies then start on
the same folder by its path, another spelling of it and a bind mount made
in a mount namespace of their own: in root's runtime folder they hand over
to the first and end with status 0; in another runtime folder (a fresh one
mounted over root's) they say that the profile is in use and end with
status 1. None of them touches a file of the profile, and the first window
runs on. The scheduled worker is not refused beside the window: it meets
the window through the profile's own locks. (Root's storage editions refuse
a profile path with a link on the way before anything else.)
"""
import json
import os
import subprocess
import sys

from quillon_window import HeldPort, end, mark_failure, wait_for

BIN = sys.argv[1] if len(sys.argv) > 1 else ""
SKIP = 77
PROBLEMS = []


def in_use(folder):
    return (f"папка профиля \"{folder}/VeltrinStorage\" уже используется другой запущенной копией программы "
            "(возможно, в другом сеансе): закройте её и запустите программу снова")


def fail(message):
    mark_failure(message)
    print("FAIL: " + message, file=sys.stderr)
    PROBLEMS.append(message)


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


def run_settled():
    """The window's run has ended and its progress writer with it."""
    try:
        left = [n for n in os.listdir("/mnt/p/VeltrinStorage/jobs") if ".progress-" in n]
    except OSError:
        return False
    return job_state() == "error" and not left


def inside():
    exe = os.path.join(BIN, "veltrin-archive")
    subprocess.run(["mount", "-t", "tmpfs", "-o", "mode=0755", "tmpfs", "/mnt"], check=True)
    subprocess.run(["mount", "-t", "tmpfs", "-o", "mode=0700", "tmpfs", "/root"], check=True)
    subprocess.run(["mount", "-t", "tmpfs", "-o", "mode=0755", "tmpfs", "/run/user"], check=True)
    os.mkdir("/run/user/0", 0o700)
    os.makedirs("/mnt/p/VeltrinStorage", 0o700)
    os.mkdir("/mnt/bound", 0o700)
    lab = HeldPort()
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
        wait_for("the first window's synchronisation to end",
                 lambda: (lab.accepted and run_settled()) or first.poll() is not None, 90, err_path)
        if first.poll() is not None:
            fail("the first window ended")
            return
        before = snapshot("/mnt/p")

        fresh_runtime = "mount -t tmpfs -o mode=0755 tmpfs /run/user && mkdir -m 0700 /run/user/0 && "
        bind = "mount --bind /mnt/p /mnt/bound && "
        routes = [
            ("the same path", "/mnt/p", "", True),
            ("another spelling", "/mnt//p/./", "", True),
            ("a bind mount", "/mnt/bound", bind, True),
            ("the same path in another runtime folder", "/mnt/p", fresh_runtime, False),
            ("another spelling in another runtime folder", "/mnt//p/./", fresh_runtime, False),
            ("a bind mount in another runtime folder", "/mnt/bound", fresh_runtime + bind, False),
        ]
        for name, profile, setup, hands_over in routes:
            second = subprocess.run(
                ["unshare", "--mount", "--propagation", "private", "sh", "-c", setup + 'exec "$0"', exe],
                env=dict(env, VELTRIN_STORAGE_PROFILE=profile), stdin=subprocess.DEVNULL, capture_output=True,
                text=True, timeout=60)
            shown = os.path.normpath(profile)
            if hands_over:
                if second.returncode != 0 or second.stderr:
                    fail(f"{name}: status {second.returncode}, {second.stderr!r}; a hand-over was due")
            elif second.returncode != 1 or not second.stderr.endswith(" " + in_use(shown) + "\n"):
                fail(f"{name}: status {second.returncode}, {second.stderr!r}; the refusal was due")
            after = snapshot("/mnt/p")
            if after != before:
                changed = sorted(k for k in set(after) | set(before) if after.get(k) != before.get(k))
                fail(f"{name}: the profile's files changed: {changed}")
                before = after
            if first.poll() is not None:
                fail(f"{name}: the first window ended")
                return

        # The scheduled worker is not refused: it runs its own
        # synchronisation (which fails against this server) beside the window.
        worker = subprocess.run([exe, "--worker", "archive", "--profile", "/mnt/p/VeltrinStorage"], env=env,
                                stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=90)
        if "уже используется" in worker.stderr or "проверка связи с архивом" not in worker.stderr:
            fail(f"the worker beside the window: status {worker.returncode}, {worker.stderr!r}")
        if first.poll() is not None:
            fail("the first window ended")
    finally:
        end(first, 30)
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
