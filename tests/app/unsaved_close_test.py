#!/usr/bin/env python3
"""The archive and quillon editions' windows on an X server of their own,
closed the way a window manager's close button closes them.

- With nothing typed the window closes and the program ends with status 0,
  without a question.
- With an address typed into the settings and not saved, the window asks
  first ("Закрыть окно?"): Escape keeps the window and what was typed; with
  the journal shown instead (the form kept behind it) it asks again, and
  "Закрыть без сохранения" closes it and the program ends with 0.
- Over a profile holding one set: a date and a basis typed into the record
  card's «Задать срок», and a recipient and a basis typed into its issue
  form, each make the window ask.
- The quillon edition: a proxy host and port typed into its settings make
  its window ask.

As root the profile lies on a private tmpfs of a mount namespace of its own
(root takes only a profile no other user can change); otherwise in a
temporary folder. The X server writes its screen to a file, from which the
test reads when the page has drawn what it clicks next.

Argument: the folder of the built executables."""
import os
import secrets
import shutil
import socket
import subprocess
import sys
import tempfile
import time

from quillon_window import (fail, kill_all, own_folders, pixels, read_log, settles, start_quillon, start_x,
                            stop_quillon, wait_for)

TITLE = "Veltrin Архив"
QUILLON_TITLE = "Veltrin Quillon Legacy"
QUESTION = "Несохранённые изменения"
LOADED = "окно main: страница загружена: veltrin://app/"
ASKED = "окно main: страница просит подтвердить уход"
KEPT = "окно main: уход со страницы отменён"


def xdotool(*args):
    return subprocess.run(["xdotool", *args], capture_output=True, text=True).stdout.split()


def visible(name):
    # A search that met a window going away on its walk (an X error on its
    # standard error) is made again: it says nothing of the window sought.
    for _ in range(20):
        run = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^%s$" % name], capture_output=True,
                             text=True)
        if not run.stderr.strip():
            break
    return run.stdout.split()


def dark(screen, box, limit=200):
    """Whether box holds a pixel darker than `limit` (the sum of r, g, b):
    typed text, darker than a field's placeholder."""
    return any(sum(p) < limit for p in pixels(screen, box))


def changed(screen, box, before, what, err_path, limit=20):
    """Waits until box no longer shows `before` (its pixels taken earlier)."""
    wait_for(what, lambda: pixels(screen, box) != before, limit, err_path)


def start(bin_dir, work, run, seeded=False):
    """The archive edition over a profile of its own (holding one set of the
    test host's when `seeded`): (process, stderr path)."""
    env = own_folders(os.path.join(work, "home-%d" % run))
    archive = os.path.join(bin_dir, "veltrin-archive")
    # The set is seeded through the real store by the test host, into the
    # storage folder the edition takes under its profile.
    seed = os.path.join(bin_dir, "veltrin-testhost") if seeded else ""
    if os.geteuid() == 0:
        # A name of its own: two runs at once are two instances.
        profile = "/mnt/%s/profile" % secrets.token_hex(8)
        env["VELTRIN_STORAGE_PROFILE"] = profile
        cmd = ["unshare", "--mount", "--propagation", "private", "sh", "-c",
               'mount -t tmpfs -o mode=0755 tmpfs /mnt && mkdir -p -m 0700 "$1" && '
               '{ [ -z "$2" ] || "$2" --storage archive --profile "$1/VeltrinStorage" --seed-sets 1 --seed-only; } && '
               'exec "$0"', archive, profile, seed]
    else:
        profile = os.path.join(work, "profile-%d" % run)
        env["VELTRIN_STORAGE_PROFILE"] = profile
        if seed:
            subprocess.run([seed, "--storage", "archive", "--profile", os.path.join(profile, "VeltrinStorage"),
                            "--seed-sets", "1", "--seed-only"], check=True)
        cmd = [archive]
    err_path = os.path.join(work, "archive-%d.err" % run)
    with open(err_path, "w") as err:
        proc = subprocess.Popen(cmd, env=env, stderr=err)
    return proc, err_path


def window(err_path):
    wait_for("the page to load", lambda: LOADED in read_log(err_path), 60, err_path)
    return wait_for("the window", lambda: visible(TITLE), 30, err_path)[0]


def close(bin_dir, win):
    subprocess.run([os.path.join(bin_dir, "close_window"), win], check=True)


def asked_and_closed(bin_dir, proc, win, err_path, what):
    """Closes the window, which must ask; "Закрыть без сохранения" (after the
    default "Не закрывать") ends the program."""
    close(bin_dir, win)
    question = wait_for("the question (%s)" % what, lambda: ASKED in read_log(err_path) and visible(QUESTION), 20,
                        err_path)[0]
    xdotool("windowfocus", "--sync", question)
    xdotool("key", "Tab")
    xdotool("key", "Return")
    ended(proc, err_path)


# The page's background at the window's right edge: dimmed while a modal
# card is open.
BACKDROP = (1100, 600, 1101, 601)


def card_open(screen):
    return sum(pixels(screen, BACKDROP)[0]) < 600


def open_card(screen, err_path):
    """Opens the record card of the journal's one row with one click on the
    row, made as soon as the row is drawn."""
    # The row: the last line of text in the protocol number's column above
    # the card's footer (the toolbar and the column heading come before it).
    def row():
        lines = [y for y in range(150, 650) if dark(screen, (218, y, 246, y + 1))]
        return lines[-1] if lines and lines[-1] > 300 else None

    y = wait_for("the journal's row", row, 60, err_path)
    xdotool("mousemove", "--sync", "300", str(y - 4), "click", "1")
    wait_for("the record card to open on the first click on its row", lambda: card_open(screen), 10, err_path)
    # A click on the card's head: the keys go on from there (the click that
    # opened the card left the keyboard's starting point wherever the pointer
    # was in the card).
    xdotool("mousemove", "--sync", "300", "30", "click", "1")


# Where the card's deadline form opens under «Задать срок»: its focused
# date field and its «Сохранить срок» button are drawn in the accent colour,
# which nothing there has before.
DEADLINE_FORM = (260, 330, 860, 560)


def accent(screen, box):
    return sum(1 for r, g, b in pixels(screen, box) if r > 90 and g < 50 and b < 50) > 100


def record_card_deadline(bin_dir, work, screen):
    """A date and a basis typed into the card's «Задать срок»."""
    proc, err_path = start(bin_dir, work, 3, seeded=True)
    win = window(err_path)
    for _ in range(3):
        if not card_open(screen):
            open_card(screen, err_path)
        # From the head over the close button to «Задать срок».
        xdotool("mousemove", "--sync", "300", "30", "click", "1")
        xdotool("key", "Tab", "Tab", "Return")
        if settles(lambda: accent(screen, DEADLINE_FORM), 5, 0.05) and card_open(screen):
            break
    else:
        fail("the card's deadline form did not open", err_path)
    xdotool("type", "--delay", "30", "31.12.2030")
    xdotool("key", "Tab")
    xdotool("type", "--delay", "30", "Order 1")
    asked_and_closed(bin_dir, proc, win, err_path, "the card's deadline")
    return proc


# The card's facts at the top of its scroll area: the issue form, opened at
# the end of the card, scrolls them away.
CARD_FACTS = (250, 100, 500, 180)


def record_card_issue(bin_dir, work, screen):
    """A recipient and a basis typed into the card's issue form."""
    proc, err_path = start(bin_dir, work, 4, seeded=True)
    win = window(err_path)
    for _ in range(3):
        if not card_open(screen):
            open_card(screen, err_path)
        before = pixels(screen, CARD_FACTS)
        # To the close button, then back round to the card's last button,
        # «Оформить выдачу»; its form takes the focus in its first field.
        xdotool("mousemove", "--sync", "300", "30", "click", "1")
        xdotool("key", "Tab", "shift+Tab", "Return")
        if settles(lambda: pixels(screen, CARD_FACTS) != before, 5, 0.05) and card_open(screen):
            break
    else:
        fail("the card's issue form did not open", err_path)
    xdotool("type", "--delay", "30", "Romashka LLC")
    xdotool("key", "Tab")
    xdotool("type", "--delay", "30", "Court request")
    asked_and_closed(bin_dir, proc, win, err_path, "the card's issue form")
    return proc


def quillon_settings(bin_dir, screen):
    """A proxy host and port typed into the quillon edition's settings."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        bridge = "127.0.0.1:%d" % s.getsockname()[1]
    proc, work, err_path, err = start_quillon(bin_dir, GDK_BACKEND="x11", VELTRIN_QUILLON_LOCAL_ADDRESS=bridge)
    try:
        wait_for("the quillon page to load", lambda: LOADED in read_log(err_path), 60, err_path)
        win = wait_for("the quillon window", lambda: visible(QUILLON_TITLE), 30, err_path)[0]
        # The sidebar's settings button, drawn once the page is up.
        wait_for("the settings button", lambda: dark(screen, (74, 694, 94, 714), 384), 60, err_path)
        proxy = (250, 250, 264, 268)
        before = pixels(screen, proxy)
        xdotool("mousemove", "--sync", "83", "703", "click", "1")
        changed(screen, proxy, before, "the settings view", err_path, 30)
        # «Использовать прокси», then the host and the port it enables.
        host_box = (428, 340, 575, 372)
        for _ in range(3):
            xdotool("mousemove", "--sync", "256", "259", "click", "1")
            xdotool("mousemove", "--sync", "500", "356", "click", "1")
            xdotool("type", "--delay", "30", "proxy.example")
            if settles(lambda: dark(screen, host_box), 10, 0.05):
                break
            # The switch did not take the click: put it back.
            xdotool("mousemove", "--sync", "256", "259", "click", "1")
        else:
            fail("the typing never showed in the proxy host field", err_path)
        xdotool("mousemove", "--sync", "650", "356", "click", "1")
        xdotool("type", "--delay", "30", "3128")
        asked_and_closed(bin_dir, proc, win, err_path, "the quillon settings")
    finally:
        stop_quillon(proc, work, err)


def ended(proc, err_path):
    try:
        status = proc.wait(20)
    except subprocess.TimeoutExpired:
        fail("the program did not end after the window closed", err_path)
    if status != 0:
        fail("closing the window ended the program with %d" % status, err_path)


def main():
    bin_dir = sys.argv[1]
    work = tempfile.mkdtemp()
    procs = []
    xvfb, screen = start_x(work)
    try:
        # Nothing typed: the window closes without a question.
        proc, err_path = start(bin_dir, work, 1)
        procs.append(proc)
        close(bin_dir, window(err_path))
        ended(proc, err_path)
        if ASKED in read_log(err_path):
            fail("the window asked although nothing was typed", err_path)

        # An address typed on the settings screen and not saved. The window
        # is 1120×740 at the screen's corner (no window manager places it).
        proc, err_path = start(bin_dir, work, 2)
        procs.append(proc)
        win = window(err_path)
        # The rail's settings link, drawn once the page has its settings.
        wait_for("the settings link", lambda: any(sum(p) < 384 for p in pixels(screen, (23, 650, 43, 670))), 60,
                 err_path)
        xdotool("mousemove", "--sync", "33", "660", "click", "1")
        # The link of the screen shown is tinted.
        wait_for("the settings screen", lambda: pixels(screen, (16, 645, 17, 646))[0] != (255, 255, 255), 30,
                 err_path)
        # The address field, focused by a click, takes the typing; the typed
        # text, darker than the field's placeholder, shows it arrived. A
        # click that came before the form was laid out is made again.
        def typed():
            return any(sum(p) < 200 for p in pixels(screen, (100, 292, 300, 314)))

        for _ in range(3):
            xdotool("mousemove", "--sync", "500", "302", "click", "1")
            xdotool("type", "--delay", "30", "typed.example")
            if settles(typed, 10, 0.05):
                break
        else:
            fail("the typing never showed in the address field", err_path)

        close(bin_dir, win)
        # The question's window as it was found (a second search may come
        # while the X server is still mapping it).
        question = wait_for("the question", lambda: read_log(err_path).count(ASKED) == 1 and visible(QUESTION), 20,
                            err_path)[0]
        if proc.poll() is not None:
            fail("the program ended with the question open", err_path)
        # Escape keeps the window.
        xdotool("windowfocus", "--sync", question)
        xdotool("key", "Escape")
        wait_for("the window kept", lambda: KEPT in read_log(err_path) and not visible(QUESTION), 20, err_path)
        time.sleep(0.5)
        if proc.poll() is not None:
            fail("the program ended although the clerk kept its window", err_path)
        # A search on a loaded machine may miss the window once: asked again.
        wait_for("the window kept on screen", lambda: visible(TITLE), 10, err_path)

        # The journal shown instead: the form waits behind it, and the
        # window asks again; "Закрыть без сохранения" (after the default
        # "Не закрывать") closes it.
        head = (89, 10, 400, 40)
        before = pixels(screen, head)
        xdotool("mousemove", "--sync", "33", "75", "click", "1")
        changed(screen, head, before, "the journal", err_path, 30)
        close(bin_dir, win)
        question = wait_for("the question again",
                            lambda: read_log(err_path).count(ASKED) == 2 and visible(QUESTION), 20, err_path)[0]
        xdotool("windowfocus", "--sync", question)
        xdotool("key", "Tab")
        xdotool("key", "Return")
        ended(proc, err_path)

        procs.append(record_card_deadline(bin_dir, work, screen))
        procs.append(record_card_issue(bin_dir, work, screen))
        quillon_settings(bin_dir, screen)
        print("ok: an untouched window closes at once; one with unsaved input asks (the settings, also behind "
              "the journal, the card's deadline and issue forms, the quillon settings), Escape keeps it, "
              "\"Закрыть без сохранения\" closes it")
    finally:
        kill_all(procs)
        xvfb.terminate()
        xvfb.wait()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
