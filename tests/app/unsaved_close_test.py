#!/usr/bin/env python3
"""The archive edition's window on an X server of its own, closed the way a
window manager's close button closes it.

- With nothing typed the window closes and the program ends with status 0,
  without a question.
- With an address typed into the settings and not saved, the window asks
  first ("Закрыть окно?"): Escape keeps the window and what was typed; asked
  again, "Закрыть без сохранения" closes it and the program ends with 0.

As root the profile lies on a private tmpfs of a mount namespace of its own
(root takes only a profile no other user can change); otherwise in a
temporary folder. The X server writes its screen to a file, from which the
test reads when the page has drawn what it clicks next.

Argument: the folder of the built executables."""
import os
import secrets
import shutil
import struct
import subprocess
import sys
import tempfile
import time

from quillon_window import fail, wait_for

TITLE = "Veltrin Архив"
QUESTION = "Несохранённые изменения"
LOADED = "окно main: страница загружена: veltrin://app/"
ASKED = "окно main: страница просит подтвердить уход"
KEPT = "окно main: уход со страницы отменён"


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
    """The screen's pixels in box (x0, y0, x1, y1) as (r, g, b)."""
    with open(screen, "rb") as f:
        data = f.read()
    header = struct.unpack(">25I", data[:100])
    size, width, bytes_per_line, colours = header[0], header[4], header[12], header[19]
    start = size + colours * 12
    x0, y0, x1, y1 = box
    out = []
    for y in range(y0, y1):
        line = start + y * bytes_per_line
        for x in range(x0, x1):
            b, g, r = data[line + x * 4], data[line + x * 4 + 1], data[line + x * 4 + 2]
            out.append((r, g, b))
    return out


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


def start(bin_dir, work, run):
    """The archive edition over a profile of its own: (process, stderr path)."""
    env = dict(os.environ)
    home = os.path.join(work, "home-%d" % run)
    for name in ("config", "runtime", "data", "cache"):
        os.makedirs(os.path.join(home, name))
    os.chmod(os.path.join(home, "runtime"), 0o700)
    env.update(XDG_CONFIG_HOME=os.path.join(home, "config"), XDG_RUNTIME_DIR=os.path.join(home, "runtime"),
               XDG_DATA_HOME=os.path.join(home, "data"), XDG_CACHE_HOME=os.path.join(home, "cache"), HOME=home)
    archive = os.path.join(bin_dir, "veltrin-archive")
    if os.geteuid() == 0:
        # A name of its own: two runs at once are two instances.
        profile = "/mnt/%s/profile" % secrets.token_hex(8)
        env["VELTRIN_STORAGE_PROFILE"] = profile
        cmd = ["unshare", "--mount", "--propagation", "private", "sh", "-c",
               'mount -t tmpfs -o mode=0755 tmpfs /mnt && mkdir -p -m 0700 "$1" && exec "$0"', archive, profile]
    else:
        env["VELTRIN_STORAGE_PROFILE"] = os.path.join(work, "profile-%d" % run)
        cmd = [archive]
    err_path = os.path.join(work, "archive-%d.err" % run)
    with open(err_path, "w") as err:
        proc = subprocess.Popen(cmd, env=env, stderr=err)
    return proc, err_path


def log(err_path):
    with open(err_path, encoding="utf-8", errors="replace") as f:
        return f.read()


def window(err_path):
    wait_for("the page to load", lambda: LOADED in log(err_path), 60, err_path)
    return wait_for("the window", lambda: visible(TITLE), 30, err_path)[0]


def close(bin_dir, win):
    subprocess.run([os.path.join(bin_dir, "close_window"), win], check=True)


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
        if ASKED in log(err_path):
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
            deadline = time.monotonic() + 10
            while not typed() and time.monotonic() < deadline:
                time.sleep(0.05)
            if typed():
                break
        else:
            fail("the typing never showed in the address field", err_path)

        close(bin_dir, win)
        # The question's window as it was found (a second search may come
        # while the X server is still mapping it).
        question = wait_for("the question", lambda: log(err_path).count(ASKED) == 1 and visible(QUESTION), 20,
                            err_path)[0]
        if proc.poll() is not None:
            fail("the program ended with the question open", err_path)
        # Escape keeps the window.
        xdotool("windowfocus", "--sync", question)
        xdotool("key", "Escape")
        wait_for("the window kept", lambda: KEPT in log(err_path) and not visible(QUESTION), 20, err_path)
        time.sleep(0.5)
        if proc.poll() is not None or not visible(TITLE):
            fail("the window closed although the clerk kept it", err_path)

        # Asked again: "Закрыть без сохранения" (after the default "Не закрывать").
        close(bin_dir, win)
        question = wait_for("the question again", lambda: log(err_path).count(ASKED) == 2 and visible(QUESTION), 20,
                            err_path)[0]
        xdotool("windowfocus", "--sync", question)
        xdotool("key", "Tab")
        xdotool("key", "Return")
        ended(proc, err_path)
        print("ok: an untouched window closes at once; one with unsaved input asks, Escape keeps it, "
              "\"Закрыть без сохранения\" closes it")
    finally:
        for proc in procs:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
        xvfb.terminate()
        xvfb.wait()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
