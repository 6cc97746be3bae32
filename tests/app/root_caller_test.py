#!/usr/bin/env python3
"""Who started root's window, and whether it opens on that person's display.

Runs as root under `xvfb-run -a`, whose X server takes only connections that
show its key. The archive edition runs as root in a mount namespace of its
own (a root-only profile under /mnt, a fresh root home), started in each way
a person starts root: the caller's authority file is the other user's
(nobody's), as it is in that user's session. The window opens where root can
tell that user started it (a login record; sudo's SUDO_UID without one);
everywhere else it does not, and says why rather than "no DISPLAY".
"""
import os
import shutil
import subprocess
import sys
import tempfile

from quillon_window import end, mark_failure, wait_for

BIN = sys.argv[1]
USER = 65534
NO_LOGIN = 4294967295
SKIP = 77
LOADED = "окно main: страница загружена: veltrin://app/"


def main():
    if os.geteuid() != 0:
        print("SKIPPED: root's callers are told apart only when root runs the program")
        return SKIP
    if subprocess.run(["unshare", "--mount", "--propagation", "private", "true"]).returncode != 0:
        print("SKIPPED: no private mount namespace (unshare --mount) here")
        return SKIP
    if subprocess.run(["sh", "-c", f"echo {USER} > /proc/self/loginuid"]).returncode != 0:
        print("SKIPPED: the login uid cannot be given to a process here")
        return SKIP

    display = os.environ["DISPLAY"]
    work = tempfile.mkdtemp(prefix="veltrin-rootcaller-")
    problems = []
    try:
        os.chmod(work, 0o755)
        xauth = os.path.join(work, "Xauthority")
        shutil.copy(os.environ["XAUTHORITY"], xauth)
        os.chown(xauth, USER, USER)
        link = os.path.join(work, "linked-Xauthority")
        os.symlink(xauth, link)
        os.lchown(link, USER, USER)
        user = subprocess.run(["getent", "passwd", str(USER)], capture_output=True, text=True).stdout.split(":")[0]
        root = subprocess.run(["getent", "passwd", "0"], capture_output=True, text=True).stdout.split(":")[0]
        not_theirs = (f"XAUTHORITY не используется: {xauth}: файл принадлежит пользователю \"{user}\" (uid {USER}), "
                      f"а программу запустил \"{root}\" (uid 0): root читает файл XAUTHORITY только того "
                      "пользователя, из сеанса которого запущен (запустите программу через sudo из его сеанса)")
        linked = (f"XAUTHORITY не используется: {link}: это символическая ссылка, а root не открывает файл "
                  "XAUTHORITY по ссылке, которую можно перенаправить: укажите в XAUTHORITY путь к самому файлу "
                  "(его показывает readlink -f)")

        def refused(note):
            return f"окно: не удалось открыть экран: X-сервер \"{display}\" не принял подключение или недоступен: {note}"

        # (what, login uid, SUDO_UID, XAUTHORITY, DISPLAY, the window's last word: None when it opens)
        cases = [
            ("sudo from a session that records no login", NO_LOGIN, str(USER), xauth, display, None),
            ("the user's own login session", USER, None, xauth, display, None),
            ("sudo from the user's login session", USER, str(USER), xauth, display, None),
            ("su from a session that records no login", NO_LOGIN, None, xauth, display, refused(not_theirs)),
            ("root's own login with a SUDO_UID left behind", 0, str(USER), xauth, display, refused(not_theirs)),
            ("SUDO_UID of nobody that exists", NO_LOGIN, "4242", xauth, display, refused(not_theirs)),
            ("SUDO_UID not a number", NO_LOGIN, f"{USER}x", xauth, display, refused(not_theirs)),
            ("the authority file through a link", USER, None, link, display, refused(linked)),
            ("no DISPLAY", USER, None, xauth, None, "окно: не удалось открыть экран: не задан DISPLAY"),
        ]
        script = (
            "set -e; mount -t tmpfs -o mode=0755 tmpfs /mnt; mkdir -m 0700 /mnt/profile; "
            "mount -t tmpfs -o mode=0700 tmpfs /root; "
            "mount -t tmpfs -o mode=0755 tmpfs /run/user; mkdir -m 0700 /run/user/0; "
            'echo "$1" > /proc/self/loginuid; shift; exec "$@"'
        )
        for i, (what, login, sudo, auth, disp, last) in enumerate(cases):
            env = {"PATH": "/usr/bin:/bin", "LANG": "C.UTF-8", "VELTRIN_STORAGE_PROFILE": "/mnt/profile",
                   "XAUTHORITY": auth}
            if disp:
                env["DISPLAY"] = disp
            if sudo is not None:
                env.update({"SUDO_UID": sudo, "SUDO_GID": sudo, "SUDO_USER": user})
            err_path = os.path.join(work, f"err-{i}")
            with open(err_path, "w+") as err:
                p = subprocess.Popen(["unshare", "--mount", "--propagation", "private", "sh", "-c", script, "sh",
                                      str(login), os.path.join(BIN, "veltrin-archive")],
                                     env=env, stdin=subprocess.DEVNULL, stdout=err, stderr=err)
                try:
                    def said():
                        err.seek(0)
                        return err.read()
                    wait_for(f"the window started {what}", lambda: LOADED in said() or p.poll() is not None, 90)
                    out = said()
                    if last is None:
                        if LOADED not in out:
                            problems.append(f"{what}: no window:\n{out}")
                        if "XAUTHORITY не используется" in out:
                            problems.append(f"{what}: the caller's authority file was refused:\n{out}")
                    else:
                        p.wait(30)
                        lines = [l for l in out.splitlines() if l.strip()]
                        if p.returncode == 0 or LOADED in out:
                            problems.append(f"{what}: the window opened")
                        elif not lines or not lines[-1].endswith(last):
                            problems.append(f"{what}: the window's last word is not\n  {last}\n{out}")
                        if "DISPLAY?" in out:
                            problems.append(f"{what}: asks whether DISPLAY is set:\n{out}")
                finally:
                    end(p, 30)
        for problem in problems:
            print(problem, file=sys.stderr)
        if problems:
            mark_failure(problems[0])
            return 1
        print("root's callers test passed")
        return 0
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
