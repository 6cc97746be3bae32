#!/usr/bin/env python3
"""Runs under `xvfb-run -a`: starts the real quillon executable and, while its
window starts the page's helper processes, holds a connection to the bridge
that never finishes its request head. Then checks that no process the window
started holds a descriptor of the bridge (its listening socket, an accepted
connection) or a file of the data folder, and that the bridge closes the
unfinished connection for the browser within its limit of 5 seconds (a
helper holding the accepted socket would keep it open).

Argument: the folder of the built executables."""
import os
import socket
import sys
import threading
import time

from quillon_window import fail, processes_below, start_quillon, stop_quillon, wait_for

HEAD_LIMIT = 5.0  # the bridge's limit for a request head, in seconds


def descendants(pid):
    """Every process below `pid`."""
    return [child for child, _, _ in processes_below(pid)]


def links(pid):
    """What each descriptor of `pid` above standard error points at."""
    out = []
    folder = "/proc/%d/fd" % pid
    try:
        names = os.listdir(folder)
    except OSError:
        return out
    for name in names:
        if int(name) <= 2:
            continue
        try:
            out.append(os.readlink(os.path.join(folder, name)))
        except OSError:
            pass
    return out


def bridge_sockets(port):
    """The inodes of every TCP socket on the bridge's local port."""
    inodes = set()
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(table) as f:
                rows = f.read().splitlines()[1:]
        except OSError:
            continue
        for row in rows:
            fields = row.split()
            if int(fields[1].rsplit(":", 1)[1], 16) == port and fields[9] != "0":
                inodes.add("socket:[%s]" % fields[9])
    return inodes


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def main():
    bin_dir = sys.argv[1]
    port = free_port()
    quillon, work, err_path, err = start_quillon(bin_dir, VELTRIN_QUILLON_LOCAL_ADDRESS="127.0.0.1:%d" % port)
    try:
        # As early as the bridge listens: a connection that sends only the
        # first line of its request.
        def connected():
            s = socket.socket()
            try:
                s.connect(("127.0.0.1", port))
                return s
            except OSError:
                s.close()
                return None

        early = wait_for("the bridge to listen", connected, 60, err_path)
        early.sendall(b"GET / HTTP/1.1\r\n")
        sent = time.monotonic()
        # When (and how) the browser's side sees the connection end.
        ended = {}

        def watch():
            early.settimeout(HEAD_LIMIT + 60)
            try:
                ended["data"] = early.recv(1)
            except socket.timeout:
                ended["data"] = None
            except ConnectionResetError:
                ended["data"] = b""
            ended["at"] = time.monotonic()

        watcher = threading.Thread(target=watch)
        watcher.start()

        wait_for("the page to load",
                 lambda: "страница загружена" in open(err_path, encoding="utf-8", errors="replace").read(),
                 60, err_path)
        helpers = wait_for("the window's helper processes", lambda: descendants(quillon.pid), 30, err_path)

        # The unfinished head is closed for the browser within the limit.
        watcher.join()
        if ended["data"] is None:
            fail("the unfinished request was not closed within %.0f s" % (HEAD_LIMIT + 60), err_path)
        if ended["data"] != b"":
            fail("the unfinished request got an answer: %r" % ended["data"], err_path)
        took = ended["at"] - sent
        if took > HEAD_LIMIT + 3:
            fail("the unfinished request was closed only after %.1f s" % took, err_path)
        early.close()

        # A browser connection open while the check runs, accepted after the
        # helpers started.
        late = socket.create_connection(("127.0.0.1", port))
        late.sendall(b"GET / HTTP/1.1\r\n")
        wait_for("the bridge to accept", lambda: len(bridge_sockets(port)) >= 2, err_path=err_path)

        own = bridge_sockets(port)
        held = set(links(quillon.pid))
        if not own & held:
            fail("the bridge's sockets were not found in its process: %s" % sorted(own), err_path)
        data_folder = os.path.join(work, "config")
        ours = {t for t in held if t.startswith("socket:[")}
        for pid in descendants(quillon.pid):
            for target in links(pid):
                if target in own:
                    fail("helper %d holds a socket of the bridge: %s" % (pid, target), err_path)
                if target.startswith(data_folder):
                    fail("helper %d holds a file of the data folder: %s" % (pid, target), err_path)
                if target in ours:
                    fail("helper %d holds a socket of the main process: %s" % (pid, target), err_path)
        late.close()
        print("ok: %d helper processes, none holds a bridge socket; unfinished head closed after %.1f s"
              % (len(helpers), took))
    finally:
        stop_quillon(quillon, work, err)


if __name__ == "__main__":
    main()
