#!/usr/bin/env python3
"""The desktop program as a user meets it: started under an X server with a window manager,
a session bus and a keyring (with_display.sh gives each case its own HOME and XDG folders),
against brennic-standin on loopback. Windows are found and driven with xdotool, wmctrl and
xwininfo; screenshots go to $BRENNIC_ARTIFACTS.

Usage: cases.py --list
       cases.py BRENNIC NODE STANDIN CASE
"""

import json
import os
import re
import shutil
import signal
import subprocess
import sys
import time
from pathlib import Path

sys.dont_write_bytecode = True  # nothing written into the source tree
HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent.parent.parent / "tests" / "e2e"))
sys.path.insert(0, str(HERE.parent))

from harness import (PROXY_VARIABLES, Failure, LineLog, Scenario, body_of, check,  # noqa: E402
                     wait_for)

SYSTEM_PYTHON = "/usr/bin/python3"  # Debian's, with python3-dbus and python3-gi
TITLE = "Brennic"
LIME = (0xC6, 0xFF, 0x3D)  # the page's accent colour
CARD = (0x0F, 0x0F, 0x17)  # the background of its cards and tiles
# The journal's line of a start after which neither a watcher nor a tray appeared for 30 s.
NO_HOST = r"\[info\] \[warn\] Kein Symbol in der Statusleiste: beim Start weder"


# What X clients say when a window they meet is destroyed under them, typically a window
# manager's frame that goes while its window is being unmapped (xwininfo: "X Error: 9: Bad
# Drawable ... Can't get frame geometry"; xprop and xdotool: "BadWindow").
X_GONE = re.compile(r"Bad ?(Window|Drawable|Match)")


def x_query(*command, missing_ok=False, none_found=(), bound=10):
    """The output of an X query that may meet windows vanishing asynchronously. A failure
    from a window destroyed during the query is asked again, within `bound` seconds; with
    `missing_ok` (a window that is not ours, which may go at any time) it gives None at once.
    Exit codes in `none_found` mean an empty answer (xdotool search: nothing matched)."""
    deadline = time.monotonic() + bound
    while True:
        done = subprocess.run(command, capture_output=True, text=True, timeout=30,
                              stdin=subprocess.DEVNULL)
        gone = X_GONE.search(done.stderr) is not None
        if done.returncode == 0 and not gone:
            return done.stdout
        if done.returncode in none_found and not gone:
            return ""
        if gone and missing_ok:
            return None
        if not gone or time.monotonic() > deadline:
            raise Failure(f"{command} ended with {done.returncode}: {done.stderr.strip()}")
        time.sleep(0.05)


def run(*command, timeout=10, check_rc=True):
    done = subprocess.run(command, capture_output=True, text=True, timeout=timeout,
                          stdin=subprocess.DEVNULL)
    if check_rc and done.returncode != 0:
        raise Failure(f"{command} ended with {done.returncode}: {done.stderr.strip()}")
    return done.stdout


class Program:
    """One start of the desktop program; its standard error is kept as a log."""

    def __init__(self, desktop, args, env):
        self.desktop = desktop
        self.index = desktop.next_index("brennic")
        self.proc = desktop.spawn([desktop.brennic_exe, *args], env=env,
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.out = LineLog(self.proc.stdout, desktop.logs / f"brennic{self.index}.out")
        self.err = LineLog(self.proc.stderr, desktop.logs / f"brennic{self.index}.err")

    def alive(self):
        return self.proc.poll() is None

    def wait(self, timeout=20):
        try:
            return self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            raise Failure(f"brennic did not end within {timeout} s")

    def journal(self, pattern):
        return [line for line in self.err.snapshot() if re.search(pattern, line)]


class Desktop(Scenario):
    """A Scenario with an X session around it: openbox, a fake default browser that writes
    down what it is asked to open, and the program's environment."""

    def __init__(self, brennic_exe, node_exe, standin_exe, name):
        super().__init__(node_exe, standin_exe, name)
        self.brennic_exe = brennic_exe
        self.programs = []

    def __enter__(self):
        super().__enter__()
        try:
            self._set_up()
        except BaseException:
            # Without this the logs would be lost and the processes left running.
            self.__exit__(*sys.exc_info())
            raise
        return self

    def _set_up(self):
        check(os.environ.get("DISPLAY"), "no DISPLAY: run the cases through with_display.sh")
        self.artifacts = Path(os.environ.get("BRENNIC_ARTIFACTS", self.root / "artifacts"))
        self.artifacts.mkdir(parents=True, exist_ok=True)
        self.wm = self.spawn(["openbox", "--sm-disable"], stdout=subprocess.DEVNULL,
                             stderr=open(self.logs / "openbox.err", "w"))

        def wm_ready():
            check(self.wm.poll() is None, f"openbox ended with {self.wm.returncode}")
            return subprocess.run(["wmctrl", "-m"], capture_output=True).returncode == 0
        wait_for(wm_ready, 60, "the window manager")
        self._fake_browser()
        self._keyring()

    def spawn(self, command, stdin=subprocess.DEVNULL, **kwargs):
        proc = subprocess.Popen(command, stdin=stdin, **kwargs)
        self._procs.append(proc)
        return proc

    def _keyring(self):
        """An unlocked login keyring on the session bus, a child of ours. --unlock reads the
        new keyring's password from stdin and needs the newline."""
        keyring = self.spawn(["gnome-keyring-daemon", "--foreground", "--unlock",
                              "--components=secrets"], stdin=subprocess.PIPE,
                             stdout=subprocess.DEVNULL,
                             stderr=open(self.logs / "keyring.err", "w"))
        keyring.stdin.write(b"\n")
        keyring.stdin.close()

        def owned():
            done = subprocess.run(
                ["dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus",
                 "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner",
                 "string:org.freedesktop.secrets"], capture_output=True, text=True)
            return "boolean true" in done.stdout
        wait_for(owned, 10, "the keyring on the session bus")

    def _fake_browser(self):
        self.opened = self.root / "opened.txt"
        script = self.root / "fake-browser.sh"
        script.write_text(f'#!/bin/sh\nprintf "%s\\n" "$1" >> "{self.opened}"\n')
        script.chmod(0o755)
        data_home = Path(os.environ.get("XDG_DATA_HOME", Path.home() / ".local/share"))
        config_home = Path(os.environ.get("XDG_CONFIG_HOME", Path.home() / ".config"))
        apps = data_home / "applications"
        apps.mkdir(parents=True, exist_ok=True)
        (apps / "fake-browser.desktop").write_text(
            "[Desktop Entry]\nType=Application\nName=Fake Browser\n"
            f"Exec={script} %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\n")
        config_home.mkdir(parents=True, exist_ok=True)
        (config_home / "mimeapps.list").write_text(
            "[Default Applications]\nx-scheme-handler/https=fake-browser.desktop\n"
            "x-scheme-handler/http=fake-browser.desktop\n")

    def opened_urls(self):
        return self.opened.read_text().splitlines() if self.opened.exists() else []

    def program_env(self, **extra):
        env = {k: v for k, v in os.environ.items()
               if not k.startswith("BRENNIC_") and k not in PROXY_VARIABLES}
        if self.standins:
            env.update(self.service.env)
        env["BRENNIC_LOG_STYLE"] = "never"
        env.setdefault("SPDLOG_LEVEL", "info")
        env.update({k: str(v) for k, v in extra.items() if v is not None})
        for k, v in extra.items():
            if v is None:
                env.pop(k, None)
        return env

    def start(self, *args, **env):
        program = Program(self, list(args), self.program_env(**env))
        self.programs.append(program)
        return program

    # ---- windows -------------------------------------------------------------------------

    def window_ids(self, visible_only=False):
        """The program's top-level windows: named Brennic and carrying the size hints (GTK
        names a few helper windows after the title too)."""
        command = ["xdotool", "search"]
        if visible_only:
            command.append("--onlyvisible")
        command += ["--name", f"^{TITLE}$"]
        found = []
        for w in x_query(*command, none_found=(1,)).split():
            # A helper window may be gone by now; it is not one of ours then.
            hints = x_query("xprop", "-id", w, "WM_NORMAL_HINTS", missing_ok=True)
            if hints and "minimum size: 720 by 560" in hints:
                found.append(int(w))
        return found

    def wait_window(self, timeout=30):
        ids = wait_for(lambda: self.window_ids(visible_only=True), timeout,
                       "the Brennic window to be shown")
        check(len(ids) == 1, f"{len(ids)} visible Brennic windows")
        return ids[0]

    def info(self, window, missing_ok=False):
        """xwininfo's fields; None for a window that is not ours and has gone (missing_ok)."""
        text = x_query("xwininfo", "-id", str(window), missing_ok=missing_ok)
        if text is None:
            return None
        return dict(re.findall(r"^\s*([A-Za-z -]+):\s+(.*)$", text, re.M))

    def mapped(self, window):
        return self.info(window).get("Map State") == "IsViewable"

    def wait_hidden(self, window, timeout=15):
        wait_for(lambda: not self.mapped(window), timeout, "the window to be hidden")

    def wait_shown(self, window, timeout=15):
        wait_for(lambda: self.mapped(window), timeout, "the window to be shown")

    def active_window(self):
        done = subprocess.run(["xdotool", "getactivewindow"], capture_output=True, text=True)
        return int(done.stdout.strip()) if done.returncode == 0 and done.stdout.strip() else None

    def screenshot(self, name, window=None):
        path = self.artifacts / f"{name}.png"
        target = ["-window", str(window)] if window else ["-window", "root"]
        run("import", *target, str(path), timeout=30)
        return path

    def colour_count(self, window, rgb):
        """How many pixels of the window have exactly this colour."""
        done = subprocess.run(["import", "-window", str(window), "-depth", "8", "rgb:-"],
                              capture_output=True, timeout=30)
        return done.stdout.count(bytes(rgb)) if done.returncode == 0 else 0

    def wait_drawn(self, window, test, what, timeout=30):
        """Waits until `test` holds for the window's counts of lime and card-coloured pixels:
        the connect screen has its lime button, the running view its tiles and cards and only
        a few lime letters."""
        def drawn():
            return test(self.colour_count(window, LIME), self.colour_count(window, CARD))
        wait_for(drawn, timeout, what, interval=0.3)
        time.sleep(0.3)

    def type_keys(self, window, *keys):
        for key in keys:
            run("xdotool", "key", "--clearmodifiers", key)
            time.sleep(0.05)

    def type_text(self, window, text):
        run("xdotool", "type", "--delay", "20", text, timeout=30)

    def focus(self, window):
        run("wmctrl", "-i", "-a", hex(window))
        wait_for(lambda: self.active_window() == window, 30, "the window to take the focus")


def locale_dir(root, name):
    """A generated locale in a folder of the case's own (LOCPATH), not the system's."""
    folder = root / "locales"
    folder.mkdir(exist_ok=True)
    lang = name.split(".")[0]
    if not (folder / name).exists():
        subprocess.run(["localedef", "-i", lang, "-f", "UTF-8", str(folder / name)],
                       capture_output=True, timeout=120)
    return folder


# ---- the window --------------------------------------------------------------------------

def case_window(d):
    """The window appears centred with its size, title and minimum, and cannot be made
    smaller; the data folder lies under XDG_DATA_HOME."""
    program = d.start(BRENNIC_FILE_SECRETS="")
    window = d.wait_window()
    info = d.info(window)
    check((info["Width"], info["Height"]) == ("880", "660"), f"window size {info}")
    hints = run("xprop", "-id", str(window), "WM_NORMAL_HINTS")
    check("program specified minimum size: 720 by 560" in hints, f"size hints: {hints}")
    check("maximum size" not in hints, f"a maximum size was set: {hints}")
    x, y = int(info["Absolute upper-left X"]), int(info["Absolute upper-left Y"])
    check(abs(x + 440 - 640) <= 20 and abs(y + 330 - 400) <= 40, f"not centred: {x},{y}")
    d.wait_drawn(window, lambda lime, card: lime > 5000, "the connect screen")
    d.screenshot("window-880x660", window)

    run("xdotool", "windowsize", str(window), "500", "400")
    time.sleep(0.5)
    info = d.info(window)
    check(int(info["Width"]) >= 720 and int(info["Height"]) >= 560,
          f"made smaller than the minimum: {info['Width']}x{info['Height']}")

    data = Path(os.environ["XDG_DATA_HOME"]) / "example.kalvex.brennic"
    wait_for(lambda: (data / "register.db").exists(), 10, "register.db in the XDG data folder")
    check(program.alive(), "the program ended")


def case_close_and_second_launch(d):
    """Closing hides the window and the process lives on; a later launch, with or without
    --hidden, ends with 0 and brings the first instance's window back."""
    program = d.start(BRENNIC_FILE_SECRETS="")
    window = d.wait_window()
    for later_args in ([], ["--hidden"]):
        run("wmctrl", "-i", "-c", hex(window))
        d.wait_hidden(window)
        time.sleep(0.5)
        check(program.alive(), "closing the window ended the program")
        later = d.start(*later_args, BRENNIC_FILE_SECRETS="")
        check(later.wait() == 0, f"a later launch {later_args} ended with {later.proc.returncode}")
        d.wait_shown(window)
        check(d.window_ids() == [window], f"a second window appeared: {d.window_ids()}")
        wait_for(lambda: d.active_window() == window, 30, "the window to come to the front")
    check(program.alive(), "the first instance ended")


def case_hidden_start(d):
    """--hidden starts with the window hidden; a later launch shows it."""
    watcher = Watcher(d)
    program = d.start("--hidden", BRENNIC_FILE_SECRETS="")
    window = wait_for(lambda: d.window_ids(), 30, "the window to exist")[0]
    # The window is made visible and hidden at the end of set-up: only then is it settled.
    # Set-up makes the item, which registers with the watcher from the event loop, after it.
    wait_for(lambda: watcher.events("registered"), 30, "set-up to be done")
    d.wait_hidden(window)
    time.sleep(1)
    check(not d.mapped(window) and program.alive(), "the hidden window came back by itself")
    later = d.start(BRENNIC_FILE_SECRETS="")
    check(later.wait() == 0, "the later launch did not end with 0")
    d.wait_shown(window)


def case_early_second_launch(d):
    """A plain launch 10 to 120 ms after a --hidden start, while the first instance may not
    yet run its event loop, is not lost: the window shows each time."""
    watcher = Watcher(d)
    for delay_ms in (10, 30, 50, 80, 120):
        registered = len(watcher.events("registered"))
        first = d.start("--hidden", BRENNIC_FILE_SECRETS="")
        time.sleep(delay_ms / 1000)  # the moment of the race under test, not a wait for a state
        later = d.start(BRENNIC_FILE_SECRETS="")
        # Whichever took the lock runs; the other hands over and ends with 0.
        ended = wait_for(lambda: [p for p in (first, later) if not p.alive()], 30,
                         f"one of the two starts {delay_ms} ms apart to end")
        check(len(ended) == 1 and ended[0].proc.returncode == 0,
              f"{delay_ms} ms: ended {[p.proc.returncode for p in ended]}")
        running = later if ended[0] is first else first
        # Its item registers with the watcher from the event loop, once set-up is done.
        wait_for(lambda: watcher.events("registered")[registered:], 30, "set-up to be done")
        window = wait_for(lambda: d.window_ids(visible_only=True), 60,
                          f"the window after a launch {delay_ms} ms into a hidden start")[0]
        d.wait_drawn(window, lambda lime, card: lime > 5000, "the connect screen", timeout=60)
        check(d.mapped(window) and running.alive(),
              f"{delay_ms} ms: the window did not stay shown")
        running.proc.terminate()
        running.wait()
        wait_for(lambda: not d.window_ids(), 30, "the ended instance's window to go")


def case_stale_socket(d):
    """After kill -9 the next start is not blocked by the socket left behind."""
    first = d.start(BRENNIC_FILE_SECRETS="")
    d.wait_window()
    runtime = Path(os.environ["XDG_RUNTIME_DIR"])
    check((runtime / "example.kalvex.brennic.sock").exists(), "no instance socket")
    first.proc.kill()
    first.wait()
    wait_for(lambda: not d.window_ids(), 30, "the killed instance's window to go")
    check((runtime / "example.kalvex.brennic.sock").exists(), "the stale socket is gone")
    second = d.start(BRENNIC_FILE_SECRETS="")
    d.wait_window()
    time.sleep(0.5)
    check(second.alive(), f"the new start ended with {second.proc.returncode}")


def case_startup_failures(d):
    """A data folder that is an ordinary file, and a register.db that is no database: the
    program ends with 101 and says why on standard error."""
    plain = d.root / "plain-file"
    plain.write_text("keep me")
    program = d.start(BRENNIC_FILE_SECRETS="", BRENNIC_DATA=plain)
    check(program.wait(30) == 101, f"ended with {program.proc.returncode}, not 101")
    program.err.join()
    err = "\n".join(program.err.snapshot())
    check("Brennic: Einrichtung fehlgeschlagen:" in err, f"no set-up failure report: {err}")
    check(plain.read_text() == "keep me", "the file given as data folder was changed")

    data = d.data_folder("garbage")
    (data / "register.db").write_bytes(b"this is not an SQLite database" * 100)
    program = d.start(BRENNIC_FILE_SECRETS="", BRENNIC_DATA=data)
    check(program.wait(30) == 101, f"ended with {program.proc.returncode}, not 101")
    program.err.join()
    err = "\n".join(program.err.snapshot())
    check("file is not a database" in err, f"no database text: {err}")


def case_journal_level(d):
    """The journal goes to standard error at level info; a filter for warnings hides it."""
    d.standin()
    data = d.paired_folder()
    program = d.start(BRENNIC_FILE_SECRETS="", BRENNIC_DATA=data)
    wait_for(lambda: program.journal(r"\[info\].*\[ok\] "), 60, "an ok line of the journal")
    program.proc.terminate()
    program.wait()

    quiet = d.start(BRENNIC_FILE_SECRETS="", BRENNIC_DATA=d.paired_folder("quiet"),
                    SPDLOG_LEVEL="warn")
    d.wait_window()
    time.sleep(8)  # long enough for the first synchronisation's lines
    check(not quiet.journal(r"\[ok\] "), f"ok lines under warn: {quiet.journal('ok')}")


# ---- status-bar item ---------------------------------------------------------------------

class Watcher:
    """The fake StatusNotifierWatcher and host (fake_sni_watcher.py) on the session bus."""

    def __init__(self, desktop):
        self.proc = desktop.spawn([SYSTEM_PYTHON, str(HERE.parent / "fake_sni_watcher.py")],
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                  stderr=open(desktop.logs / "watcher.err", "w"))
        self.out = LineLog(self.proc.stdout, desktop.logs / "watcher.out")
        wait_for(lambda: self.events("ready"), 30, "the fake watcher")

    def events(self, kind):
        found = []
        for line in self.out.snapshot():
            try:
                event = json.loads(line)
            except ValueError:
                continue
            if event.get("event") == kind:
                found.append(event)
        return found

    def send(self, line):
        self.proc.stdin.write((line + "\n").encode())
        self.proc.stdin.flush()

    def ask(self, line, kind, timeout=10):
        """Sends one command line and gives the watcher's answer of that kind."""
        before = len(self.events(kind))
        self.send(line)
        return wait_for(lambda: self.events(kind)[before:], timeout, kind)[0]


def tray_case(language, labels):
    def case(d):
        watcher = Watcher(d)
        program = d.start("--hidden", BRENNIC_FILE_SECRETS="", LANGUAGE=language, LANG=None,
                          LC_ALL=None, LC_MESSAGES=None)
        service = wait_for(lambda: watcher.events("registered"), 30,
                           "the item to register")[0]["service"]
        window = wait_for(lambda: d.window_ids(), 30, "the window to exist")[0]
        d.wait_hidden(window)
        check(not program.journal(NO_HOST), "a watcher was there, yet no host was reported")

        props = watcher.ask(f"props {service}", "props")["props"]
        check(props["Id"] == "tray" and props["ToolTip"][2] == "Brennic",
              f"item properties {props}")
        check(props["ItemIsMenu"] is False, f"the item is a menu only: {props}")
        check([p[:2] for p in props["IconPixmap"]] == [[44, 44]], f"icon {props['IconPixmap']}")

        layout = watcher.ask(f"layout {service}", "layout")["layout"]
        items = [(child[0], child[1].get("label")) for child in layout[2]]
        check([label for _, label in items] == labels, f"menu {items}")

        watcher.ask(f"call {service} Activate", "called")
        d.wait_shown(window)
        wait_for(lambda: d.active_window() == window, 30, "the window to take the focus")

        # The program may end before its answer to the click is out: no answer is awaited.
        watcher.send(f"click {service} {items[2][0]}")
        check(program.wait() == 0, f"quit ended with {program.proc.returncode}")
    case.__doc__ = f"The status-bar item over a StatusNotifierWatcher under {language}."
    return case


def click_tray_icon(d, window, shot):
    """Waits for the icon in the XEmbed tray and left-clicks it until the window shows."""
    def icon_geometry():
        """The icon's own window once the tray has embedded and shown it (its class is the
        item's id); the tray may still move it while it settles."""
        for w in x_query("xdotool", "search", "--classname", "^tray$", none_found=(1,)).split():
            info = d.info(int(w), missing_ok=True)
            if info and info.get("Map State") == "IsViewable" and int(info["Width"]) >= 8:
                return info
        return None
    wait_for(icon_geometry, 30, "the tray with the icon")
    d.screenshot(shot)

    def click_shows():
        # A click that lands while the tray still arranges the icon is simply tried again.
        info = icon_geometry()
        if info is None:
            return False
        x = int(info["Absolute upper-left X"]) + int(info["Width"]) // 2
        y = int(info["Absolute upper-left Y"]) + int(info["Height"]) // 2
        run("xdotool", "mousemove", str(x), str(y), "click", "1")
        try:
            d.wait_shown(window, timeout=3)
            return True
        except Failure:
            return False
    wait_for(click_shows, 30, "a left click on the tray icon to show the window")


def case_tray_fallback(d):
    """Without a watcher the item sits in an XEmbed tray: a left click shows the window."""
    tray = d.spawn(["trayer", "--edge", "top", "--align", "right", "--widthtype", "request",
                    "--height", "32", "--SetDockType", "true", "--transparent", "false"],
                   stdout=subprocess.DEVNULL, stderr=open(d.logs / "trayer.err", "w"))
    program = d.start("--hidden", BRENNIC_FILE_SECRETS="")
    window = wait_for(lambda: d.window_ids(), 30, "the window to exist")[0]
    d.wait_hidden(window)

    click_tray_icon(d, window, "tray-fallback")
    check(program.alive() and tray.poll() is None, "the program or the tray ended")


def case_no_status_host(d):
    """Neither a watcher nor a tray at start nor in the 30 s the program waits for one: the
    journal says so once, then. A tray that appears later still takes the icon, and a left
    click on it shows the window."""
    program = d.start("--hidden", BRENNIC_FILE_SECRETS="")
    started = time.monotonic()
    window = wait_for(lambda: d.window_ids(), 30, "the window to exist")[0]
    wait_for(lambda: program.journal(NO_HOST), 60, "the journal line on the missing host")
    waited = time.monotonic() - started
    check(waited >= 30, f"the missing host was reported {waited:.1f} s after start, before 30 s")
    d.wait_hidden(window)
    later = d.start(BRENNIC_FILE_SECRETS="")
    check(later.wait() == 0, "the later launch did not end with 0")
    d.wait_shown(window)
    run("wmctrl", "-i", "-c", hex(window))
    d.wait_hidden(window)

    tray = d.spawn(["trayer", "--edge", "top", "--align", "right", "--widthtype", "request",
                    "--height", "32", "--SetDockType", "true", "--transparent", "false"],
                   stdout=subprocess.DEVNULL, stderr=open(d.logs / "trayer.err", "w"))
    click_tray_icon(d, window, "tray-appeared-later")
    check(program.alive() and tray.poll() is None, "the program or the tray ended")
    lines = program.journal(NO_HOST)
    check(len(lines) == 1, f"the missing host was reported {len(lines)} times: {lines}")


def case_no_status_host_late_tray(d):
    """A --hidden start before the panel, as at login: a tray that comes 3 s after the
    program takes the icon, and once the program's 30 s of waiting for a host are over the
    journal has no line on a missing host."""
    program = d.start("--hidden", BRENNIC_FILE_SECRETS="")
    started = time.monotonic()
    window = wait_for(lambda: d.window_ids(), 30, "the window to exist")[0]
    # The icon's window, still unembedded, exists once set-up has made the item, and the
    # program's wait for a host began before it: the tray has to come after that.
    wait_for(lambda: x_query("xdotool", "search", "--classname", "^tray$", none_found=(1,)),
             30, "the item to be made")
    made = time.monotonic()
    d.wait_hidden(window)
    time.sleep(max(0.0, started + 3 - time.monotonic()))  # the panel's late start under test
    tray = d.spawn(["trayer", "--edge", "top", "--align", "right", "--widthtype", "request",
                    "--height", "32", "--SetDockType", "true", "--transparent", "false"],
                   stdout=subprocess.DEVNULL, stderr=open(d.logs / "trayer.err", "w"))
    click_tray_icon(d, window, "tray-late")
    # The program's own 30 s, counted from before the item was made, and a margin.
    wait_for(lambda: time.monotonic() - made >= 30 + 3, 45,
             "the program's time of waiting for a host to pass", interval=0.5)
    lines = program.journal(NO_HOST)
    check(not lines, f"a host appeared in time, yet the missing host was reported: {lines}")
    check(program.alive() and tray.poll() is None, "the program or the tray ended")


# ---- the page in the program -------------------------------------------------------------

def case_pairing_through_page(d):
    """The connect screen: a name typed and the button pressed pair the computer; the
    browser opens the confirmation page; once confirmed the identity lies in the keyring and
    the node checks in. Screenshots of each screen, also in the narrow layout."""
    service = d.standin("--username", "fenster-test")
    program = d.start(LANGUAGE="de", LANG=None, LC_ALL=None)  # the keychain store
    window = d.wait_window()
    d.wait_drawn(window, lambda lime, card: lime > 5000, "the connect screen")
    d.screenshot("connect-880x660", window)

    d.focus(window)
    d.type_keys(window, "Tab", "ctrl+a")
    d.type_text(window, "Fenster-PC")
    d.type_keys(window, "Tab", "Return")
    started = wait_for(lambda: [e for e in service.received("pairing")
                                if body_of(e) and "publicKey" in body_of(e)],
                       20, "the pairing request")
    check(body_of(started[0])["name"] == "Fenster-PC", f"name sent: {body_of(started[0])}")
    url = wait_for(d.opened_urls, 20, "the browser to open the confirmation page")[0]
    check(url.startswith("https://www.kalvex.example/"), f"opened {url}")
    time.sleep(2.5)  # the next tick draws the code
    d.screenshot("pairing-880x660", window)

    pending = [p for p in service.admin("GET", "/admin/pairings") if p["state"] == "pending"]
    check(len(pending) == 1, f"pending pairings: {pending}")
    code = pending[0]["userCode"]
    service.admin("POST", f"/admin/confirm/{code}")
    wait_for(lambda: program.journal(r"Verbunden als @fenster-test"), 30, "the confirmation")
    wait_for(lambda: service.received("check"), 90, "a check-in with the stored identity")
    time.sleep(3)
    d.screenshot("running-880x660", window)
    run("xdotool", "windowsize", str(window), "720", "560")
    time.sleep(2.5)
    d.screenshot("running-720x560", window)

    # The identity is in the keyring, not in a file: a new start is paired straight away.
    program.proc.kill()
    program.wait()
    data = Path(os.environ["XDG_DATA_HOME"]) / "example.kalvex.brennic"
    check(not (data / "identity.json").exists(), "the identity was written to a file")
    service.admin("DELETE", "/admin/received")
    again = d.start()
    wait_for(lambda: service.received("check") or service.received("me"), 90,
             "the restarted program to check in with the keyring's identity")
    check(again.alive(), "the restarted program ended")


def case_autostart_switch(d):
    """The page's start-at-login switch writes the autostart entry; a new start queries it
    and shows the switch on, so that the next press removes the entry."""
    d.standin()
    data = d.paired_folder()
    entry = Path(os.environ["XDG_CONFIG_HOME"]) / "autostart" / "Brennic.desktop"

    def press_switch(program):
        window = d.wait_window()
        d.wait_drawn(window, lambda lime, card: lime < 5000 and card > 50000,
                     "the running view")
        d.focus(window)
        d.type_keys(window, "Tab", "space")
        check(program.alive(), "the program ended")

    program = d.start(BRENNIC_FILE_SECRETS="", BRENNIC_DATA=data)
    press_switch(program)
    wait_for(entry.exists, 10, "the autostart entry")
    text = entry.read_text()
    check("--hidden" in text and os.path.realpath(d.brennic_exe) in text, f"entry: {text}")
    run("desktop-file-validate", str(entry))
    program.proc.kill()
    program.wait()
    # The next start's window must not be taken for this one while the X server removes it.
    wait_for(lambda: not d.window_ids(), 30, "the killed instance's window to go")

    program = d.start(BRENNIC_FILE_SECRETS="", BRENNIC_DATA=data)
    press_switch(program)
    wait_for(lambda: not entry.exists(), 10, "the autostart entry to be removed")


def case_presence_not_object(d):
    """A presence reply that is no object (`[]`) stays in the status and must not freeze the
    page: it draws the running view, and when the node token is revoked the next signed call
    brings the connect screen back, with the journal's notice."""
    # 30 s between check-ins, the least the node takes: the call after the revoke comes soon.
    service = d.standin("--next-check", "30")
    data = d.paired_folder()
    service.admin("POST", "/admin/fail", {"path": "me", "status": 200, "reply": [],
                                          "count": 1000})
    program = d.start(BRENNIC_FILE_SECRETS="", BRENNIC_DATA=data)
    window = d.wait_window()
    wait_for(lambda: [e for e in service.received("me")
                      if e.get("status") == 200 and e.get("reply") == []], 60,
             "the presence report answered with []")
    d.wait_drawn(window, lambda lime, card: lime < 5000 and card > 50000,
                 "the running view with a presence reply that is a list")
    d.screenshot("presence-list-running", window)

    service.admin("POST", "/admin/revoke", {})
    lost = r"\[warn\] Dieser Knoten ist nicht mehr verbunden – bitte neu verbinden"
    wait_for(lambda: program.journal(lost), 90, "the journal to say the node was disconnected")
    d.wait_drawn(window, lambda lime, card: lime > 5000, "the connect screen after the revoke")
    d.screenshot("presence-list-revoked", window)
    check(len(program.journal(lost)) == 1, f"said more than once: {program.journal(lost)}")
    check(program.alive(), "the program ended")


# ---- the keyring on other desktops -------------------------------------------------------
#
# Each case runs the program on a session bus of its own (the one of with_display.sh holds an
# unlocked keyring): one where nothing provides the Secret Service, one whose gnome-keyring has
# a locked login keyring, one where gnome-keyring is started by the first call and has to make
# its keyring. The dialogs are gcr's real prompter windows, typed into with xdotool.

KEYRING_PASSWORD = "Passwort-42"
# gnome-keyring 42.1 fails to make a new keyring from some passwords typed into its dialog
# ("Cannot import an invalid key"); this one it takes.
NEW_KEYRING_PASSWORD = "neuerbund"
# Longer than any short deadline of a call (the old one withdrew dialogs after 10 s).
USER_THINKS = 12


class PrivateBus:
    """dbus-daemon with a session configuration of its own. `empty_services`: its only
    service folder is an empty one, so nothing can be activated. Its environment (and so that
    of every service it starts) has a home and XDG folders of its own beside the display."""

    def __init__(self, desktop, name, empty_services):
        self.desktop = desktop
        self.root = desktop.root / f"bus-{name}"
        for sub in ("home", "data", "config", "cache", "runtime", "services"):
            (self.root / sub).mkdir(parents=True, exist_ok=True)
        (self.root / "runtime").chmod(0o700)
        self.env = dict(os.environ, HOME=str(self.root / "home"),
                        XDG_DATA_HOME=str(self.root / "data"),
                        XDG_CONFIG_HOME=str(self.root / "config"),
                        XDG_CACHE_HOME=str(self.root / "cache"),
                        XDG_RUNTIME_DIR=str(self.root / "runtime"))
        self.env.pop("DBUS_SESSION_BUS_ADDRESS", None)
        if empty_services:
            config = self.root / "bus.conf"
            config.write_text(
                '<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"'
                ' "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">\n'
                "<busconfig><type>session</type><listen>unix:tmpdir=/tmp</listen>"
                f"<auth>EXTERNAL</auth><servicedir>{self.root / 'services'}</servicedir>"
                '<policy context="default"><allow send_destination="*" eavesdrop="true"/>'
                '<allow eavesdrop="true"/><allow own="*"/></policy></busconfig>\n')
            config_args = [f"--config-file={config}"]
        else:
            config_args = ["--session"]
        read_end, write_end = os.pipe()
        self.proc = subprocess.Popen(["dbus-daemon", "--nofork", f"--print-address={write_end}",
                                      *config_args], env=self.env, pass_fds=(write_end,),
                                     stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=open(desktop.logs / f"bus-{name}.err", "w"))
        # Stopped with the case's processes, as one of them: see terminate().
        desktop._procs.append(self)
        os.close(write_end)
        with os.fdopen(read_end) as printed:
            self.address = printed.readline().strip()
        check(self.address, f"dbus-daemon for {name} printed no address")
        self.env["DBUS_SESSION_BUS_ADDRESS"] = self.address

    def call(self, dest, path, method, *args, timeout=10):
        return run("gdbus", "call", "--address", self.address, "--dest", dest, "--object-path",
                   path, "--method", method, *args, timeout=timeout)

    def bus_call(self, method, *args):
        return self.call("org.freedesktop.DBus", "/org/freedesktop/DBus",
                         f"org.freedesktop.DBus.{method}", *args)

    def owned(self, name):
        return "true" in self.bus_call("NameHasOwner", name)

    def activatable(self, name):
        return f"'{name}'" in self.bus_call("ListActivatableNames")

    def monitor(self, name, rule):
        """dbus-monitor's lines for the match rule, read as they come."""
        proc = self.desktop.spawn(["dbus-monitor", "--address", self.address, rule],
                                  stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        log = LineLog(proc.stdout, self.desktop.logs / f"monitor-{name}.out")
        wait_for(lambda: log.snapshot(), 10, "dbus-monitor to start")  # it names itself first
        return log

    # As a process of the case: ends what the bus started for us (gnome-keyring, gcr's
    # prompter), then the bus.
    def poll(self):
        return self.proc.poll()

    def wait(self, timeout=None):
        return self.proc.wait(timeout=timeout)

    def kill(self):
        self.proc.kill()

    def terminate(self):
        if self.proc.poll() is not None:
            return
        try:
            names = re.findall(r"'(:[0-9.]+)'", self.bus_call("ListNames"))
            for name in names:
                found = re.search(r"uint32 (\d+)", self.bus_call("GetConnectionUnixProcessID",
                                                                 name))
                pid = int(found[1]) if found else 0
                if pid and pid != os.getpid() and pid != self.proc.pid:
                    try:
                        os.kill(pid, signal.SIGTERM)
                    except ProcessLookupError:
                        pass
        except (Failure, subprocess.TimeoutExpired):
            pass
        self.proc.terminate()


def keyring_daemon(d, bus, unlocked_with=None):
    """gnome-keyring-daemon on the bus, a child of ours, its login keyring made or unlocked
    with the password."""
    daemon = d.spawn(["gnome-keyring-daemon", "--foreground", "--unlock",
                      "--components=secrets"], stdin=subprocess.PIPE, env=bus.env,
                     stdout=subprocess.DEVNULL, stderr=open(d.logs / "private-keyring.err", "w"))
    daemon.stdin.write(unlocked_with.encode())
    daemon.stdin.close()
    wait_for(lambda: bus.owned("org.freedesktop.secrets"), 15, "gnome-keyring on the bus")
    return daemon


def prompter_windows():
    """The visible windows of gcr's prompter: the keyring's dialogs."""
    found = x_query("xdotool", "search", "--onlyvisible", "--class", "gcr-prompter",
                    none_found=(1,))
    return [int(w) for w in found.split()]


def window_name(window):
    """The dialog's title; empty once it has gone."""
    name = x_query("xdotool", "getwindowname", str(window), missing_ok=True)
    return (name or "").strip()


def answer_dialog(d, window, *keys_and_texts):
    """Types into the dialog: texts as typed, ("key", name) as key presses."""
    run("xdotool", "windowactivate", "--sync", str(window), timeout=20)
    for item in keys_and_texts:
        if isinstance(item, tuple):
            run("xdotool", "key", "--clearmodifiers", item[1])
        else:
            run("xdotool", "type", "--delay", "30", item, timeout=30)
        time.sleep(0.1)


def press_connect(d, window, service, name):
    """Types the computer's name on the connect screen and presses the button; gives the
    pairing requests the service has received once this one is among them."""
    d.wait_drawn(window, lambda lime, card: lime > 5000, "the connect screen")
    d.focus(window)
    d.type_keys(window, "Tab", "ctrl+a")
    d.type_text(window, name)
    d.type_keys(window, "Tab", "Return")
    started = wait_for(lambda: [e for e in service.received("pairing")
                                if body_of(e) and "publicKey" in body_of(e)],
                       20, "the pairing request")
    check(body_of(started[-1])["name"] == name, f"name sent: {body_of(started[-1])}")
    return started


def pair_through_page(d, program, window, service, name, username):
    """Types the computer's name on the connect screen, presses the button and confirms the
    code at the service; gives once the request has reached the service."""
    press_connect(d, window, service, name)
    pending = wait_for(lambda: [p for p in service.admin("GET", "/admin/pairings")
                                if p["state"] == "pending"], 20, "the pending pairing")
    service.admin("POST", f"/admin/confirm/{pending[-1]['userCode']}")


def wait_paired(d, program, window, service, username):
    wait_for(lambda: program.journal(rf"Verbunden als @{username}"), 60, "the confirmation")
    wait_for(lambda: service.received("check"), 90, "a check-in with the saved identity")
    d.wait_drawn(window, lambda lime, card: lime < 5000 and card > 50000, "the running view")


def restart_finds_identity(d, program, service, env):
    """Kills the program; a new start checks in with the identity it finds."""
    program.proc.kill()
    program.wait()
    wait_for(lambda: not d.window_ids(), 15, "the killed program's window to go")
    service.admin("DELETE", "/admin/received")
    again = d.start(**env)
    window = d.wait_window()
    wait_for(lambda: service.received("check"), 90,
             "the restarted program to check in with the stored identity")
    d.wait_drawn(window, lambda lime, card: lime < 5000 and card > 50000, "the running view")
    check(again.alive(), "the restarted program ended")
    return again, window


def case_keyring_missing(d):
    """No Secret Service provider on the bus (nothing owns or can activate it): the identity
    lies in identity.json (0600) in the data folder, the journal says so once, and pairing
    through the page and a restart work as with the keyring."""
    bus = PrivateBus(d, "bare", empty_services=True)
    check(not bus.owned("org.freedesktop.secrets")
          and not bus.activatable("org.freedesktop.secrets"), "a Secret Service on the bare bus")
    service = d.standin("--username", "ohne-bund")
    env = {"DBUS_SESSION_BUS_ADDRESS": bus.address}
    notice = r"\[warn\] Kein Schlüsselbund \(Secret Service\) auf dem Sitzungsbus"
    program = d.start(**env)
    window = d.wait_window()
    wait_for(lambda: program.journal(notice), 20, "the journal to name the file store")
    pair_through_page(d, program, window, service, "Ohne-Bund-PC", "ohne-bund")
    wait_paired(d, program, window, service, "ohne-bund")
    identity = Path(os.environ["XDG_DATA_HOME"]) / "example.kalvex.brennic" / "identity.json"
    check(identity.exists(), "no identity.json in the data folder")
    check(identity.stat().st_mode & 0o777 == 0o600, f"mode {oct(identity.stat().st_mode)}")
    check(json.loads(identity.read_text())["username"] == "ohne-bund", "identity.json's user")
    check(len(program.journal(notice)) == 1, f"said more than once: {program.journal(notice)}")
    check(len(service.received("pairing")) == 1, "more than one device for one pairing")
    again, _ = restart_finds_identity(d, program, service, env)
    check(len(again.journal(notice)) == 1, "the restart did not say where the identity lies")


def paired_in_keyring(d, name, username, *standin_args):
    """A bus whose gnome-keyring holds the identity of a pairing through the page, the
    program stopped again. (bus, daemon, service, env)."""
    bus = PrivateBus(d, name, empty_services=False)
    daemon = keyring_daemon(d, bus, unlocked_with=KEYRING_PASSWORD)
    service = d.standin("--username", username, *standin_args)
    env = {"DBUS_SESSION_BUS_ADDRESS": bus.address}
    program = d.start(**env)
    window = d.wait_window()
    pair_through_page(d, program, window, service, f"{username.capitalize()}-PC", username)
    wait_paired(d, program, window, service, username)
    data = Path(os.environ["XDG_DATA_HOME"]) / "example.kalvex.brennic"
    check(not (data / "identity.json").exists(), "the identity was written to a file")
    program.proc.kill()
    program.wait()
    wait_for(lambda: not d.window_ids(), 15, "the killed program's window to go")
    return bus, daemon, service, env


def paired_with_locked_keyring(d, name):
    """A bus whose gnome-keyring holds the identity of a pairing through the page, its login
    keyring then locked; the program stopped. (bus, daemon, service, env)."""
    bus, daemon, service, env = paired_in_keyring(d, name, "gesperrt")
    bus.call("org.freedesktop.secrets", "/org/freedesktop/secrets",
             "org.freedesktop.Secret.Service.Lock", "['/org/freedesktop/secrets/collection/login']")
    locked = bus.call("org.freedesktop.secrets", "/org/freedesktop/secrets/collection/login",
                      "org.freedesktop.DBus.Properties.Get", "org.freedesktop.Secret.Collection",
                      "Locked")
    check("true" in locked, f"the login keyring is not locked: {locked}")
    service.admin("DELETE", "/admin/received")
    return bus, daemon, service, env


def start_with_unlock_dialog(d, env):
    """Starts the program on the locked keyring: the window comes at once and shows the
    connect screen while the unlock dialog waits; the window keeps answering (closing hides
    it, a later launch shows it again). (program, window, dialog)."""
    program = d.start(**env)
    window = d.wait_window()
    dialog = wait_for(prompter_windows, 30, "the keyring's unlock dialog")[0]
    # The prompter may name its window a moment after showing it.
    wait_for(lambda: "Unlock" in window_name(dialog), 10, "the dialog's title")
    d.wait_drawn(window, lambda lime, card: lime > 5000, "the connect screen beside the dialog")
    d.screenshot("keyring-unlock-dialog")
    run("wmctrl", "-i", "-c", hex(window))
    d.wait_hidden(window)
    later = d.start(**env)
    check(later.wait() == 0, f"a later launch ended with {later.proc.returncode}")
    d.wait_shown(window)
    return program, window, dialog


def case_keyring_locked_unlock(d):
    """A locked login keyring at start: the unlock dialog stays for longer than any short
    deadline, the window answers meanwhile; once the password is typed into the real dialog,
    the node goes on as paired: running view and check-ins."""
    bus, daemon, service, env = paired_with_locked_keyring(d, "locked")
    program, window, dialog = start_with_unlock_dialog(d, env)
    shown_at = time.monotonic()
    wait_for(lambda: time.monotonic() - shown_at >= USER_THINKS, USER_THINKS + 5,
             "the user to think it over", interval=0.5)
    check(dialog in prompter_windows(), "the unlock dialog was withdrawn")
    check(not service.received("check"), "checked in while the keyring was locked")
    answer_dialog(d, dialog, KEYRING_PASSWORD, ("key", "Return"))
    wait_for(lambda: not prompter_windows(), 20, "the dialog to close")
    wait_for(lambda: service.received("check"), 90, "a check-in once unlocked")
    d.wait_drawn(window, lambda lime, card: lime < 5000 and card > 50000, "the running view")
    d.screenshot("keyring-unlocked", window)
    check(daemon.poll() is None, f"gnome-keyring-daemon ended with {daemon.returncode}")
    check(program.alive(), "the program ended")


def case_keyring_locked_dismiss(d):
    """A locked login keyring at start and the unlock dialog dismissed: the journal says the
    keyring stayed locked, the page shows the connect screen, and the engine's passes ask for
    no new dialog (gnome-keyring 42.1 aborted on that)."""
    bus, daemon, service, env = paired_with_locked_keyring(d, "dismissed")
    searches = bus.monitor("search", "type='method_call',member='SearchItems'")
    unlocks = bus.monitor("unlock", "type='method_call',member='Unlock'")
    program, window, dialog = start_with_unlock_dialog(d, env)
    answer_dialog(d, dialog, ("key", "Escape"))
    wait_for(lambda: program.journal(r"\[warn\] Schlüsselbund blieb gesperrt"), 30,
             "the journal to say the keyring stayed locked")
    wait_for(lambda: not prompter_windows(), 20, "the dialog to close")

    def calls(log):
        return [line for line in log.snapshot() if line.startswith("method call")]
    unlocks_then, searches_then = len(calls(unlocks)), len(calls(searches))
    # Three passes of the engine, each reading the keyring.
    wait_for(lambda: len(calls(searches)) >= searches_then + 3, 30, "three more passes")
    check(len(calls(unlocks)) == unlocks_then, f"asked to unlock again: {calls(unlocks)}")
    check(not prompter_windows(), "a new dialog appeared")
    d.wait_drawn(window, lambda lime, card: lime > 5000, "the connect screen")
    check(daemon.poll() is None, f"gnome-keyring-daemon ended with {daemon.returncode}")
    check(not service.received("check"), "checked in with a locked keyring")
    check(len(program.journal(r"Schlüsselbund blieb gesperrt")) == 1, "said more than once")
    check(program.alive(), "the program ended")


def case_keyring_hung(d):
    """A keyring that does not answer at all (gnome-keyring stopped with SIGSTOP): the window
    comes at once, shows the connect screen and keeps answering; once the keyring answers
    again, pairing through the page saves the identity and the node checks in."""
    bus = PrivateBus(d, "hung", empty_services=False)
    daemon = keyring_daemon(d, bus, unlocked_with=KEYRING_PASSWORD)
    service = d.standin("--username", "haengt")
    env = {"DBUS_SESSION_BUS_ADDRESS": bus.address}
    daemon.send_signal(signal.SIGSTOP)
    try:
        program = d.start(**env)
        started = time.monotonic()
        window = d.wait_window()
        d.wait_drawn(window, lambda lime, card: lime > 5000, "the connect screen")
        run("wmctrl", "-i", "-c", hex(window))
        d.wait_hidden(window)
        later = d.start(**env)
        check(later.wait() == 0, f"a later launch ended with {later.proc.returncode}")
        d.wait_shown(window)
        # Past the deadline of the keyring's first calls: the program is still there.
        wait_for(lambda: time.monotonic() - started >= USER_THINKS, USER_THINKS + 5,
                 "the calls to the keyring to be given up", interval=0.5)
        check(program.alive(), "the program ended")
    finally:
        daemon.send_signal(signal.SIGCONT)
    pair_through_page(d, program, window, service, "Haengt-PC", "haengt")
    wait_paired(d, program, window, service, "haengt")
    check(not program.journal(r"Identität nicht gespeichert"), "the save failed")


# The stand-in's interval between polls of a pending pairing (--poll-seconds, 2 by default).
POLL_SECONDS = 2
# The program's start-up read of the keyring gives up 10 s after it began; a pairing shown
# later than this after the start may come after that and would test nothing.
LATEST_PAIRING = 8


def case_keyring_late_answer(d):
    """The keyring answers the start-up read only after the user pressed the connect button
    (gnome-keyring stopped with SIGSTOP until the program shows the pairing): the stored
    identity is the one the node works with, as after a normal start, and the pairing begun
    meanwhile ends as a cancel would. The running view, not the code; no second device, the
    new pairing no longer polled, and the check-ins come from the stored device."""
    # Check-ins every 30 s, the least the node takes: the sign below that time has passed.
    bus, daemon, service, env = paired_in_keyring(d, "late", "spaet", "--next-check", "30")
    devices = [p["device"] for p in service.admin("GET", "/admin/pairings") if p["device"]]
    check(len(devices) == 1, f"devices after the first pairing: {devices}")
    stored = devices[0]["deviceId"]

    def stored_checks():
        return [p["device"]["checks"] for p in service.admin("GET", "/admin/pairings")
                if p["device"] and p["device"]["deviceId"] == stored][0]
    checks_before = stored_checks()
    service.admin("DELETE", "/admin/received")

    opened = len(d.opened_urls())  # the first pairing's page
    daemon.send_signal(signal.SIGSTOP)
    try:
        program = d.start(**env)
        started = time.monotonic()
        window = d.wait_window()
        request = press_connect(d, window, service, "Zweit-PC")[-1]
        # The program has the browser open the code's page once it shows the pairing.
        wait_for(lambda: d.opened_urls()[opened:], 10, "the browser to open the confirmation page")
        shown = time.monotonic() - started
        print(f"the pairing was shown {shown:.1f} s after the start")
        check(shown <= LATEST_PAIRING,
              f"the pairing was shown {shown:.1f} s after the start, too late for the "
              "keyring's start-up read, which gives up 10 s after it began (a loaded machine): "
              "the late answer was not tested")
    finally:
        daemon.send_signal(signal.SIGCONT)
    d.wait_drawn(window, lambda lime, card: lime < 5000 and card > 50000,
                 "the running view with the stored identity, not the pairing code")
    d.screenshot("keyring-late-answer", window)
    wait_for(lambda: stored_checks() > checks_before, 60,
             "a check-in with the stored identity")

    # A poll already under way when the pairing ended may still arrive: counted after one
    # more interval, then again after a further check-in, 30 s and many intervals later.
    ended = time.monotonic()
    wait_for(lambda: time.monotonic() - ended >= POLL_SECONDS + 1, POLL_SECONDS + 5,
             "a poll under way to arrive", interval=0.5)
    polls, checks, counted = len(service.received("poll")), stored_checks(), time.monotonic()
    wait_for(lambda: stored_checks() > checks and time.monotonic() - counted >= 5 * POLL_SECONDS,
             90, "a further check-in with the stored identity", interval=0.5)
    check(len(service.received("poll")) == polls,
          f"the ended pairing was still polled: {polls} then {len(service.received('poll'))}")

    pairings = service.admin("GET", "/admin/pairings")
    new = [p for p in pairings if p["publicKey"] == body_of(request)["publicKey"]]
    check(len(new) == 1 and new[0]["state"] == "pending" and new[0]["device"] is None,
          f"the pairing begun before the keyring answered: {new}")
    check([p["device"]["deviceId"] for p in pairings if p["device"]] == [stored],
          f"devices: {[p['device'] for p in pairings]}")
    unverified = [e for e in service.received("check") if not e.get("verified")]
    check(not unverified, f"check-ins not signed by the stored device: {unverified}")
    check(not program.journal(r"Verbunden als"),
          f"connected again: {program.journal(r'Verbunden als')}")
    check(daemon.poll() is None, f"gnome-keyring-daemon ended with {daemon.returncode}")
    check(program.alive(), "the program ended")


def case_keyring_new(d):
    """gnome-keyring started by the program's first call, with no keyring yet: the pairing's
    save has it ask for a new keyring's password; that dialog stays for longer than any short
    deadline, and once answered the identity is saved, the node checks in, and a restart
    finds the identity."""
    bus = PrivateBus(d, "new", empty_services=False)
    check(not bus.owned("org.freedesktop.secrets")
          and bus.activatable("org.freedesktop.secrets"), "gnome-keyring not activatable")
    service = d.standin("--username", "neu")
    env = {"DBUS_SESSION_BUS_ADDRESS": bus.address}
    program = d.start(**env)
    window = d.wait_window()
    pair_through_page(d, program, window, service, "Neu-PC", "neu")
    dialog = wait_for(prompter_windows, 40, "the dialog for the new keyring's password")[0]
    shown_at = time.monotonic()
    d.screenshot("keyring-new-dialog")
    wait_for(lambda: time.monotonic() - shown_at >= USER_THINKS, USER_THINKS + 5,
             "the user to think it over", interval=0.5)
    check(dialog in prompter_windows(), "the new keyring's dialog was withdrawn")
    check(not program.journal(r"Identität nicht gespeichert"), "the save was given up")
    answer_dialog(d, dialog, NEW_KEYRING_PASSWORD, ("key", "Tab"), NEW_KEYRING_PASSWORD,
                  ("key", "Return"))
    wait_paired(d, program, window, service, "neu")
    check(len(service.received("pairing")) == 1, "more than one device for one pairing")
    data = Path(os.environ["XDG_DATA_HOME"]) / "example.kalvex.brennic"
    check(not (data / "identity.json").exists(), "the identity was written to a file")
    restart_finds_identity(d, program, service, env)
    check(not prompter_windows(), "the restart asked the user")


CASES = {
    "window": (case_window, 90),
    "close_and_second_launch": (case_close_and_second_launch, 120),
    "hidden_start": (case_hidden_start, 90),
    "early_second_launch": (case_early_second_launch, 300),
    "stale_socket": (case_stale_socket, 90),
    "startup_failures": (case_startup_failures, 90),
    "journal_level": (case_journal_level, 150),
    "tray_german": (tray_case("de_AT", ["Brennic öffnen", "Pausieren / Fortsetzen",
                                        "Beenden"]), 90),
    "tray_english": (tray_case("en_US", ["Open Brennic", "Pause / Resume", "Quit"]), 90),
    "tray_fallback": (case_tray_fallback, 90),
    "no_status_host": (case_no_status_host, 150),
    "no_status_host_late_tray": (case_no_status_host_late_tray, 120),
    "pairing_through_page": (case_pairing_through_page, 240),
    "autostart_switch": (case_autostart_switch, 150),
    "presence_not_object": (case_presence_not_object, 180),
    "keyring_missing": (case_keyring_missing, 240),
    "keyring_locked_unlock": (case_keyring_locked_unlock, 300),
    "keyring_locked_dismiss": (case_keyring_locked_dismiss, 300),
    "keyring_new": (case_keyring_new, 300),
    "keyring_hung": (case_keyring_hung, 240),
    "keyring_late_answer": (case_keyring_late_answer, 300),
}


def main(argv):
    if argv[1:] == ["--list"]:
        for name, (_, timeout) in CASES.items():
            print(name, timeout)
        return 0
    if len(argv) != 5 or argv[4] not in CASES:
        print(__doc__, file=sys.stderr)
        print("cases: " + " ".join(CASES), file=sys.stderr)
        return 2
    brennic, node, standin, name = argv[1:]
    started = time.monotonic()
    with Desktop(brennic, node, standin, name) as d:
        CASES[name][0](d)
    print(f"{name}: passed in {time.monotonic() - started:.1f} s")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
