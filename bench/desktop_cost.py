#!/usr/bin/python3
"""The desktop program's cost while it sits in the status bar: CPU and memory of its whole
process tree (brennic and WebKit's web and network processes, and whatever else it starts),
with the window shown and then hidden, paired and in the running view against
brennic-standin on loopback. It measures and prints; it sets no pass mark.

Run it under an X server with a session bus (scripts/run.sh --bench-desktop does that through
app/tests/with_display.sh); it starts openbox itself.

Usage: desktop_cost.py [--seconds N] [--rounds N] BRENNIC NODE STANDIN
"""

import argparse
import os
import re
import subprocess
import sys
import time
from pathlib import Path

sys.dont_write_bytecode = True  # nothing written into the source tree
ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests" / "e2e"))

from harness import PROXY_VARIABLES, Failure, Scenario, check, wait_for  # noqa: E402

TITLE = "Brennic"
LIME = (0xC6, 0xFF, 0x3D)  # the page's accent colour
CARD = (0x0F, 0x0F, 0x17)  # the background of its cards and tiles
TICKS = os.sysconf("SC_CLK_TCK")
MIB = 1024 * 1024


# ---- /proc -----------------------------------------------------------------------------

def stat_of(pid):
    """(parent pid, utime + stime in clock ticks, name) of a process, or None once it is gone.
    The name comes from /proc/PID/comm, which the kernel cuts to 15 characters."""
    try:
        text = Path(f"/proc/{pid}/stat").read_text()
    except OSError:
        return None
    # The name stands in parentheses and may itself hold blanks or parentheses.
    name = text[text.index("(") + 1:text.rindex(")")]
    fields = text[text.rindex(")") + 2:].split()
    return int(fields[1]), int(fields[11]) + int(fields[12]), name


def tree_of(root):
    """The pids of `root` and all its descendants."""
    parents = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            stat = stat_of(int(entry))
            if stat:
                parents[int(entry)] = stat[0]
    found, todo = [], [root]
    while todo:
        pid = todo.pop()
        if pid in parents or pid == root:
            found.append(pid)
            todo.extend(child for child, parent in parents.items() if parent == pid)
    return sorted(set(found))


def full_name(pid):
    """The program's file name from its command line (comm is cut to 15 characters)."""
    try:
        argv = Path(f"/proc/{pid}/cmdline").read_bytes().split(b"\0")
        name = os.path.basename(argv[0].decode(errors="replace"))
        if name:
            return name
    except OSError:
        pass
    stat = stat_of(pid)
    return stat[2] if stat else "?"


def rollup_of(pid, field):
    """A field of /proc/PID/smaps_rollup in bytes, or None once the process is gone. `Pss` is
    the proportional set size; `Pss_Anon` the anonymous memory (its heaps and caches), which
    no other program shares, unlike the pages of its libraries that PSS splits with every
    process on the machine that maps them too."""
    try:
        text = Path(f"/proc/{pid}/smaps_rollup").read_text()
    except OSError:
        return None
    match = re.search(rf"^{field}:\s+(\d+) kB", text, re.M)
    return int(match[1]) * 1024 if match else None


def webkit_sharers(tree):
    """How many processes outside the tree map WebKit's library: each one lowers the PSS of
    ours, so figures of runs beside other WebKit programs are lower than alone."""
    count = 0
    for entry in os.listdir("/proc"):
        if not entry.isdigit() or int(entry) in tree:
            continue
        try:
            if b"libwebkit2gtk" in Path(f"/proc/{entry}/maps").read_bytes():
                count += 1
        except OSError:
            pass
    return count


def loadavg():
    return " ".join(Path("/proc/loadavg").read_text().split()[:3])


def x_server_pid():
    """The pid of the Xvfb that serves our DISPLAY, or None."""
    display = os.environ.get("DISPLAY", "")
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            argv = Path(f"/proc/{entry}/cmdline").read_bytes().split(b"\0")
        except OSError:
            continue
        if argv and os.path.basename(argv[0].decode(errors="replace")) == "Xvfb" and \
                display.encode() in argv:
            return int(entry)
    return None


def measure(root, seconds, xvfb):
    """CPU of the tree under `root` over `seconds` as a percentage of one core, per process
    and in all, and each process's PSS at the end. A process that starts within the interval
    counts from zero; one that ends within it loses its last share."""
    def ticks():
        now = {}
        for pid in tree_of(root):
            stat = stat_of(pid)
            if stat:
                now[pid] = stat[1]
        return now
    before, x_before = ticks(), stat_of(xvfb)[1] if xvfb else 0
    load_before = loadavg()
    started = time.monotonic()
    time.sleep(seconds)
    after, x_after = ticks(), stat_of(xvfb)[1] if xvfb else 0
    elapsed = time.monotonic() - started
    rows = []
    for pid, total in after.items():
        used = total - before.get(pid, 0)
        rows.append((pid, full_name(pid), 100.0 * used / TICKS / elapsed, rollup_of(pid, "Pss"),
                     rollup_of(pid, "Pss_Anon")))
    x_cpu = 100.0 * (x_after - x_before) / TICKS / elapsed if xvfb else None
    return {"rows": rows, "x_cpu": x_cpu, "load": f"{load_before} -> {loadavg()}",
            "seconds": elapsed, "sharers": webkit_sharers(set(after))}


def report(label, result):
    print(f"{label}: {result['seconds']:.1f} s, load average {result['load']}, "
          f"{result['sharers']} other processes map WebKit's library")
    print(f"  {'process':<24} {'pid':>7} {'CPU %':>8} {'PSS MiB':>9} {'anon MiB':>9}")
    total_cpu, total_pss, total_anon = 0.0, 0, 0

    def mib(value):
        return f"{value / MIB:9.1f}" if value is not None else f"{'-':>9}"
    for pid, name, cpu, pss, anon in sorted(result["rows"], key=lambda r: -(r[3] or 0)):
        total_cpu += cpu
        total_pss += pss or 0
        total_anon += anon or 0
        print(f"  {name:<24} {pid:>7} {cpu:8.2f} {mib(pss)} {mib(anon)}")
    print(f"  {'whole tree':<24} {'':>7} {total_cpu:8.2f} {mib(total_pss)} {mib(total_anon)}")
    if result["x_cpu"] is not None:
        print(f"  {'(X server, not counted)':<24} {'':>7} {result['x_cpu']:8.2f}")
    sys.stdout.flush()
    return total_cpu, total_pss


# ---- the session ------------------------------------------------------------------------

class Session(Scenario):
    """The stand-in, a paired data folder, openbox and the program, all stopped at the end."""

    def __init__(self, brennic_exe, node_exe, standin_exe):
        super().__init__(node_exe, standin_exe, "desktop-cost")
        self.brennic_exe = brennic_exe

    def start_program(self):
        check(os.environ.get("DISPLAY"), "no DISPLAY: run it through app/tests/with_display.sh")
        self.spawn(["openbox", "--sm-disable"], stdout=subprocess.DEVNULL,
                   stderr=open(self.logs / "openbox.err", "w"))
        wait_for(lambda: subprocess.run(["wmctrl", "-m"], capture_output=True).returncode == 0,
                 20, "the window manager")
        # Small ledgers that do not grow: the node reaches "running" soon and stays there.
        self.standin("--height", "cold:orv=1500", "--height", "cold:olc=700")
        data = self.paired_folder()
        env = {k: v for k, v in os.environ.items()
               if not k.startswith("BRENNIC_") and k not in PROXY_VARIABLES}
        env.update(self.service.env)
        env.update(BRENNIC_DATA=str(data), BRENNIC_FILE_SECRETS="", BRENNIC_LOG_STYLE="never")
        self.env = env
        self.program = self.spawn([self.brennic_exe], env=env, stdout=subprocess.DEVNULL,
                                  stderr=open(self.logs / "brennic.err", "w"))
        return self.program

    def show_again(self):
        """A later launch brings the running instance's window back and ends with 0."""
        later = subprocess.run([self.brennic_exe], env=self.env, stdin=subprocess.DEVNULL,
                               capture_output=True, timeout=30)
        check(later.returncode == 0, f"a later launch ended with {later.returncode}")

    def window(self):
        done = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", f"^{TITLE}$"],
                              capture_output=True, text=True)
        for w in done.stdout.split():
            hints = subprocess.run(["xprop", "-id", w, "WM_NORMAL_HINTS"], capture_output=True,
                                   text=True).stdout
            if "minimum size: 720 by 560" in hints:
                return int(w)
        return None

    def mapped(self, window):
        done = subprocess.run(["xwininfo", "-id", str(window)], capture_output=True, text=True)
        return "IsViewable" in done.stdout

    def colour_counts(self, window):
        done = subprocess.run(["import", "-window", str(window), "-depth", "8", "rgb:-"],
                              capture_output=True, timeout=30)
        if done.returncode != 0:
            return 0, 0
        return done.stdout.count(bytes(LIME)), done.stdout.count(bytes(CARD))

    def alive(self):
        check(self.program.poll() is None, f"brennic ended with {self.program.returncode}")
        return True


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--seconds", type=float, default=30, help="length of each interval")
    parser.add_argument("--rounds", type=int, default=1, help="shown/hidden pairs to measure")
    parser.add_argument("--settle", type=float, default=3,
                        help="seconds between a change of the window and its interval")
    parser.add_argument("brennic")
    parser.add_argument("node")
    parser.add_argument("standin")
    args = parser.parse_args(argv[1:])

    with Session(args.brennic, args.node, args.standin) as s:
        program = s.start_program()
        window = wait_for(lambda: s.alive() and s.window(), 60, "the Brennic window")
        # The node service hears from the node only once it runs; then the running view is
        # drawn: its tiles and cards and only a few lime letters.
        wait_for(lambda: s.alive() and s.service.received("check"), 120,
                 "the node to check in")
        wait_for(lambda: s.alive() and (lambda c: c[0] < 5000 and c[1] > 50000)(
            s.colour_counts(window)), 60, "the running view", interval=0.5)
        xvfb = x_server_pid()
        print(f"brennic {program.pid} in the running view; {os.cpu_count()} cores, "
              f"intervals of {args.seconds:g} s")
        figures = []
        for round_number in range(1, args.rounds + 1):
            if not s.mapped(window):
                s.show_again()
                wait_for(lambda: s.mapped(window), 15, "the window to be shown")
            time.sleep(args.settle)
            shown = report(f"[{round_number}] shown", measure(program.pid, args.seconds, xvfb))
            # Closing the window only hides it, as the user does it.
            subprocess.run(["wmctrl", "-i", "-c", hex(window)], check=True)
            wait_for(lambda: not s.mapped(window), 15, "the window to be hidden")
            time.sleep(args.settle)
            hidden = report(f"[{round_number}] hidden", measure(program.pid, args.seconds, xvfb))
            s.alive()
            figures.append((shown, hidden))
        print("summary (whole tree): " + "; ".join(
            f"shown {sc:.2f} % / {sp / MIB:.0f} MiB, hidden {hc:.2f} % / {hp / MIB:.0f} MiB"
            for (sc, sp), (hc, hp) in figures))
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main(sys.argv))
    except Failure as failure:
        print(f"desktop_cost: {failure}", file=sys.stderr)
        sys.exit(1)
