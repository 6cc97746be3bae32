#!/usr/bin/env python3
"""The archive edition's journal in its own window on an X server of its
own, clicked the moment its first row is painted: that first click opens the
row's card; Escape closes it and gives the focus back to the row, and Enter
on the row opens the card again. Four launches, each over a profile with one
set imported through the real store (by the test host): two with no archive
server, two with one configured that cannot be reached, whose connection
check says so in the journal's head while the journal is first drawn.

As root the profile lies on a private tmpfs of a mount namespace of its own
(root takes only a profile no other user can change); otherwise in a
temporary folder. The X server writes its screen to a file, from which the
test reads what the page has drawn.

Argument: the folder of the built executables."""
import os
import secrets
import shutil
import subprocess
import sys
import tempfile

from quillon_window import (LIMIT, fail, held, kill_all, looks, own_folders, pixels, read_log, settles, start_x,
                            wait_for)

LOADED = "окно main: страница загружена: veltrin://app/"
CHECKED = "проверка связи с архивом"
# The window is 1120×740 at the screen's corner (no window manager places
# it). The grid's first column of text (the set's ID) and a stretch of the
# grid's empty area below the row (also when the head's connection text moves
# the grid down), left of where the card is drawn.
ID_COLUMN = (125, 200)
EMPTY = (120, 480, 225, 560)
# The card's backdrop (45 % of a near-black) over the page's white leaves
# the empty area at about 150 in brightness; without the card it is near
# 255.
CARD_BELOW = 200

# Makes the profile (with one set) and starts the archive edition on it.
# $1 the profile, $2 the folder of the executables, $3 "server" for the
# archive connection the test host gives a seeded profile (a server on a
# reserved name, which no machine reaches); as root after a private tmpfs is
# mounted on /mnt.
SEED_AND_RUN = r'''
set -e
mkdir -p "$1/VeltrinStorage"
[ "$3" = server ] || echo '{}' > "$1/VeltrinStorage/settings.json"
"$2/veltrin-testhost" --storage archive --profile "$1/VeltrinStorage" --seed-sets 1 --seed-only
export VELTRIN_STORAGE_PROFILE="$1"
exec "$2/veltrin-archive"
'''


def brightness(screen, box):
    got = pixels(screen, box)
    return sum(sum(p) for p in got) / (3 * len(got))


def first_row(screen):
    """The middle line of the journal's one row once it is painted, else None:
    the lowest band of dark text in the ID column, below the header's."""
    column = pixels(screen, (ID_COLUMN[0], 250, ID_COLUMN[1], 560))
    width = ID_COLUMN[1] - ID_COLUMN[0]
    dark = [any(sum(p) < 250 for p in column[i * width:(i + 1) * width]) for i in range(310)]
    bands = []
    for i, d in enumerate(dark):
        if d and (i == 0 or not dark[i - 1]):
            bands.append([i, i])
        elif d:
            bands[-1][1] = i
    # The header's title and the row's text; the filter box's placeholder is
    # lighter than either.
    if len(bands) < 2:
        return None
    top, bottom = bands[-1]
    return 250 + (top + bottom) // 2


def xdotool(*args):
    subprocess.run(["xdotool", *args], check=True, capture_output=True)


def start(bin_dir, work, run, server):
    """The archive edition over a seeded profile of its own: (process, stderr path)."""
    env = own_folders(os.path.join(work, "home-%d" % run))
    if os.geteuid() == 0:
        # A name of its own: two runs at once are two instances.
        profile = "/mnt/%s/profile" % secrets.token_hex(8)
        script = 'mount -t tmpfs -o mode=0755 tmpfs /mnt && mkdir -p -m 0700 "$(dirname "$1")" && ' + SEED_AND_RUN
        cmd = ["unshare", "--mount", "--propagation", "private", "sh", "-c", script, "sh", profile, bin_dir,
               "server" if server else ""]
    else:
        profile = os.path.join(work, "profile-%d" % run)
        cmd = ["sh", "-c", SEED_AND_RUN, "sh", profile, bin_dir, "server" if server else ""]
    err_path = os.path.join(work, "archive-%d.err" % run)
    with open(err_path, "w") as err:
        proc = subprocess.Popen(cmd, env=env, stderr=err, stdout=subprocess.DEVNULL)
    return proc, err_path


def main():
    bin_dir = sys.argv[1]
    work = tempfile.mkdtemp()
    procs = []
    xvfb, screen = start_x(work)
    try:
        for run in range(1, 5):
            server = run > 2
            proc, err_path = start(bin_dir, work, run, server)
            procs.append(proc)
            wait_for("the page to load", lambda: LOADED in read_log(err_path), err_path=err_path)
            row = wait_for("the journal's row", lambda: first_row(screen), err_path=err_path,
                           seen=lambda: "the ID column " + looks(screen, (ID_COLUMN[0], 250, ID_COLUMN[1], 560)))
            # At once: the grid is still settling (fonts, widths, focus).
            xdotool("mousemove", "--sync", "160", str(row), "click", "1")
            # The card's backdrop dims the page behind it; its brightness is
            # taken once the backdrop has stopped changing (it may fade in).
            shown = settles(held(lambda: (lambda b: b if b < CARD_BELOW else None)(brightness(screen, EMPTY))))
            if not shown:
                fail("launch %d: the first click on the row at first paint did not open its card: the empty area's "
                     "brightness is %.0f (the card's backdrop leaves it below %d)" % (
                         run, brightness(screen, EMPTY), CARD_BELOW), err_path)
            xdotool("key", "Escape")
            # The page without the card, laid out and still: the brightness
            # the card is told apart from.
            empty = wait_for("the card to close on Escape",
                             held(lambda: (lambda b: b if b > shown + 20 else None)(brightness(screen, EMPTY))),
                             err_path=err_path, seen=lambda: "the empty area's brightness %.0f (%.0f with the card "
                                                             "open)" % (brightness(screen, EMPTY), shown))
            xdotool("key", "Return")
            wait_for("Enter on the row to open the card", lambda: brightness(screen, EMPTY) < empty - 20,
                     err_path=err_path, seen=lambda: "the empty area's brightness %.0f (%.0f without the card)" % (
                         brightness(screen, EMPTY), empty))
            if server:
                wait_for("the connection check's outcome", lambda: CHECKED in read_log(err_path), err_path=err_path)
            proc.terminate()
            proc.wait(LIMIT)
            # The next launch paints on an empty screen.
            wait_for("the window to go", lambda: first_row(screen) is None, err_path=err_path)
        print("ok: at first paint the first click opens the row's card, with and without a connection check's "
              "outcome in the head, and Enter on the row opens it again")
    finally:
        kill_all(procs)
        xvfb.terminate()
        xvfb.wait()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
