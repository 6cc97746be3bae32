#!/usr/bin/env python3
"""Runs under `xvfb-run -a`: starts the real quillon executable and kills the
process that shows its page (WebKitWebProcess) with SIGKILL. The window loads
the page again and the page calls the service again, each time; the fourth
time within a minute the window shows a plain page saying what happened,
whose button (focused, so Return presses it) loads the page once more.

Argument: the folder of the built executables."""
import os
import signal
import subprocess
import sys
import time

from quillon_window import fail, focus, processes_below, start_quillon, stop_quillon, wait_for

TITLE = "Veltrin Quillon Legacy"
PAGE = "veltrin://app/quillon.html"


def web_processes(pid):
    """The live processes below `pid` that show pages."""
    return [child for child, name, state in processes_below(pid)
            if name.startswith("WebKitWebProces") and state != "Z"]


def kill_pages(pid, killed):
    """SIGKILL to every process that shows a page (one at least, none
    killed before)."""
    victims = wait_for("the page's process",
                       lambda: [p for p in web_processes(pid) if p not in killed], 30)
    for victim in victims:
        os.kill(victim, signal.SIGKILL)
        killed.append(victim)


def main():
    quillon, work, err_path, err = start_quillon(sys.argv[1], VELTRIN_QUILLON_LOCAL_ADDRESS="127.0.0.1:0")

    def log():
        with open(err_path, encoding="utf-8", errors="replace") as f:
            return f.read()

    def count(text):
        return log().count(text)

    try:
        wait_for("the page to load", lambda: count("страница загружена: " + PAGE) == 1, 60, err_path)
        killed = []
        for round in range(1, 4):
            kill_pages(quillon.pid, killed)
            wait_for("the page to be loaded again (%d)" % round,
                     lambda: count("страница загружается заново") == round
                     and count("страница загружена: " + PAGE) == round + 1, 30, err_path)
            # The page, in its new process, calls the service again: it
            # shows the state as it is now.
            wait_for("the page to call the service again (%d)" % round,
                     lambda: count("страница снова на связи") == round, 30, err_path)
            if quillon.poll() is not None:
                fail("the program ended", err_path)

        # The fourth time within a minute: the plain page.
        kill_pages(quillon.pid, killed)
        wait_for("the page about the stop", lambda: count("показана страница об остановке") == 1, 30, err_path)
        time.sleep(0.5)
        if count("страница загружена: " + PAGE) != 4:
            fail("the page was loaded again on its own", err_path)

        # Its button, focused, loads the page again.
        win = wait_for("the window", lambda: subprocess.run(
            ["xdotool", "search", "--onlyvisible", "--name", "^%s$" % TITLE],
            capture_output=True, text=True).stdout.split(), 30, err_path)[0]
        deadline = time.monotonic() + 30
        while count("страница загружена: " + PAGE) < 5:
            if time.monotonic() > deadline:
                fail("the button of the page about the stop did not load the page", err_path)
            focus(win, err_path, 30)
            subprocess.run(["xdotool", "key", "--clearmodifiers", "Return"], capture_output=True)
            time.sleep(0.5)
        wait_for("the page to call the service after the button",
                 lambda: count("страница снова на связи") == 4, 30, err_path)
        if quillon.poll() is not None:
            fail("the program ended", err_path)
        print("ok: the page's process killed %d times; the page came back 3 times on its own, "
              "then through the button of the page about the stop" % len(killed))
    finally:
        stop_quillon(quillon, work, err)


if __name__ == "__main__":
    main()
