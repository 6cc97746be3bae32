#!/usr/bin/env python3
"""Root's storage runs reach their servers through root's own proxy.

Runs as root. A scheduled worker of root's (the quillon build's --worker, as
the task runner starts it, with the task runner's short environment, and
once more with a user's whole proxy settings) runs in a mount namespace of
its own whose /etc/environment, root's login environment, names a proxy: the
worker's connection to the laboratory server goes to that proxy, never to
the user's and never straight to the server. Where root's login names no
proxy, the worker takes none from the user either.
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile

from quillon_window import HeldPort, kill_all, mark_failure, wait_for

BIN = sys.argv[1]
SKIP = 77


def main():
    if os.geteuid() != 0:
        print("SKIPPED: root's environment is rebuilt only when root runs the program")
        return SKIP
    if subprocess.run(["unshare", "--mount", "--propagation", "private", "true"]).returncode != 0:
        print("SKIPPED: no private mount namespace (unshare --mount) here")
        return SKIP
    work = tempfile.mkdtemp(prefix="veltrin-rootproxy-")
    listeners = []
    running = []
    problems = []
    try:
        os.chmod(work, 0o755)
        roots, users = HeldPort(), HeldPort()
        listeners += [roots, users]
        environment = os.path.join(work, "environment")
        # The server's name is this machine's own: a run without a proxy is
        # refused at once, wherever the machine's resolver would send it.
        hosts = os.path.join(work, "hosts")
        with open(hosts, "w") as f:
            f.write("127.0.0.1 localhost lab.example\n")
        os.chmod(hosts, 0o644)
        settings = json.dumps({"archiveEnabled": True, "archiveServer": "https://lab.example",
                               "archiveAccessCode": "code"})
        script = (
            "set -e; mount -t tmpfs -o mode=0755 tmpfs /mnt; mkdir -m 0700 /mnt/profile; "
            "mount -t tmpfs -o mode=0700 tmpfs /root; "
            'mount --bind "$1" /etc/environment; mount --bind "$2" /etc/hosts; '
            'printf %s "$3" > /mnt/profile/settings.json; '
            'exe="$4"; exec "$exe" --worker archive --profile /mnt/profile'
        )
        runner = {"PATH": "/usr/local/bin:/usr/bin:/bin", "HOME": "/root", "USER": "root", "LOGNAME": "root",
                  "LANG": "C.UTF-8"}
        user_proxy = f"http://127.0.0.1:{users.port}"
        session = dict(runner, http_proxy=user_proxy, https_proxy=user_proxy, HTTPS_PROXY=user_proxy,
                       all_proxy=user_proxy, no_proxy="")

        def run(what, env, text, expect_root):
            with open(environment, "w") as f:
                f.write(text)
            os.chmod(environment, 0o644)
            before = (len(roots.accepted), len(users.accepted))
            err_path = os.path.join(work, f"err-{len(running)}")
            err = open(err_path, "w+")
            p = subprocess.Popen(["unshare", "--mount", "--propagation", "private", "sh", "-c", script, "sh",
                                  environment, hosts, settings, os.path.join(BIN, "veltrin-quillon")],
                                 env=env, stdin=subprocess.DEVNULL, stdout=err, stderr=err)
            running.append(p)
            if expect_root:
                wait_for(f"{what}: the connection to root's proxy",
                         lambda: len(roots.accepted) > before[0] or p.poll() is not None, 60)
                if len(roots.accepted) == before[0]:
                    err.seek(0)
                    problems.append(f"{what}: the worker did not go through root's proxy:\n{err.read()}")
            else:
                wait_for(f"{what}: the worker's end", lambda: p.poll() is not None, 60)
                if len(roots.accepted) != before[0]:
                    problems.append(f"{what}: the worker went through a proxy root's login does not name")
            if len(users.accepted) != before[1]:
                problems.append(f"{what}: the worker went through the user's proxy")
            if p.poll() is None:
                p.kill()
            p.wait()
            err.close()

        root_proxy = f"http://127.0.0.1:{roots.port}"
        login = f'PATH="/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"\nhttps_proxy="{root_proxy}"\n'
        run("the task runner's environment", runner, login, True)
        run("a user's whole proxy settings", session, login, True)
        run("root's login without a proxy", session, 'PATH="/usr/bin:/bin"\n', False)
        for problem in problems:
            print(problem, file=sys.stderr)
        if problems:
            mark_failure(problems[0])
            return 1
        print("root's proxy test passed")
        return 0
    finally:
        kill_all(running)
        for l in listeners:
            l.close()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
