"""Runs brennic-standin and brennic-node as separate processes on loopback for the end-to-end
cases: start-up, the printed addresses, the admin requests, the node's status lines and
journal, register.db, and clean-up of every process started here."""

import json
import os
import re
import shutil
import signal
import sqlite3
import subprocess
import tempfile
import threading
import time
import urllib.error
import urllib.request
from pathlib import Path


class Failure(AssertionError):
    pass


def check(condition, message):
    if not condition:
        raise Failure(message)


def wait_for(predicate, timeout, what, interval=0.1):
    """The first true value of predicate(), or a Failure naming `what` after `timeout` s."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise Failure(f"timed out after {timeout} s waiting for {what}")
        time.sleep(interval)


class LineLog:
    """The lines of one pipe, read by a thread of its own and copied to a file."""

    def __init__(self, pipe, path):
        self.lines = []
        self._lock = threading.Lock()
        self._file = open(path, "a", encoding="utf-8")
        self._thread = threading.Thread(target=self._read, args=(pipe,), daemon=True)
        self._thread.start()

    def _read(self, pipe):
        for raw in pipe:
            line = raw.decode("utf-8", errors="replace").rstrip("\n")
            with self._lock:
                self.lines.append(line)
            self._file.write(line + "\n")
            self._file.flush()
        pipe.close()

    def snapshot(self):
        with self._lock:
            return list(self.lines)

    def join(self, timeout=5):
        self._thread.join(timeout)
        self._file.close()


# Loopback only: a proxy named in the environment must not come in between.
_opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
PROXY_VARIABLES = ("http_proxy", "https_proxy", "all_proxy", "HTTP_PROXY", "HTTPS_PROXY",
                   "ALL_PROXY")


def http(method, url, body=None, timeout=10):
    """(status, parsed JSON or None) of one plain request."""
    data = None if body is None else json.dumps(body).encode()
    request = urllib.request.Request(url, data=data, method=method)
    if data is not None:
        request.add_header("Content-Type", "application/json")
    try:
        with _opener.open(request, timeout=timeout) as reply:
            status, text = reply.status, reply.read()
    except urllib.error.HTTPError as error:
        status, text = error.code, error.read()
    try:
        return status, json.loads(text) if text else None
    except ValueError:
        return status, None


def endpoint_of(entry):
    """A received entry's endpoint without the /v1/node/ prefix: "check", "challenge/ch-1"."""
    name = str(entry.get("endpoint", ""))
    name = name.split("?", 1)[0]
    for prefix in ("POST ", "GET "):
        if name.startswith(prefix):
            name = name[len(prefix):]
    if "/v1/node/" in name:
        name = name.split("/v1/node/", 1)[1]
    return name.strip("/")


def body_of(entry):
    body = entry.get("body")
    if isinstance(body, str):
        try:
            return json.loads(body) if body else None
        except ValueError:
            return None
    return body


class Standin:
    """brennic-standin on a free port, with its register and node-service addresses."""

    def __init__(self, scenario, args):
        self.scenario = scenario
        self.index = len(scenario.standins)
        self.err_path = scenario.logs / f"standin{self.index}.err"
        command = [scenario.standin_exe, "--port", "0", "--verbose", *args]
        self.proc = scenario.spawn(command, stdout=subprocess.PIPE,
                                   stderr=open(self.err_path, "w"))
        self.env = {}
        deadline = time.monotonic() + 60  # the chains are made before it listens
        wanted = ("BRENNIC_REGISTER", "BRENNIC_CHUNKS", "BRENNIC_API")
        while not all(k in self.env for k in wanted):
            line = self.proc.stdout.readline().decode()
            if not line:
                raise Failure(f"brennic-standin ended before printing {wanted}: "
                              f"{self.err_tail()}")
            match = re.fullmatch(r"export (\w+)=(\S+)\s*", line)
            check(match, f"unexpected line from brennic-standin: {line!r}")
            self.env[match[1]] = match[2]
            check(time.monotonic() < deadline, "brennic-standin printed no addresses")
        self.base = re.match(r"http://127\.0\.0\.1:\d+", self.env["BRENNIC_REGISTER"])[0]
        check(self.env["BRENNIC_API"].rstrip("/") == self.base,
              f"node service not on the register's port: {self.env}")

    def admin(self, method, path, body=None):
        status, reply = http(method, self.base + path, body)
        check(200 <= status < 300, f"{method} {path} {body} answered {status}: {reply}")
        return reply

    def fault(self, **fault):
        return self.admin("POST", "/admin/fault", fault)

    def stats(self, ledger):
        status, reply = http("GET", f"{self.env['BRENNIC_REGISTER']}?ledger={ledger}")
        check(status == 200, f"statistics of {ledger}: {status}")
        return reply

    def block(self, ledger, height):
        register = self.env["BRENNIC_REGISTER"]
        status, reply = http("GET", f"{register}/block/{height}?ledger={ledger}")
        check(status == 200, f"block {ledger} #{height}: {status}")
        return reply

    def received(self, endpoint=None):
        """What the node service received, optionally only one endpoint ("alarm", "check",
        "challenge" matches every challenge/{id})."""
        entries = self.admin("GET", "/admin/received")
        if isinstance(entries, dict):
            entries = entries.get("received", [])
        if endpoint is None:
            return entries
        return [e for e in entries
                if endpoint_of(e) == endpoint or endpoint_of(e).startswith(endpoint + "/")]

    def requests(self, pattern):
        """Request log lines (from --verbose) matching the regular expression."""
        text = self.err_path.read_text(encoding="utf-8", errors="replace")
        return [line for line in text.splitlines() if re.search(pattern, line)]

    def stats_requests(self, ledger):
        name = re.escape(ledger).replace(":", "(?::|%3[aA])")
        return len(self.requests(rf"^GET /ledger\?ledger={name} "))

    def err_tail(self, lines=30):
        try:
            return "\n".join(self.err_path.read_text(errors="replace").splitlines()[-lines:])
        except OSError:
            return ""


STATUS_KEYS = ["state", "username", "ledgers", "me", "events", "last_error", "pairing"]


class NodeRun:
    """One `brennic-node run`: its status lines (stdout) and journal (stderr)."""

    def __init__(self, scenario, data):
        self.scenario = scenario
        self.index = scenario.next_index("run")
        self.out = None
        self.proc = scenario.spawn([scenario.node_exe, "--dev-timing", "run"],
                                   env=scenario.node_env(data), stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE)
        self.out = LineLog(self.proc.stdout, scenario.logs / f"run{self.index}.out")
        self.err = LineLog(self.proc.stderr, scenario.logs / f"run{self.index}.err")
        scenario.runs.append(self)

    def statuses(self):
        result = []
        for line in self.out.snapshot():
            try:
                result.append(json.loads(line))
            except ValueError:
                raise Failure(f"status line is not JSON: {line!r}")
        return result

    def status(self):
        statuses = self.statuses()
        return statuses[-1] if statuses else None

    def ledger(self, ledger, status=None):
        status = status or self.status()
        if status is None:
            return None
        rows = [row for row in status["ledgers"] if row["ledger"] == ledger]
        check(len(rows) == 1, f"status has {len(rows)} rows for {ledger}: {status}")
        return rows[0]

    def wait_status(self, predicate, timeout, what):
        def current():
            status = self.status()
            if self.proc.poll() is not None:
                raise Failure(f"brennic-node run ended with {self.proc.returncode} while "
                              f"waiting for {what}")
            return status if status is not None and predicate(status) else None
        return wait_for(current, timeout, what)

    def journal(self, pattern=None):
        lines = self.err.snapshot()
        return lines if pattern is None else [line for line in lines if re.search(pattern, line)]

    def wait_journal(self, pattern, timeout, what=None):
        return wait_for(lambda: self.journal(pattern), timeout, what or f"journal /{pattern}/")

    def kill(self, sig=signal.SIGKILL):
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
        code = self.proc.wait(timeout=15)
        self.out.join()
        self.err.join()
        return code

    def stop(self):
        """SIGTERM; the node ends with 0 at once. Then the status lines it printed are
        checked: compact JSON with the keys in their fixed order, each one differing from
        the one before."""
        code = self.kill(signal.SIGTERM)
        check(code == 0, f"brennic-node run ended with {code} on SIGTERM")
        lines = self.out.snapshot()
        check(lines, "no status line")
        for before, line in zip([None] + lines, lines):
            check(line != before, f"status line repeated: {line[:200]}")
            status = json.loads(line)
            check(list(status) == STATUS_KEYS, f"status keys {list(status)}")
            check(line == json.dumps(status, ensure_ascii=False, separators=(",", ":")),
                  f"status line not compact: {line[:200]}")


class Scenario:
    """One case: a temporary folder for data and logs, and every process it starts, which
    are stopped at the end. On failure the logs' tails are printed."""

    def __init__(self, node_exe, standin_exe, name):
        self.node_exe = node_exe
        self.standin_exe = standin_exe
        self.name = name
        self.standins = []
        self.runs = []
        self._procs = []
        self._counters = {}

    def __enter__(self):
        self.root = Path(tempfile.mkdtemp(prefix=f"brennic-e2e-{self.name}-"))
        self.logs = self.root / "logs"
        self.logs.mkdir()
        return self

    def __exit__(self, kind, value, trace):
        if kind is not None:
            self._dump()
        for proc in self._procs:
            if proc.poll() is None:
                proc.terminate()
                try:
                    proc.wait(timeout=5)
                except subprocess.TimeoutExpired:
                    proc.kill()
                    proc.wait()
        if os.environ.get("BRENNIC_E2E_KEEP"):
            print(f"kept {self.root}")
        else:
            shutil.rmtree(self.root, ignore_errors=True)
        return False

    def _dump(self):
        for path in sorted(self.logs.iterdir()):
            lines = path.read_text(errors="replace").splitlines()
            print(f"---- {path.name} (last 25 of {len(lines)} lines)")
            for line in lines[-25:]:
                print(line[:600])
        for standin in self.standins:
            if standin.proc.poll() is None:
                try:
                    print("---- node service received:")
                    for entry in standin.received():
                        print(json.dumps(entry)[:400])
                except Exception as error:  # the dump must not hide the failure
                    print(f"(received unavailable: {error})")

    def next_index(self, kind):
        self._counters[kind] = self._counters.get(kind, 0) + 1
        return self._counters[kind]

    def spawn(self, command, **kwargs):
        proc = subprocess.Popen(command, stdin=subprocess.DEVNULL, **kwargs)
        self._procs.append(proc)
        return proc

    def standin(self, *args):
        standin = Standin(self, list(args))
        self.standins.append(standin)
        self.service = standin
        return standin

    def data_folder(self, name="data"):
        path = self.root / name
        path.mkdir(exist_ok=True)
        return path

    def node_env(self, data):
        env = {k: v for k, v in os.environ.items()
               if not k.startswith("BRENNIC_") and k not in PROXY_VARIABLES}
        if self.standins:
            env.update(self.service.env)
        env["BRENNIC_DATA"] = str(data)
        env["BRENNIC_LOG_STYLE"] = "never"
        env["SPDLOG_LEVEL"] = "info"
        env["XDG_DATA_HOME"] = str(self.root / "xdg")  # never the user's own folder
        return env

    def node(self, data, *args, env=None, timeout=30):
        """A short node command (logout); (exit code, stdout, stderr)."""
        index = self.next_index("cmd")
        environment = dict(self.node_env(data), **(env or {}))
        done = subprocess.run([self.node_exe, "--dev-timing", *args], env=environment,
                              stdin=subprocess.DEVNULL, capture_output=True, timeout=timeout)
        out, err = done.stdout.decode(errors="replace"), done.stderr.decode(errors="replace")
        name = re.sub(r"[^\w.-]", "_", args[0]) if args else "none"
        (self.logs / f"cmd{index}-{name}.out").write_text(out)
        (self.logs / f"cmd{index}-{name}.err").write_text(err)
        return done.returncode, out, err

    def pair(self, data, name="E2E-Rechner", answer="confirm", timeout=30):
        """`brennic-node pair NAME`, answered at the service by /admin/{answer}/{code} once the
        code is printed; (exit code, stdout lines, user code)."""
        index = self.next_index("pair")
        proc = self.spawn([self.node_exe, "--dev-timing", "pair", name],
                          env=self.node_env(data), stdout=subprocess.PIPE,
                          stderr=open(self.logs / f"pair{index}.err", "w"))
        out = LineLog(proc.stdout, self.logs / f"pair{index}.out")
        line = wait_for(lambda: [l for l in out.snapshot() if l.startswith("Pairing code: ")]
                        or proc.poll() is not None, 20, "the pairing code")
        check(proc.poll() is None, f"brennic-node pair ended with {proc.returncode} early")
        code = line[0][len("Pairing code: "):].strip()
        if answer is not None:
            self.service.admin("POST", f"/admin/{answer}/{code}")
        rc = proc.wait(timeout=timeout)
        out.join()
        return rc, out.snapshot(), code

    def paired_folder(self, name="data"):
        data = self.data_folder(name)
        rc, out, _ = self.pair(data)
        check(rc == 0, f"pairing ended with {rc}: {out}")
        check((data / "identity.json").exists(), "no identity.json after pairing")
        return data

    def run(self, data):
        return NodeRun(self, data)


# ---- register.db -------------------------------------------------------------------------

def db_rows(data, ledger):
    """(height, prev, hash, content_ok) of every stored block of the ledger, by height.
    Opening the file after a crash of the node recovers the write-ahead log, as the node
    itself would on its next start."""
    con = sqlite3.connect(f"file:{data / 'register.db'}?mode=ro", uri=True, timeout=10)
    try:
        return con.execute("SELECT height, prev, hash, content_ok FROM blocks WHERE ledger=? "
                           "ORDER BY height", (ledger,)).fetchall()
    finally:
        con.close()


def db_meta(data, key):
    con = sqlite3.connect(f"file:{data / 'register.db'}?mode=ro", uri=True, timeout=10)
    try:
        row = con.execute("SELECT value FROM meta WHERE key=?", (key,)).fetchone()
        return row[0] if row else None
    finally:
        con.close()


def check_store(data, ledger):
    """Every stored block of the ledger once, heights 0..n without a gap, each linked to the
    one below; returns n (or -1 for none)."""
    con = sqlite3.connect(f"file:{data / 'register.db'}?mode=ro", uri=True, timeout=10)
    try:
        count, distinct, low, high = con.execute(
            "SELECT count(*), count(DISTINCT height), min(height), max(height) FROM blocks "
            "WHERE ledger=?", (ledger,)).fetchone()
    finally:
        con.close()
    check(count == distinct, f"{ledger}: {count} rows but {distinct} distinct heights")
    if count == 0:
        return -1
    check(low == 0 and high == count - 1,
          f"{ledger}: heights {low}..{high} in {count} rows: not contiguous from 0")
    rows = db_rows(data, ledger)
    for (h0, _, hash0, _), (h1, prev1, _, _) in zip(rows, rows[1:]):
        check(prev1 == hash0, f"{ledger}: block {h1} does not link to block {h0}")
    return high
