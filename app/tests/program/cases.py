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
# The journal's line of a start that found neither a watcher nor a tray; written during set-up,
# before a --hidden start hides the window.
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
    program = d.start("--hidden", BRENNIC_FILE_SECRETS="")
    window = wait_for(lambda: d.window_ids(), 30, "the window to exist")[0]
    # The window is made visible and hidden at the end of set-up: only then is it settled.
    wait_for(lambda: program.journal(NO_HOST), 30, "set-up to be done")
    d.wait_hidden(window)
    time.sleep(1)
    check(not d.mapped(window) and program.alive(), "the hidden window came back by itself")
    later = d.start(BRENNIC_FILE_SECRETS="")
    check(later.wait() == 0, "the later launch did not end with 0")
    d.wait_shown(window)


def case_early_second_launch(d):
    """A plain launch 10 to 120 ms after a --hidden start, while the first instance may not
    yet run its event loop, is not lost: the window shows each time."""
    for delay_ms in (10, 30, 50, 80, 120):
        first = d.start("--hidden", BRENNIC_FILE_SECRETS="")
        time.sleep(delay_ms / 1000)  # the moment of the race under test, not a wait for a state
        later = d.start(BRENNIC_FILE_SECRETS="")
        # Whichever took the lock runs; the other hands over and ends with 0.
        ended = wait_for(lambda: [p for p in (first, later) if not p.alive()], 30,
                         f"one of the two starts {delay_ms} ms apart to end")
        check(len(ended) == 1 and ended[0].proc.returncode == 0,
              f"{delay_ms} ms: ended {[p.proc.returncode for p in ended]}")
        running = later if ended[0] is first else first
        wait_for(lambda: running.journal(NO_HOST), 30, "set-up to be done")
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
    """Neither a watcher nor a tray at start: the journal says so once. A tray that appears
    later still takes the icon, and a left click on it shows the window."""
    program = d.start("--hidden", BRENNIC_FILE_SECRETS="")
    window = wait_for(lambda: d.window_ids(), 30, "the window to exist")[0]
    wait_for(lambda: program.journal(NO_HOST), 30, "the journal line on the missing host")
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
    "no_status_host": (case_no_status_host, 90),
    "pairing_through_page": (case_pairing_through_page, 240),
    "autostart_switch": (case_autostart_switch, 150),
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
