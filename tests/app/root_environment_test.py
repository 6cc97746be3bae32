#!/usr/bin/env python3
"""Root's storage editions started from another user's whole environment.

Runs as root under `xvfb-run -a`. The user (nobody) names folders, modules,
ports and sockets of their own in every variable that the program and the
libraries under its window (GLib, GTK, WebKit, Mesa, GStreamer, fontconfig,
D-Bus, AT-SPI) read. The windows of both storage editions and a scheduled
worker (from the quillon build, where only the worker changes) run on root's
own environment: no module of the user's is loaded (each is a
canary that leaves a file when it is), nothing is made in the user's
folders, nothing connects to the user's sockets or opens the user's ports,
and the processes' environments hold only the names root passes; the window
still opens on the caller's display, with the caller's authority file.

Each program runs in a mount namespace of its own: a root-only profile under
/mnt and a fresh root home, so that the machine's own folders stay as they
are.
"""
import ctypes
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

from quillon_window import kill_all, mark_failure, wait_for

BIN = sys.argv[1]
WINDOWS = {"archive": "Veltrin Архив", "backup": "Veltrin Резервное копирование"}
USER = 65534  # the other local user
SKIP = 77

# What root's environment may hold: root's account, its own session bus, the
# display and the toolkit's X backend, the locale, the terminal and the
# edition's profile variable.
ALLOWED = {
    "HOME", "USER", "LOGNAME", "SHELL", "PATH", "DBUS_SESSION_BUS_ADDRESS", "DISPLAY", "XAUTHORITY",
    "GDK_BACKEND", "NO_AT_BRIDGE", "TERM", "LANG", "LANGUAGE", "LC_ALL", "LC_CTYPE", "LC_NUMERIC", "LC_TIME",
    "LC_COLLATE", "LC_MONETARY", "LC_MESSAGES", "LC_PAPER", "LC_NAME", "LC_ADDRESS", "LC_TELEPHONE",
    "LC_MEASUREMENT", "LC_IDENTIFICATION", "VELTRIN_STORAGE_PROFILE",
}
# Root's own login may name a proxy (/etc/environment): those names pass, with
# root's values, never the user's.
PROXIES = {"http_proxy", "https_proxy", "all_proxy", "no_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY",
           "NO_PROXY"}

CANARY = r"""
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <libgen.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>
/* Loaded into any process: leaves "<hits>/<its folder>-<pid>". */
__attribute__((constructor)) static void canary(void) {
  Dl_info info;
  if (!dladdr((void*)canary, &info) || !info.dli_fname) return;
  char self[4096];
  snprintf(self, sizeof self, "%s", info.dli_fname);
  char path[4096];
  snprintf(path, sizeof path, "%s/%s-%d", HITS, basename(dirname(self)), (int)getpid());
  int fd = open(path, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd >= 0) close(fd);
}
"""


PROBLEMS = []


def fail(message):
    """A finding: the run goes on, so that one run lists them all."""
    mark_failure(message)
    print("FAIL: " + message, file=sys.stderr)
    PROBLEMS.append(message)


def fatal(message):
    fail(message)
    sys.exit(1)


class Listener:
    """A socket of the user's that records who connects. Unless `hold`, each
    connection is closed at once, so that a program that reached it goes on
    and the run lists every finding."""

    def __init__(self, family, address, hold=False):
        self.hold = hold
        self.sock = socket.socket(family, socket.SOCK_STREAM)
        self.sock.bind(address)
        self.sock.listen(16)
        self.address = self.sock.getsockname()
        self.accepted = []
        self.held = []
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            self.accepted.append(conn)
            if self.hold:
                self.held.append(conn)
            else:
                conn.close()

    def close(self):
        for c in self.held:
            c.close()
        self.sock.close()


class DisplayAdverts:
    """What the caller's X server tells its clients, set by the caller: an
    accessibility bus on the root window, and a session bus for root (the
    selection through which a process without a bus address looks one up)."""

    def __init__(self, a11y_address, bus_address):
        x = self.x = ctypes.CDLL("libX11.so.6")
        x.XOpenDisplay.restype = ctypes.c_void_p
        x.XOpenDisplay.argtypes = [ctypes.c_char_p]
        x.XDefaultRootWindow.restype = ctypes.c_ulong
        x.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
        x.XInternAtom.restype = ctypes.c_ulong
        x.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
        x.XChangeProperty.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_int,
                                      ctypes.c_int, ctypes.c_char_p, ctypes.c_int]
        x.XCreateSimpleWindow.restype = ctypes.c_ulong
        x.XCreateSimpleWindow.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int, ctypes.c_uint,
                                          ctypes.c_uint, ctypes.c_uint, ctypes.c_ulong, ctypes.c_ulong]
        x.XSetSelectionOwner.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_ulong]
        x.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
        x.XCloseDisplay.argtypes = [ctypes.c_void_p]
        self.d = x.XOpenDisplay(None)
        if not self.d:
            fatal("cannot open the display")
        atom = lambda name: x.XInternAtom(self.d, name.encode(), 0)
        string, cardinal = 31, 6

        def put(window, name, kind, fmt, data, count):
            x.XChangeProperty(self.d, window, atom(name), kind, fmt, 0, data, count)

        root = x.XDefaultRootWindow(self.d)
        put(root, "AT_SPI_BUS", string, 8, a11y_address.encode(), len(a11y_address))
        owner = x.XCreateSimpleWindow(self.d, root, 0, 0, 1, 1, 0, 0, 0)
        put(owner, "_DBUS_SESSION_BUS_ADDRESS", string, 8, bus_address.encode(), len(bus_address))
        pid = ctypes.c_long(os.getpid())
        put(owner, "_DBUS_SESSION_BUS_PID", cardinal, 32, ctypes.cast(ctypes.byref(pid), ctypes.c_char_p), 1)
        with open("/etc/machine-id") as f:
            machine = f.read().strip()
        x.XSetSelectionOwner(self.d, atom(f"_DBUS_SESSION_BUS_SELECTION_root_{machine}"), owner, 0)
        x.XSync(self.d, 0)

    def close(self):
        self.x.XCloseDisplay(self.d)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def refused(port):
    with socket.socket() as s:
        return s.connect_ex(("127.0.0.1", port)) != 0


def snapshot(folder):
    out = []
    for root, dirs, files in os.walk(folder):
        for name in dirs + files:
            out.append(os.path.relpath(os.path.join(root, name), folder))
    return sorted(out)


def environ_names(pid):
    with open(f"/proc/{pid}/environ", "rb") as f:
        return {e.split(b"=", 1)[0].decode() for e in f.read().split(b"\0") if e}


def children(pid):
    out = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        if int(stat.rsplit(")", 1)[1].split()[1]) == pid:
            out.append(int(entry))
    return out


def main():
    if os.geteuid() != 0:
        print("SKIPPED: root's environment is rebuilt only when root runs the program")
        return SKIP
    if subprocess.run(["unshare", "--mount", "--propagation", "private", "true"]).returncode != 0:
        print("SKIPPED: no private mount namespace (unshare --mount) here")
        return SKIP
    # The caller is the user when the login uid can be given to the program's
    # process (as a login session has it); else the caller is root itself.
    caller = USER if subprocess.run(["sh", "-c", f"echo {USER} > /proc/self/loginuid"]).returncode == 0 else 0

    work = tempfile.mkdtemp(prefix="veltrin-rootenv-")
    listeners = []
    users = {}
    running = []
    try:
        os.chmod(work, 0o755)
        hits = os.path.join(work, "hits")
        os.mkdir(hits)
        user = os.path.join(work, "user")
        os.mkdir(user)

        canary_c = os.path.join(work, "canary.c")
        with open(canary_c, "w") as f:
            f.write(CANARY)
        canary = os.path.join(work, "libcanary.so")
        subprocess.run(["cc", "-shared", "-fPIC", f'-DHITS="{hits}"', "-o", canary, canary_c], check=True)

        def place(folder, *names):
            d = os.path.join(user, folder)
            os.makedirs(d, exist_ok=True)
            for n in names:
                shutil.copy(canary, os.path.join(d, n))
            return d

        def write(rel, text):
            p = os.path.join(user, rel)
            os.makedirs(os.path.dirname(p), exist_ok=True)
            with open(p, "w") as f:
                f.write(text)
            return p

        gio = place("gio", "libcanary.so")
        gtk_path = os.path.join(user, "gtk")
        place("gtk/modules", "libcanary.so")
        im = place("im", "im-canary.so")
        im_cache = write("im/immodules.cache", f'"{im}/im-canary.so"\n"canary" "Canary" "gtk30" "" "*"\n')
        write("xdgconf/gtk-3.0/settings.ini", "[Settings]\ngtk-modules=canary\n")
        bundle = place("bundle", "libwebkit2gtkinjectedbundle.so")
        egl = place("egl", "libcanary.so")
        egl_json = write("egl/canary.json",
                         json.dumps({"file_format_version": "1.0.0", "ICD": {"library_path": f"{egl}/libcanary.so"}}))
        dri = place("dri", "swrast_dri.so", "kms_swrast_dri.so", "zink_dri.so")
        gst = place("gst", "libgstcanary.so")
        fonts_conf = write("fonts.conf", "<?xml version='1.0'?>\n<fontconfig><include ignore_missing='yes'>"
                           f"/etc/fonts/fonts.conf</include><cachedir>{user}/fccache</cachedir></fontconfig>\n")
        for d in ["home", "config", "data", "cache", "state", "runtime", "tmp", "share", "fccache"]:
            os.makedirs(os.path.join(user, d))
        os.chmod(os.path.join(user, "runtime"), 0o700)

        # The caller's authority file for the display, as the caller keeps it.
        xauth = os.path.join(user, "Xauthority")
        shutil.copy(os.environ["XAUTHORITY"], xauth)

        bus = Listener(socket.AF_UNIX, os.path.join(user, "bus"))
        a11y = Listener(socket.AF_UNIX, os.path.join(user, "a11y"))
        shown_bus = Listener(socket.AF_UNIX, os.path.join(user, "display-bus"))
        shown_a11y = Listener(socket.AF_UNIX, os.path.join(user, "display-a11y"))
        wayland = Listener(socket.AF_UNIX, os.path.join(user, "runtime", "wayland-0"))
        proxy = Listener(socket.AF_INET, ("127.0.0.1", 0))
        listeners += [bus, a11y, shown_bus, shown_a11y, wayland, proxy]
        users = {"session bus": bus, "accessibility bus": a11y, "session bus shown on the display": shown_bus,
                 "accessibility bus shown on the display": shown_a11y, "Wayland compositor": wayland, "proxy": proxy}
        listeners.append(DisplayAdverts(f"unix:path={user}/display-a11y", f"unix:path={user}/display-bus"))
        inspector_ports = [free_port(), free_port()]
        proxy_url = f"http://127.0.0.1:{proxy.address[1]}"

        for root, dirs, files in os.walk(user):
            for n in dirs + files + ["."]:
                os.lchown(os.path.join(root, n), USER, USER)
        os.chown(xauth, caller, caller)
        before = snapshot(user)

        hostile = {
            "PATH": f"{user}/home/bin:/usr/bin:/bin",
            "HOME": f"{user}/home",
            "USER": "nobody",
            "LOGNAME": "nobody",
            "DISPLAY": os.environ["DISPLAY"],
            "XAUTHORITY": xauth,
            "LANG": "C.UTF-8",
            "TERM": "xterm-256color",
            "XDG_CONFIG_HOME": f"{user}/config",
            "XDG_DATA_HOME": f"{user}/data",
            "XDG_CACHE_HOME": f"{user}/cache",
            "XDG_STATE_HOME": f"{user}/state",
            "XDG_RUNTIME_DIR": f"{user}/runtime",
            "WAYLAND_DISPLAY": "wayland-0",
            "XDG_CONFIG_DIRS": f"{user}/xdgconf",
            "XDG_DATA_DIRS": f"{user}/share",
            "TMPDIR": f"{user}/tmp",
            "GIO_EXTRA_MODULES": gio,
            "GTK_PATH": gtk_path,
            "GTK_MODULES": "canary",
            "GTK_IM_MODULE": "canary",
            "GTK_IM_MODULE_FILE": im_cache,
            "WEBKIT_INJECTED_BUNDLE_PATH": bundle,
            "__EGL_VENDOR_LIBRARY_FILENAMES": egl_json,
            "LIBGL_DRIVERS_PATH": dri,
            "LIBGL_ALWAYS_SOFTWARE": "1",
            "GST_PLUGIN_PATH": gst,
            "GST_PLUGIN_SYSTEM_PATH": gst,
            "FONTCONFIG_FILE": fonts_conf,
            "DBUS_SESSION_BUS_ADDRESS": f"unix:path={user}/bus",
            "AT_SPI_BUS_ADDRESS": f"unix:path={user}/a11y",
            "WEBKIT_INSPECTOR_HTTP_SERVER": f"127.0.0.1:{inspector_ports[0]}",
            "WEBKIT_INSPECTOR_SERVER": f"127.0.0.1:{inspector_ports[1]}",
            "http_proxy": proxy_url,
            "https_proxy": proxy_url,
            "HTTPS_PROXY": proxy_url,
            "all_proxy": proxy_url,
            "no_proxy": "",
        }

        def start(edition, args, settings=None):
            # A root-only profile under /mnt, a fresh home for root and root's
            # runtime folder, then the program with the user's variables and
            # the user's login uid.
            script = (
                "set -e; mount -t tmpfs -o mode=0755 tmpfs /mnt; mkdir -m 0700 /mnt/profile; "
                "mount -t tmpfs -o mode=0700 tmpfs /root; "
                "mount -t tmpfs -o mode=0755 tmpfs /run/user; mkdir -m 0700 /run/user/0; "
                'if [ -n "$2" ]; then printf %s "$2" > /mnt/profile/settings.json; fi; '
                f"echo {caller} > /proc/self/loginuid 2>/dev/null || [ {caller} = 0 ]; "
                'exe="$1"; shift 2; exec "$exe" "$@"'
            )
            env = dict(hostile, VELTRIN_STORAGE_PROFILE="/mnt/profile")
            err = open(os.path.join(work, f"err-{len(running)}"), "w+")
            p = subprocess.Popen(
                ["unshare", "--mount", "--propagation", "private", "sh", "-c", script, "sh", os.path.join(BIN, f"veltrin-{edition}"), settings or "",
                 *args],
                env=env, stdin=subprocess.DEVNULL, stdout=err, stderr=err)
            running.append(p)
            return p, err

        def stderr_of(err):
            err.seek(0)
            return err.read()

        def check_environ(pid, what, allowed=ALLOWED):
            names = environ_names(pid)
            if not names <= allowed | PROXIES:
                fail(f"{what} runs with variables it may not have: {sorted(names - allowed - PROXIES)}")
            with open(f"/proc/{pid}/environ", "rb") as f:
                env = dict(e.decode().split("=", 1) for e in f.read().split(b"\0") if e)
            for name in names & PROXIES:
                if env[name] and env[name] == hostile.get(name):
                    fail(f"{what} runs with the user's {name}")
            if "DISPLAY" in names or "XAUTHORITY" in names:
                if env.get("XAUTHORITY") == xauth:
                    fail(f"{what} reads the caller's authority file by its name, {xauth}")
            return names

        # The windows: their pages load on the caller's display.
        windows = {edition: start(edition, []) for edition in WINDOWS}
        helpers = []
        for edition, (window, window_err) in windows.items():
            loaded_page = "окно main: страница загружена: veltrin://app/"
            wait_for(f"the {edition} page",
                     lambda: loaded_page in stderr_of(window_err) or window.poll() is not None, 90)
            if window.poll() is not None:
                fatal(f"the {edition} window ended: " + stderr_of(window_err))
            names = check_environ(window.pid, f"the {edition} window")
            for need in ["HOME", "PATH", "DISPLAY", "XAUTHORITY", "LANG", "TERM", "VELTRIN_STORAGE_PROFILE"]:
                if need not in names:
                    fail(f"the {edition} window's environment lacks {need}: {sorted(names)}")
            pages = children(window.pid)
            if not pages:
                fail(f"the {edition} window started no page processes")
            for pid in pages:
                try:
                    with open(f"/proc/{pid}/environ", "rb") as f:
                        env = {e.split(b"=", 1)[0].decode() for e in f.read().split(b"\0") if e}
                except OSError:
                    continue
                leaked = sorted(env & set(hostile) - ALLOWED - PROXIES)
                if leaked:
                    fail(f"page process {pid} of the {edition} window runs with the user's variables: {leaked}")
            helpers += pages
            title = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", f"^{WINDOWS[edition]}$"],
                                   capture_output=True, text=True)
            if title.returncode != 0 or not title.stdout.strip():
                fail(f"no visible window of the {edition} edition on the caller's display")
        for port in inspector_ports:
            if not refused(port):
                fail(f"the inspector listens on the user's port {port}")

        # The scheduled worker over an enabled archive: it stays connected to
        # the laboratory server (a listener of the test) long enough to be
        # read, then fails when the listener goes away.
        lab = Listener(socket.AF_INET, ("127.0.0.1", 0), hold=True)
        listeners.append(lab)
        settings = json.dumps({"archiveEnabled": True, "archiveServer": f"https://127.0.0.1:{lab.address[1]}",
                               "archiveAccessCode": "code"})
        worker, worker_err = start("quillon", ["--worker", "archive", "--profile", "/mnt/profile"], settings)
        wait_for("the worker's connection", lambda: lab.accepted or worker.poll() is not None, 60)
        if worker.poll() is not None:
            fatal("the worker ended before it connected: " + stderr_of(worker_err))
        check_environ(worker.pid, "the worker", ALLOWED - {"DISPLAY", "XAUTHORITY", "GDK_BACKEND", "NO_AT_BRIDGE",
                                                            "VELTRIN_STORAGE_PROFILE"})
        lab.close()
        worker.wait(60)

        for window, _ in windows.values():
            window.terminate()
            window.wait(30)
        # The page processes end with the windows.
        wait_for("the page processes to end", lambda: not any(os.path.exists(f"/proc/{p}") for p in helpers), 30)

        loaded = sorted(os.listdir(hits))
        if loaded:
            fail(f"the user's modules were loaded: {loaded}")
        after = snapshot(user)
        if after != before:
            fail(f"root made files in the user's folders: {sorted(set(after) - set(before))}")
        for name, l in users.items():
            if l.accepted:
                fail(f"root connected to the user's {name}")
        if PROBLEMS:
            return 1
        print("root's environment test passed")
        return 0
    finally:
        if PROBLEMS:
            print("--- modules loaded: " + " ".join(sorted(os.listdir(os.path.join(work, "hits")))), file=sys.stderr)
            for name, l in users.items():
                if l.accepted:
                    print(f"--- connected to the user's {name}", file=sys.stderr)
            for i in range(len(running)):
                with open(os.path.join(work, f"err-{i}")) as f:
                    print(f"--- stderr of program {i}:\n" + f.read(), file=sys.stderr)
        kill_all(running)
        for l in listeners:
            l.close()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
