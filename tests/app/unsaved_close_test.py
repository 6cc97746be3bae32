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

Each click and key is made once: one that the window loses fails the test,
which says what the screen showed instead.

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

from quillon_window import (LIMIT, fail, focus, held, kill_all, looks, own_folders, pixels, read_log, start_quillon,
                            start_x, stop_quillon, wait_for)

TITLE = "Veltrin Архив"
QUILLON_TITLE = "Veltrin Quillon Legacy"
QUESTION = "Несохранённые изменения"
LOADED = "окно main: страница загружена: veltrin://app/"
ASKED = "окно main: страница просит подтвердить уход"
KEPT = "окно main: уход со страницы отменён"


def xdotool(*args):
    return subprocess.run(["xdotool", *args], capture_output=True, text=True).stdout.split()


def click(x, y):
    """One click at (x, y); the pointer then goes to the window's bottom
    right corner, where the tests look at nothing, so that its image on the
    screen is not taken for what the page drew. It stays in the window: with
    no window manager the keyboard goes where the pointer is."""
    xdotool("mousemove", "--sync", str(x), str(y), "click", "1", "mousemove", "--sync", "1090", "734")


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


def changed(screen, box, before, what, err_path):
    """Waits until box no longer shows `before` (its pixels taken earlier)."""
    wait_for(what, lambda: pixels(screen, box) != before, err_path=err_path,
             seen=lambda: "the same pixels still in " + looks(screen, box))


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
    wait_for("the page to load", lambda: LOADED in read_log(err_path), err_path=err_path)
    return wait_for("the window", lambda: visible(TITLE), err_path=err_path)[0]


def close(bin_dir, win):
    subprocess.run([os.path.join(bin_dir, "close_window"), win], check=True)


def asked_and_closed(bin_dir, proc, win, err_path, what):
    """Closes the window, which must ask; "Закрыть без сохранения" (after the
    default "Не закрывать") ends the program."""
    close(bin_dir, win)
    question = wait_for("the question (%s)" % what, lambda: ASKED in read_log(err_path) and visible(QUESTION),
                        err_path=err_path,
                        seen=lambda: "asked in the log: %s, question window: %s, the program's status: %s" % (
                            ASKED in read_log(err_path), visible(QUESTION), proc.poll()))[0]
    focus(question, err_path)
    xdotool("key", "Tab")
    xdotool("key", "Return")
    ended(proc, err_path)


# The page's background at the window's right edge: dimmed while a modal
# card is open.
BACKDROP = (1100, 600, 1101, 601)


def card_open(screen):
    return sum(pixels(screen, BACKDROP)[0]) < 600


# The card's title in its head.
CARD_TITLE = (257, 33, 420, 50)


def open_card(screen, err_path):
    """Opens the record card of the journal's one row with one click on the
    row, made as soon as the row is drawn, and clicks the card's head once
    its title is drawn."""
    # The row: the last line of text in the protocol number's column above
    # the card's footer (the toolbar and the column heading come before it).
    def row():
        lines = [y for y in range(150, 650) if dark(screen, (218, y, 246, y + 1))]
        return lines[-1] if lines and lines[-1] > 300 else None

    y = wait_for("the journal's row", row, err_path=err_path)
    click(300, y - 4)
    wait_for("the record card to open on the first click on its row", lambda: card_open(screen), err_path=err_path,
             seen=lambda: "the page's background at " + looks(screen, BACKDROP))
    wait_for("the card's title", lambda: dark(screen, CARD_TITLE), err_path=err_path,
             seen=lambda: looks(screen, CARD_TITLE))
    # The keys that follow need the card's controls all in place: the
    # signing tool's check fills in its lines and buttons a moment after the
    # title (a button added before «Задать срок» takes its Tab). The left
    # of the card's body, where each line and button starts, is awaited
    # still for a second.
    lines = (CARD_BODY[0] + 5, CARD_BODY[1], CARD_BODY[0] + 40, CARD_BODY[3])
    wait_for("the card's lines and buttons laid out and still", held(lambda: tuple(pixels(screen, lines)), 1.0),
             err_path=err_path, seen=lambda: looks(screen, lines))
    # A click on the card's head: the keys go on from there (the click that
    # opened the card left the keyboard's starting point wherever the pointer
    # was in the card).
    click(300, 30)


# The card's body, where its forms open.
CARD_BODY = (280, 95, 840, 720)


def focused_field(screen):
    """The top line of the card's text field that has the keyboard focus, or
    None: the one line across the body drawn wholly in the accent colour (a
    focused field's ring; buttons in that colour are narrower)."""
    x0, y0, x1, y1 = CARD_BODY
    got = pixels(screen, CARD_BODY)
    width = x1 - x0
    for i in range(y1 - y0):
        if all(r > 90 and g < 50 and b < 50 for r, g, b in got[i * width:(i + 1) * width]):
            return y0 + i
    return None


def fill_card_form(screen, err_path, what, texts):
    """Types `texts` into the fields of the card's form `what`, which opens
    with the focus in its first field, going on to the next field with Tab;
    each typing is awaited where it shows, inside the focused field."""
    top = None
    for i, text in enumerate(texts):
        if i:
            xdotool("key", "Tab")
        before = top
        top = wait_for("the focus in field %d of %s" % (i + 1, what),
                       lambda: (lambda f: f if f is not None and f != before else None)(focused_field(screen)),
                       err_path=err_path,
                       seen=lambda: "the card open: %s; a focused field's ring at %s; the card's body %s" % (
                           card_open(screen), focused_field(screen), looks(screen, CARD_BODY)))
        xdotool("type", "--delay", "30", text)
        inside = (CARD_BODY[0], top + 8, CARD_BODY[2], top + 32)
        wait_for("%r typed into field %d of %s" % (text, i + 1, what), lambda: dark(screen, inside),
                 err_path=err_path, seen=lambda: "inside the field " + looks(screen, inside))


def record_card_deadline(bin_dir, work, screen):
    """A date and a basis typed into the card's «Задать срок»."""
    proc, err_path = start(bin_dir, work, 3, seeded=True)
    win = window(err_path)
    open_card(screen, err_path)
    # From the head over the close button to «Задать срок».
    xdotool("key", "Tab", "Tab", "Return")
    fill_card_form(screen, err_path, "the card's deadline form (Tab, Tab, Enter from the card's head)",
                   ["31.12.2030", "Order 1"])
    asked_and_closed(bin_dir, proc, win, err_path, "the card's deadline")
    return proc


def record_card_issue(bin_dir, work, screen):
    """A recipient and a basis typed into the card's issue form."""
    proc, err_path = start(bin_dir, work, 4, seeded=True)
    win = window(err_path)
    open_card(screen, err_path)
    # To the close button, then back round to the card's last button,
    # «Оформить выдачу»; its form takes the focus in its first field.
    xdotool("key", "Tab", "shift+Tab", "Return")
    fill_card_form(screen, err_path, "the card's issue form (Tab, Shift+Tab, Enter from the card's head)",
                   ["Romashka LLC", "Court request"])
    asked_and_closed(bin_dir, proc, win, err_path, "the card's issue form")
    return proc


def quillon_settings(bin_dir, screen):
    """A proxy host and port typed into the quillon edition's settings."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        bridge = "127.0.0.1:%d" % s.getsockname()[1]
    proc, work, err_path, err = start_quillon(bin_dir, GDK_BACKEND="x11", VELTRIN_QUILLON_LOCAL_ADDRESS=bridge)
    try:
        wait_for("the quillon page to load", lambda: LOADED in read_log(err_path), err_path=err_path)
        win = wait_for("the quillon window", lambda: visible(QUILLON_TITLE), err_path=err_path)[0]
        # The sidebar's settings button, drawn once the page is up.
        button = (74, 694, 94, 714)
        wait_for("the settings button", lambda: dark(screen, button, 384), err_path=err_path,
                 seen=lambda: looks(screen, button))
        proxy = (250, 250, 264, 268)
        before = pixels(screen, proxy)
        click(83, 703)
        # The click below needs «Использовать прокси» where it is aimed: its
        # box drawn in place of the journal (an outline darker than the page)
        # and no longer changing while the view is laid out.
        wait_for("«Использовать прокси» drawn and still on the settings view",
                 held(lambda: (lambda now: tuple(now) if now != before and any(sum(p) < 660 for p in now) else None)(
                     pixels(screen, proxy))), err_path=err_path, seen=lambda: looks(screen, proxy))
        # «Использовать прокси» enables the proxy's fields (its protocol's
        # «HTTP» turns from grey to black) and shows «Требуется авторизация»
        # above them, which moves them down.
        protocol = (278, 371, 318, 391)
        click(256, 259)
        wait_for("the proxy's fields enabled by a click on «Использовать прокси»", lambda: dark(screen, protocol),
                 err_path=err_path, seen=lambda: "at the protocol's place " + looks(screen, protocol))
        # The host and the port, each clicked once: its typing, darker than
        # its placeholder, shows inside it.
        for what, x, text, inside in (("host", 500, "proxy.example", (432, 366, 575, 396)),
                                      ("port", 650, "3128", (594, 366, 710, 396))):
            click(x, 381)
            xdotool("type", "--delay", "30", text)
            wait_for("the typing in the proxy %s field" % what, lambda: dark(screen, inside), err_path=err_path,
                     seen=lambda: "inside the field " + looks(screen, inside))
        asked_and_closed(bin_dir, proc, win, err_path, "the quillon settings")
    finally:
        stop_quillon(proc, work, err)


def ended(proc, err_path):
    try:
        status = proc.wait(LIMIT)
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
        link = (23, 650, 43, 670)
        wait_for("the settings link", lambda: dark(screen, link, 384), err_path=err_path,
                 seen=lambda: looks(screen, link))
        click(33, 660)
        # The link of the screen shown is tinted.
        tint = (16, 645, 17, 646)
        wait_for("the settings screen", lambda: pixels(screen, tint)[0] != (255, 255, 255), err_path=err_path,
                 seen=lambda: "the settings link's background " + looks(screen, tint))
        # The address field once it is laid out: its placeholder, grey.
        placeholder = (138, 294, 222, 310)
        wait_for("the address field's placeholder",
                 lambda: any(300 < sum(p) < 650 for p in pixels(screen, placeholder)), err_path=err_path,
                 seen=lambda: looks(screen, placeholder))
        # The address field, focused by one click, takes the typing; the
        # typed text, darker than the placeholder, shows it arrived.
        inside = (135, 290, 1050, 316)
        click(500, 302)
        xdotool("type", "--delay", "30", "typed.example")
        wait_for("the typing in the address field", lambda: dark(screen, inside), err_path=err_path,
                 seen=lambda: "inside the field " + looks(screen, inside))

        close(bin_dir, win)
        # The question's window as it was found (a second search may come
        # while the X server is still mapping it).
        question = wait_for("the question", lambda: read_log(err_path).count(ASKED) == 1 and visible(QUESTION),
                            err_path=err_path,
                            seen=lambda: "%d questions in the log, question window: %s, the program's status: %s" % (
                                read_log(err_path).count(ASKED), visible(QUESTION), proc.poll()))[0]
        if proc.poll() is not None:
            fail("the program ended with the question open", err_path)
        # Escape keeps the window.
        focus(question, err_path)
        xdotool("key", "Escape")
        wait_for("the window kept", lambda: KEPT in read_log(err_path) and not visible(QUESTION), err_path=err_path,
                 seen=lambda: "kept in the log: %s, question window: %s" % (KEPT in read_log(err_path),
                                                                           visible(QUESTION)))
        # A search on a loaded machine may miss the window once: asked again.
        wait_for("the window kept on screen", lambda: visible(TITLE) or proc.poll() is not None, err_path=err_path)

        # The journal shown instead: the form waits behind it, and the
        # window asks again; "Закрыть без сохранения" (after the default
        # "Не закрывать") closes it. The page that answers the click shows
        # that the program lives on after the question was turned down.
        head = (89, 10, 400, 40)
        before = pixels(screen, head)
        click(33, 75)
        changed(screen, head, before, "the journal", err_path)
        if proc.poll() is not None or not visible(TITLE):
            fail("the program ended although the clerk kept its window (status %s)" % proc.poll(), err_path)
        close(bin_dir, win)
        question = wait_for("the question again",
                            lambda: read_log(err_path).count(ASKED) == 2 and visible(QUESTION), err_path=err_path,
                            seen=lambda: "%d questions in the log, question window: %s, the program's status: %s" % (
                                read_log(err_path).count(ASKED), visible(QUESTION), proc.poll()))[0]
        focus(question, err_path)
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
