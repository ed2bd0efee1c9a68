#!/usr/bin/env python3
"""End-to-end cases: brennic-node against brennic-standin, each as its own process on
loopback, each case with its own data folder and stand-in.

Usage: cases.py --list
       cases.py NODE STANDIN CASE
"""

import json
import os
import re
import shutil
import signal
import sqlite3
import subprocess
import sys
import time
import urllib.request

sys.dont_write_bytecode = True  # nothing written into the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from harness import (Failure, Scenario, body_of, check, check_store, db_meta, db_rows,  # noqa: E402
                     wait_for)

HEIGHTS = {"cold:orv": 2500, "cold:olc": 1200}  # the stand-in's defaults
CONTENT_WINDOW = 20
HEX64 = re.compile(r"[0-9a-f]{64}")
HEX128 = re.compile(r"[0-9a-f]{128}")


def ledger_name_re(ledger):
    return re.escape(ledger).replace(":", "(?::|%3[aA])")


def row(status, ledger):
    rows = [r for r in status["ledgers"] if r["ledger"] == ledger]
    check(len(rows) == 1, f"{len(rows)} status rows for {ledger}")
    return rows[0]


def caught_up(heights):
    def test(status):
        return status["state"] == "running" and all(
            row(status, l)["verified_tip"] == h and row(status, l)["blocks"] == h + 1
            for l, h in heights.items())
    return test


def wait_synced(run, heights, timeout=60):
    return run.wait_status(caught_up(heights), timeout, f"state running at {heights}")


def verified(entries):
    return [e for e in entries if e.get("verified") is True]


SIGNED_CALLS = ("pairing", "me", "check", "challenge", "alarm", "logout")


def check_calls(service, refusals=()):
    """Every signed call the service received carries a signature that verifies, is written
    as one compact object with sorted keys, and was accepted unless its refusal code is one
    of `refusals`."""
    for entry in service.received():
        if entry.get("endpoint") not in SIGNED_CALLS:
            continue
        check(entry.get("verified") is True and entry.get("canonical") is True,
              f"signed call not verified or not canonical: {entry}")
        check(200 <= entry["status"] < 300 or entry.get("code") in refusals,
              f"call refused: {entry}")


# ---- time in the node --------------------------------------------------------------------
# Where the point is that a node does NOT do something, what it does meanwhile shows that its
# time passed: with --dev-timing a pass every 200 ms, presence every 5 s; the main loop of
# `run` looks at the stored identity every 2000 ms, sleeping 100 ms at a time.

PRESENCE_MS, PASS_MS, LOOK_MS, NAP_MS = 5000, 200, 2000, 100


def identity_reads(run, identity):
    """How many times the node has read the identity file whole. Without an identity to work
    with it reads nothing else: no register, no service, no register.db."""
    with open(f"/proc/{run.proc.pid}/io") as io:
        read = next(int(line.split()[1]) for line in io if line.startswith("rchar:"))
    return read // identity.stat().st_size


def naps(run):
    """How many times the main thread of the node went to sleep."""
    with open(f"/proc/{run.proc.pid}/task/{run.proc.pid}/status") as status:
        return next(int(line.split()[1]) for line in status
                    if line.startswith("voluntary_ctxt_switches:"))


def wait_presence_intervals(run, intervals, identity=None):
    """Until the node has spent `intervals` presence intervals of its own time: counted in
    reads of the identity file (each pass and each look of the main loop reads it) where
    there is one, otherwise in the main thread's naps."""
    def progress():
        return naps(run) if identity is None else identity_reads(run, identity)

    if identity is not None:
        needed = intervals * (PRESENCE_MS // PASS_MS + PRESENCE_MS // LOOK_MS)
        what = f"{needed} reads of {identity.name}"
    else:
        needed = intervals * PRESENCE_MS // NAP_MS
        what = f"{needed} naps of the main thread"
    start = progress()
    wait_for(lambda: progress() >= start + needed, 3 * intervals * PRESENCE_MS / 1000 + 20,
             f"{what} ({intervals} presence intervals)")


def check_stays_unpaired(s, data, intervals, identity=None):
    """`brennic-node run` in the folder starts "not_connected" and stays so, without a user
    name, signing and fetching nothing, for `intervals` presence intervals."""
    service = s.service
    calls = len(service.received())
    fetched = len(service.requests(r"^GET /(ledger|headers)"))
    run = s.run(data)
    run.wait_status(lambda st: True, 10, "the first status line")
    wait_presence_intervals(run, intervals, identity)
    for status in run.statuses():
        check(status["state"] == "not_connected" and status["username"] is None,
              f"a node without a usable identity shows {status['state']} / "
              f"{status['username']!r:.80}")
    check(len(service.received()) == calls, f"calls without identity: {service.received()[calls:]}")
    check(len(service.requests(r"^GET /(ledger|headers)")) == fetched,
          "the register was asked without identity")
    check(not run.journal("Verbunden als"), f"journal: {run.journal('Verbunden als')}")
    run.stop()


# ---- pairing -----------------------------------------------------------------------------

def case_pair(s):
    """Confirmed, expired and claimed pairings, and a node service that cannot be reached."""
    service = s.standin("--username", "e2e-anna")

    data = s.data_folder("confirmed")
    rc, out, code = s.pair(data, name="  Büro-PC (2)!  ")
    check(rc == 0, f"confirmed pairing ended with {rc}: {out}")
    check("Confirm it at: https://www.kalvex.example/" in "\n".join(out) and
          any(code in line for line in out if line.startswith("Confirm it at:")),
          f"no verify address with the code {code}: {out}")
    check("Verbunden als @e2e-anna" in out, f"no confirmation line: {out}")
    path = data / "identity.json"
    check(path.exists(), "identity.json missing after a confirmed pairing")
    check(path.stat().st_mode & 0o777 == 0o600, f"identity.json mode {path.stat().st_mode:o}")
    check(not (data / "identity.tmp").exists(), "identity.tmp left behind")
    identity = json.loads(path.read_text())
    check(list(identity) == ["device_id", "node_token", "secret_key", "username"],
          f"identity keys {list(identity)}")
    check(HEX64.fullmatch(identity["secret_key"]), "secret_key is not 64 lower-case hex")
    check(identity["username"] == "e2e-anna", f"username {identity['username']}")
    check(identity["device_id"] and identity["node_token"], f"empty ids: {identity}")

    requests = service.received("pairing")
    started = [e for e in requests if body_of(e) and "publicKey" in body_of(e)]
    check(len(started) == 1, f"{len(started)} pairing requests: {requests}")
    body = body_of(started[0])
    check(started[0].get("verified") is True, f"pairing signature not verified: {started[0]}")
    check(body["name"] == "Büro-PC (2)", f"device name sent as {body['name']!r}")
    check(HEX64.fullmatch(body["publicKey"]) and body["version"] == "0.1.1", f"body {body}")

    run = s.run(data)
    first = run.wait_status(lambda st: True, 10, "the first status line")
    check(first["state"] in ("syncing", "running") and first["username"] == "e2e-anna",
          f"a paired node starts as {first['state']} / {first['username']}")
    run.stop()

    for answer in ("expire", "claim"):
        folder = s.data_folder(answer)
        rc, out, _ = s.pair(folder, answer=answer)
        check(rc == 3, f"pairing answered {answer!r} ended with {rc}, not 3: {out}")
        check(not (folder / "identity.json").exists(), f"identity saved after {answer}")

    folder = s.data_folder("unreachable")
    rc, out, err = s.node(folder, "pair", "PC", env={"BRENNIC_API": "http://127.0.0.1:9"})
    check(rc == 4, f"pairing with no node service ended with {rc}, not 4: {out} {err}")
    check(not (folder / "identity.json").exists(), "identity saved without a service")


def case_pair_identity_too_large(s):
    """An identity too large to be read back from identity.json is not saved: `pair` fails
    where it can be seen, an identity stored before stays as it was, and `run` stays not
    connected."""
    s.standin()
    earlier = s.paired_folder("earlier")
    kept = (earlier / "identity.json").read_bytes()
    name = "n" * 70_000
    service = s.standin("--username", name, "--confirm-after", "0")
    fresh = s.data_folder("fresh")
    for data in (fresh, earlier):
        rc, out, err = s.node(data, "pair", "PC")
        check(rc == 4, f"{data.name}: pairing ended with {rc}, not 4: {out[:300]!r}")
        check("Verbunden als" not in out, f"{data.name}: confirmation line: {out[:300]!r}")
        reply = service.received("poll")[-1]["reply"]
        check(reply.get("state") == "connected", f"{data.name}: the last poll got {reply}")
        # The text that would have been written, with the pairing's secret key in hex.
        size = len(json.dumps({"device_id": reply["deviceId"], "node_token": reply["nodeToken"],
                               "secret_key": "0" * 64, "username": name},
                              separators=(",", ":")).encode())
        last = err.splitlines()[-1] if err.strip() else ""
        check(last == "brennic-node: the identity could not be saved: "
                      f"zu groß ({size} Bytes, höchstens 65536)", f"{data.name}: {last[:300]!r}")
        check(not (data / "identity.tmp").exists(), f"{data.name}: identity.tmp left behind")
    check(not (fresh / "identity.json").exists(), "identity.json written")
    check((earlier / "identity.json").read_bytes() == kept, "the stored identity changed")
    check_stays_unpaired(s, fresh, 3)


def case_command_line(s):
    """Bad usage ends with 2, an unusable data folder with 1, both with a message."""
    data = s.data_folder()
    for args in ([], ["frobnicate"], ["run", "extra"], ["logout", "extra"], ["pair", "a", "b"]):
        rc, out, err = s.node(data, *args)
        check(rc == 2 and err.startswith("brennic-node: "), f"{args}: {rc} {out!r} {err!r}")
    rc, out, _ = s.node(data, "--help")
    check(rc == 0 and out.startswith("Usage: brennic-node"), f"--help: {rc} {out!r}")
    not_a_folder = s.root / "a-file"
    not_a_folder.write_text("")
    for args in (["run"], ["logout"], ["pair", "PC"]):
        rc, out, err = s.node(data, *args, env={"BRENNIC_DATA": str(not_a_folder)})
        check(rc == 1 and err.startswith("brennic-node: "), f"{args}: {rc} {out!r} {err!r}")
    check(not_a_folder.read_text() == "", "the file given as data folder was written")


# ---- synchronisation and content ---------------------------------------------------------

def data_requests(service, ledger):
    """(kind, first height) of the chunk files and pages the register served for the ledger."""
    out = []
    folder = ledger.replace(":", "-")
    for line in service.requests(r"^GET /(headers|ledger/blocks)"):
        chunk = re.match(rf"^GET /headers/{folder}/(\d+)\.csv -> 200", line)
        if chunk:
            out.append(("chunk", int(chunk[1]) * 1000))
            continue
        if re.search(rf"[?&]ledger={ledger_name_re(ledger)}(&| )", line) and " -> 200" in line:
            start = re.search(r"[?&]from=(\d+)", line)
            out.append(("page", int(start[1]) if start else 0))
    return out


def case_sync(s):
    """Both ledgers from chunk files and pages to the register's tip, then following growth."""
    service = s.standin()
    data = s.paired_folder()
    run = s.run(data)
    first = run.wait_status(lambda st: True, 10, "the first status line")
    check(first["state"] == "syncing", f"first state {first['state']}")
    status = wait_synced(run, HEIGHTS)
    for ledger, height in HEIGHTS.items():
        r = row(status, ledger)
        check(r["register_tip"] == height and r["problem"] is None, f"{ledger}: {r}")
        check(r["verified_hash"] == service.stats(ledger)["kopf"], f"{ledger}: hash differs")
        check(check_store(data, ledger) == height, f"{ledger}: stored tip")
    check(not run.journal(r"\[alarm\]"), f"alarms: {run.journal(r'[alarm]')}")

    # Whole files below the tip come as chunk files, the rest as pages of 100.
    orv, olc = data_requests(service, "cold:orv"), data_requests(service, "cold:olc")
    check([h for k, h in orv if k == "chunk"] == [0, 1000], f"cold:orv chunk files {orv}")
    check([h for k, h in orv if k == "page"] == list(range(2000, 2501, 100)),
          f"cold:orv pages {orv}")
    check([h for k, h in olc if k == "chunk"] == [0], f"cold:olc chunk files {olc}")
    check([h for k, h in olc if k == "page"] == [1000, 1100, 1200], f"cold:olc pages {olc}")

    service.admin("POST", "/admin/grow", {"blocks": 150})
    grown = {l: h + 150 for l, h in HEIGHTS.items()}
    status = wait_synced(run, grown, 30)
    for ledger, height in grown.items():
        check(check_store(data, ledger) == height, f"{ledger}: stored tip after growth")
        check(row(status, ledger)["verified_hash"] == service.stats(ledger)["kopf"],
              f"{ledger}: hash after growth")
    run.stop()


def case_sync_unusable_chunks(s):
    """A chunk file with 999 rows or a row of nine fields is skipped without an alarm; the
    same heights come as pages."""
    service = s.standin()
    service.fault(ledger="cold:orv", kind="chunk_short", file=1)
    service.fault(ledger="cold:olc", kind="chunk_badrow", file=0, row=500)
    data = s.paired_folder()
    run = s.run(data)
    status = wait_synced(run, HEIGHTS)
    for ledger, height in HEIGHTS.items():
        check(row(status, ledger)["problem"] is None, f"{ledger} problem {row(status, ledger)}")
        check(check_store(data, ledger) == height, f"{ledger}: stored tip")
    check(not run.journal(r"\[alarm\]"), f"alarms: {run.journal(r'[alarm]')}")
    orv, olc = data_requests(service, "cold:orv"), data_requests(service, "cold:olc")
    check(("page", 1000) in orv and ("page", 1900) in orv, f"cold:orv 1000.. not as pages: {orv}")
    check(("page", 0) in olc and ("page", 900) in olc, f"cold:olc 0.. not as pages: {olc}")
    run.stop()


def case_backfill(s):
    """Once caught up, the newest blocks get their content checked, also after growth."""
    service = s.standin()
    data = s.paired_folder()
    run = s.run(data)
    wait_synced(run, HEIGHTS)

    def window_checked(status):
        # content_from is the tip minus the window, so the window holds 21 blocks.
        return all(row(status, l)["content_checked"] >= CONTENT_WINDOW + 1 and
                   all(ok for height, _, _, ok in db_rows(data, l) if height >= h - CONTENT_WINDOW)
                   for l, h in HEIGHTS.items())

    for ledger, height in HEIGHTS.items():
        check(db_meta(data, f"content_from:{ledger}") == str(height - CONTENT_WINDOW),
              f"{ledger}: content_from {db_meta(data, f'content_from:{ledger}')}")
    run.wait_status(window_checked, 60, "content of the newest 21 blocks checked")

    service.admin("POST", "/admin/grow", {"blocks": 5})
    grown = {l: h + 5 for l, h in HEIGHTS.items()}
    wait_synced(run, grown, 30)
    # The window's start stays put, so the new blocks are checked as well.
    wait_for(lambda: all(all(ok for height, _, _, ok in db_rows(data, l)
                             if height >= HEIGHTS[l] - CONTENT_WINDOW)
                         for l in grown), 40, "content of the grown blocks checked")
    status = run.wait_status(
        lambda st: all(row(st, l)["content_checked"] >= CONTENT_WINDOW + 6 for l in grown), 20,
        "content_checked counting the grown blocks")
    for ledger in grown:
        stored_ok = sum(ok for _, _, _, ok in db_rows(data, ledger))
        check(row(status, ledger)["content_checked"] <= stored_ok,
              f"{ledger}: status counts more checked blocks than register.db")
    check(not run.journal(r"\[alarm\]"), f"alarms: {run.journal(r'[alarm]')}")
    run.stop()


# A register that fails as a whole, and the beginning of the error the status then shows.
REGISTER_FAILURES = [
    ({"ledger": "*", "kind": "http500"}, "Register nicht erreichbar: HTTP 500"),
    ({"ledger": "*", "kind": "oversize"}, "Register nicht erreichbar: "),
]


def case_register_failures(s):
    """A register that answers 500 or too much shows as last_error without an alarm; the
    copy stays as it was, and the node catches up once the register answers again."""
    service = s.standin()
    data = s.paired_folder()
    run = s.run(data)
    heights = dict(HEIGHTS)
    wait_synced(run, heights)
    previous = None
    for fault, text in REGISTER_FAILURES:
        service.fault(**fault)
        service.admin("POST", "/admin/grow", {"blocks": 10})
        status = run.wait_status(
            lambda st: (st["last_error"] or "").startswith(text) and st["last_error"] != previous,
            20, f"last_error {text!r} with {fault}")
        previous = status["last_error"]
        start = service.stats_requests("cold:orv")
        wait_for(lambda: service.stats_requests("cold:orv") >= start + 2, 20, "two more rounds")
        status = run.status()
        check(status["state"] == "running", f"state {status['state']} with {fault}")
        for ledger, height in heights.items():
            r = row(status, ledger)
            check(r["verified_tip"] == height and r["register_tip"] == height and
                  r["problem"] is None, f"{ledger} with {fault}: {r}")
            check(check_store(data, ledger) == height, f"{ledger}: stored with {fault}")
        service.admin("POST", "/admin/clear", {})
        heights = {l: h + 10 for l, h in heights.items()}
        wait_synced(run, heights, 30)
    check(not run.journal(r"\[alarm\]"), f"alarms: {run.journal(r'[alarm]')}")
    check(not service.received("alarm"), "alarm reports")
    run.stop()


def stored_of(data, ledger):
    """The blocks and the meta entries (the pinned key, the content window) of the ledger in
    register.db."""
    con = sqlite3.connect(f"file:{data / 'register.db'}?mode=ro", uri=True, timeout=10)
    try:
        blocks = con.execute("SELECT count(*) FROM blocks WHERE ledger=?", (ledger,)).fetchone()
        meta = con.execute("SELECT key FROM meta WHERE instr(key, ?) > 0", (ledger,)).fetchall()
        return blocks[0], [key for key, in meta]
    finally:
        con.close()


def case_register_stats_nul(s):
    """Statistics with a NUL byte and another height behind them are unreadable as a whole:
    the status says so, nothing of that ledger is stored while they last, and the node syncs
    it once they are right again."""
    service = s.standin("--fault", "cold:olc:stats_nul")
    address = f"{service.env['BRENNIC_REGISTER']}?ledger=cold:olc"
    opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
    with opener.open(address, timeout=10) as reply:
        served = reply.read()
    nul = served.find(b"\0")
    check(nul > 0 and json.loads(served[:nul])["hoehe"] == HEIGHTS["cold:olc"] and
          served[nul:] == b'\0{"hoehe":1}', f"statistics served as {served!r}")
    text = ("Register nicht erreichbar: Antwort unlesbar: "
            f"syntax error at byte {nul + 1}: invalid character NUL")

    data = s.paired_folder()
    run = s.run(data)
    run.wait_status(lambda st: st["last_error"] == text, 20, f"last_error {text!r}")
    # Meanwhile the other ledger syncs, and the statistics are asked for again and again.
    run.wait_status(lambda st: row(st, "cold:orv")["verified_tip"] == HEIGHTS["cold:orv"], 60,
                    "cold:orv synced")
    start = service.stats_requests("cold:olc")
    wait_for(lambda: service.stats_requests("cold:olc") >= start + 3, 30,
             "three more rounds of cold:olc")
    status = run.status()
    check(status["last_error"] == text, f"last_error {status['last_error']!r}")
    olc = row(status, "cold:olc")
    check(olc["register_tip"] is None and olc["verified_tip"] is None and olc["blocks"] == 0 and
          olc["problem"] is None, f"cold:olc {olc}")
    check(stored_of(data, "cold:olc") == (0, []),
          f"stored from unreadable statistics: {stored_of(data, 'cold:olc')}")

    service.admin("POST", "/admin/clear", {})
    wait_synced(run, HEIGHTS)
    for ledger, height in HEIGHTS.items():
        check(check_store(data, ledger) == height, f"{ledger}: stored tip")
    check(not run.journal(r"\[alarm\]"), f"alarms: {run.journal(r'[alarm]')}")
    run.stop()


# ---- the node service --------------------------------------------------------------------

def case_checkin(s):
    """Both verified tips reported and accepted; a challenge answered correctly."""
    service = s.standin("--challenge-every", "1", "--next-check", "30")
    data = s.paired_folder()
    run = s.run(data)
    wait_synced(run, HEIGHTS)
    status = run.wait_status(
        lambda st: all(row(st, l)["last_report_ok"] is True for l in HEIGHTS), 40,
        "both tips reported and accepted")
    for ledger, height in HEIGHTS.items():
        check(row(status, ledger)["last_report_at"], f"{ledger}: no last_report_at")
    # Every check carries a challenge here: both ledgers' are answered and confirmed.
    correct = r"Stichprobe cold:o(rv|lc) #\d+–#\d+ richtig beantwortet"
    wait_for(lambda: len(run.journal(correct)) >= 2, 30, "two challenges answered correctly")
    check(not run.journal(r"nicht anerkannt|nicht beantwortbar"),
          f"challenge not answered: {run.journal(r'Stichprobe')}")
    checks = verified(service.received("check"))
    for ledger, height in HEIGHTS.items():
        bodies = [body_of(e) for e in checks if body_of(e).get("ledger") == ledger]
        check(bodies, f"no verified check for {ledger}: {service.received('check')}")
        body = bodies[0]
        check(body["height"] == height and body["headHash"] == service.stats(ledger)["kopf"],
              f"{ledger}: check body {body}")
        check(sorted(body) == ["headHash", "height", "ledger", "sig", "ts"] and
              HEX128.fullmatch(body["sig"]), f"{ledger}: check body {body}")

    def settled():
        answers = service.received("challenge")
        challenged = [e["reply"]["challenge"] for e in service.received("check")
                      if (e.get("reply") or {}).get("challenge")]
        return (answers, challenged) if len(answers) == len(challenged) else None
    answers, challenged = wait_for(settled, 10, "an answer to every challenge")
    check({c["ledger"] for c in challenged} == set(HEIGHTS), f"challenges {challenged}")
    check(all(HEX64.fullmatch(body_of(e)["result"]) and e.get("reply") == {"ok": True}
              for e in answers), f"challenge answers {answers}")
    check(len(run.journal(correct)) == len(answers), f"journal {run.journal(correct)}")
    check_calls(service)
    run.stop()


def case_presence(s):
    """The presence report is signed, repeated, and its reply becomes the status's `me`."""
    service = s.standin("--username", "e2e-berta")
    data = s.paired_folder()
    run = s.run(data)
    status = run.wait_status(lambda st: st["me"] is not None, 20, "status me")
    me = status["me"]
    check(me.get("username") == "e2e-berta" and status["username"] == "e2e-berta",
          f"me {me}, username {status['username']}")
    for key in ("todayMinutes", "challengesToday", "network", "boostHoursToday", "reward"):
        check(key in me, f"me lacks {key}: {me}")
    reports = wait_for(lambda: [e for e in service.received("me") if e.get("verified")]
                       if len(service.received("me")) >= 2 else None, 20, "two presence reports")
    check(len(verified(reports)) == len(reports), f"unverified presence: {reports}")
    stamps = [body_of(e)["ts"] for e in reports]
    check(stamps == sorted(set(stamps)), f"presence timestamps not increasing: {stamps}")
    check(all(sorted(body_of(e)) == ["sig", "ts"] for e in reports), f"bodies {reports}")
    check_calls(service)
    run.stop()


def token_loss_case(admin_path, code):
    def case(s):
        """A token the service no longer accepts removes the identity and leaves the node
        idle and not connected, also after a restart."""
        service = s.standin()
        data = s.paired_folder()
        run = s.run(data)
        run.wait_status(lambda st: st["me"] is not None, 20, "status me")
        service.admin("POST", admin_path)
        status = run.wait_status(lambda st: st["state"] == "not_connected", 20, "not_connected")
        check(status["username"] is None, f"username kept: {status['username']}")
        check(not (data / "identity.json").exists(), "identity.json still there")
        check(len(run.journal("nicht mehr verbunden")) == 1,
              f"journal: {run.journal('verbunden')}")
        refused = [e for e in service.received() if e.get("status") == 401]
        check(refused and all(e.get("code") == code for e in refused),
              f"refusals {refused}")
        check_calls(service, refusals=(code,))

        time.sleep(1)  # a pass that was under way finishes
        calls, stats = len(service.received()), service.stats_requests("cold:orv")
        time.sleep(6)
        check(len(service.received()) == calls, "signed calls after the pairing was lost")
        check(service.stats_requests("cold:orv") == stats, "register synced without identity")
        run.kill()
        check(check_store(data, "cold:orv") >= 0, "register.db unreadable")
        again = s.run(data)
        first = again.wait_status(lambda st: True, 10, "the first status line")
        check(first["state"] == "not_connected", f"restarted as {first['state']}")
        again.stop()
    return case


def case_logout(s):
    """`brennic-node logout` tells the service, forgets the identity and keeps register.db."""
    service = s.standin()
    data = s.paired_folder()
    run = s.run(data)
    wait_synced(run, HEIGHTS)
    run.wait_status(lambda st: st["me"] is not None, 20, "status me")
    run.stop()

    rc, out, err = s.node(data, "logout")
    check(rc == 0 and "Abgemeldet" in out, f"logout ended with {rc}: {out} {err}")
    check(not (data / "identity.json").exists(), "identity.json kept after logout")
    logouts = service.received("logout")
    check(len(logouts) == 1 and logouts[0].get("verified") is True, f"logouts {logouts}")
    check(sorted(body_of(logouts[0])) == ["sig", "ts"], f"logout body {logouts[0]}")
    for ledger, height in HEIGHTS.items():
        check(check_store(data, ledger) == height, f"{ledger}: register.db changed by logout")

    calls = len(service.received())
    rc, out, err = s.node(data, "logout")
    check(rc == 0, f"a second logout ended with {rc}: {err}")
    check(len(service.received()) == calls, "a logout without identity sent something")

    stats = service.stats_requests("cold:orv")
    again = s.run(data)
    first = again.wait_status(lambda st: True, 10, "the first status line")
    check(first["state"] == "not_connected" and first["username"] is None,
          f"after logout the node starts as {first['state']} / {first['username']}")
    time.sleep(5)
    check(len(service.received()) == calls, "signed calls after logout")
    check(service.stats_requests("cold:orv") == stats, "register synced after logout")
    check_calls(service)
    again.stop()


def case_pair_and_logout_beside_run(s):
    """`pair` and `logout` in processes of their own while `run` keeps going: the running
    node takes the new identity over (and checks in) and later lets it go."""
    service = s.standin()
    data = s.data_folder()
    run = s.run(data)
    first = run.wait_status(lambda st: True, 10, "the first status line")
    check(first["state"] == "not_connected", f"unpaired node starts as {first['state']}")
    rc, out, _ = s.pair(data)
    check(rc == 0, f"pairing ended with {rc}: {out}")
    wait_synced(run, HEIGHTS)
    run.wait_journal("Verbunden als @anna", 10)
    status = run.wait_status(
        lambda st: all(row(st, l)["last_report_ok"] is True for l in HEIGHTS), 40,
        "both tips reported and accepted")
    check(status["username"] == "anna", f"username {status['username']}")

    run.wait_status(lambda st: st["me"] is not None, 20, "status me")

    rc, out, err = s.node(data, "logout")
    check(rc == 0 and "Abgemeldet" in out, f"logout ended with {rc}: {out} {err}")
    status = run.wait_status(lambda st: st["state"] == "not_connected", 10, "not_connected")
    # As after a logout of its own: neither the user name nor the presence reply stays.
    check(status["username"] is None and status["me"] is None,
          f"kept after the logout: username {status['username']}, me {status['me']}")
    time.sleep(1)  # a pass that was under way finishes
    calls = len(service.received())
    time.sleep(5)
    check(len(service.received()) == calls, "signed calls after the logout")
    check_calls(service)
    run.stop()


def make_immutable(path):
    """Whether `chattr +i` made the file immutable: it then stays whoever asks, root too. The
    file system where the tests run may refuse it."""
    return (shutil.which("chattr") is not None and
            subprocess.run(["chattr", "+i", str(path)], capture_output=True).returncode == 0)


def case_logout_cannot_remove(s):
    """A logout that cannot remove identity.json says so on standard error and fails."""
    service = s.standin()
    data = s.paired_folder()
    identity = data / "identity.json"
    immutable = make_immutable(identity)
    try:
        if immutable:
            rc, out, err = s.node(data, "logout")
            check(rc == 5 and "Abgemeldet" not in out, f"logout ended with {rc}: {out!r}")
            check(err.startswith("brennic-node: the identity could not be removed: ") and
                  err.strip() != "brennic-node: the identity could not be removed:",
                  f"standard error: {err!r}")
            check(identity.is_file() and json.loads(identity.read_text())["secret_key"],
                  "identity.json changed")
            check(len(service.received("logout")) == 1, "the service was not told")
    finally:
        if immutable:
            subprocess.run(["chattr", "-i", str(identity)], check=True)

    # A folder in the file's place cannot be unlinked, not even by root.
    folder = s.data_folder("folder")
    (folder / "identity.json" / "inside").mkdir(parents=True)
    rc, out, err = s.node(folder, "logout")
    check(rc == 5 and "Abgemeldet" not in out, f"logout ended with {rc}: {out!r}")
    check(err.startswith("brennic-node: the identity could not be removed: "),
          f"standard error: {err!r}")
    check((folder / "identity.json" / "inside").is_dir(), "the folder changed")


def case_lost_pairing_cannot_remove(s):
    """A pairing lost while identity.json cannot be removed: the node says so, leaves the file
    as it is and uses it no more, not connected for good and signing nothing after the call
    that was refused."""
    service = s.standin()
    data = s.paired_folder()
    identity = data / "identity.json"
    kept = identity.read_bytes()
    if not make_immutable(identity):
        print("lost_pairing_cannot_remove: skipped, chattr +i refused here")
        return
    try:
        run = s.run(data)
        run.wait_status(lambda st: st["me"] is not None, 20, "status me")
        connected = len(run.journal("Verbunden als @"))
        service.admin("POST", "/admin/revoke")
        lost_text = "Dieser Knoten ist nicht mehr verbunden – bitte neu verbinden"
        unused = r"\[warn\] Identität nicht entfernt: .+ – sie bleibt ungenutzt$"
        run.wait_journal(re.escape(lost_text), 20)
        received = service.received()
        refused = [n for n, e in enumerate(received) if e.get("status") == 401]
        check(len(refused) == 1 and received[refused[0]].get("code") == "NODE_TOKEN_INVALID",
              f"refusals {[received[n] for n in refused]}")
        check(refused[0] == len(received) - 1, f"calls after the refused one: "
                                              f"{received[refused[0] + 1:]}")

        wait_presence_intervals(run, 4, identity)
        check(len(service.received()) == len(received),
              f"calls after the pairing was lost: {service.received()[len(received):]}")
        statuses = run.statuses()
        check(statuses[-1]["state"] == "not_connected", f"state {statuses[-1]['state']}")
        lost = next(n for n, st in enumerate(statuses) if st["state"] == "not_connected")
        for status in statuses[lost:]:
            check(status["state"] == "not_connected" and status["username"] is None,
                  f"after the pairing was lost: {status['state']} / {status['username']}")
        for pattern in (re.escape(lost_text), unused):
            check(len(run.journal(pattern)) == 1, f"journal /{pattern}/: {run.journal(pattern)}")
        check(len(run.journal("Verbunden als @")) == connected,
              f"connected again: {run.journal('Verbunden als @')}")
        check_calls(service, refusals=("NODE_TOKEN_INVALID",))
        run.stop()
        check(identity.read_bytes() == kept, "identity.json changed")
    finally:
        subprocess.run(["chattr", "-i", str(identity)], check=True)


def case_identity_nul(s):
    """identity.json holding an identity, then a NUL byte and more text, holds no identity:
    `run` starts not connected and signs and fetches nothing, `logout` sends nothing."""
    service = s.standin()
    data = s.paired_folder()
    identity = data / "identity.json"
    identity.write_bytes(identity.read_bytes() + b'\0{"username":"mallory"}\n')
    check_stays_unpaired(s, data, 3, identity)
    calls = len(service.received())
    rc, out, err = s.node(data, "logout")
    check(rc == 0 and "Abgemeldet" in out, f"logout ended with {rc}: {out!r} {err!r}")
    check(len(service.received()) == calls, f"logout sent {service.received()[calls:]}")


def control_characters(text):
    """The characters of the text that a terminal acts on (a line feed ends the line)."""
    return [c for c in text if (c < " " and c != "\n") or "\x7f" <= c <= "\x9f"]


def case_terminal_output(s):
    """Texts from the node service reach the terminal with their control characters escaped:
    the lines of `pair` and the journal of `run`; the status line carries them as JSON."""
    # Sets the window title, rings, clears the screen (C1 CSI) and deletes a character.
    name = "e2e\x1b]0;gehackt\x07\u009b2J\x7fberta"
    shown = "e2e\\u{1b}]0;gehackt\\u{07}\\u{9b}2J\\u{7f}berta"
    s.standin("--username", name, "--code-prefix", "\x1b[2J", "--confirm-after", "0")
    data = s.data_folder()
    run = s.run(data)
    run.wait_status(lambda st: True, 10, "the first status line")

    rc, out, err = s.node(data, "pair", "PC")
    check(rc == 0, f"pairing ended with {rc}: {out!r} {err!r}")
    lines = out.splitlines()
    check(any(re.fullmatch(r"Pairing code: \\u\{1b\}\[2J[A-Z]{4}-\d{4}", line)
              for line in lines), f"pairing code line: {lines}")
    check(any(line.startswith("Confirm it at: https://www.kalvex.example/") and
              "code=\\u{1b}[2J" in line for line in lines), f"address line: {lines}")
    check(f"Verbunden als @{shown}" in lines, f"confirmation line: {lines}")
    check(not control_characters(out + err), f"control characters from pair: {out!r} {err!r}")

    run.wait_journal(re.escape(f"[ok] Verbunden als @{shown}") + "$", 20)
    status = run.wait_status(lambda st: st["username"] == name, 20, "the user name as sent")
    check(status["state"] in ("syncing", "running"), f"state {status['state']}")
    journal = "\n".join(run.journal())
    check(not control_characters(journal), f"control characters in the journal: {journal!r}")
    run.stop()


# ---- alarms ------------------------------------------------------------------------------
# ---- alarms ------------------------------------------------------------------------------

MESSAGES = {
    "hash_mismatch": "Block passt nicht",
    "prev_mismatch": "Block passt nicht",
    "signature_invalid": "Block passt nicht",
    "merkle_mismatch": "Inhalt passt nicht zur Wurzel im Block",
    "history_rewritten": "Ein schon geprüfter Block wurde verändert",
    "chain_shortened": "Das Register ist kürzer als die eigene Kopie",
    "operator_key_changed": "Der Schlüssel des Betreibers hat sich geändert",
    "operator_key_unreadable": "Der Schlüssel des Betreibers hat sich geändert",
}


def block_with_transactions(service, ledger, near):
    """The highest height at or below `near` whose block has transactions."""
    for height in range(near, near - 15, -1):
        if service.block(ledger, height)["header"]["txCount"] != "0":
            return height
    raise Failure(f"no block with transactions near {ledger} #{near}")


class Alarm:
    """One alarm case. `before`: the fault added before the node starts; `after`: the fault
    added once the node has caught up (a fault height of None: the alarm's); `height`: the
    alarm's height, or a function of the stand-in giving it; `each`: what the register
    serves once per occurrence ("stats" for a synchronisation round, "block" for a content
    check of that height)."""

    def __init__(self, ledger, code, height, before=None, after=None, each="stats"):
        self.ledger, self.code, self.height = ledger, code, height
        self.before, self.after, self.each = before, after, each


ALARMS = {
    "bad_hash": Alarm("cold:orv", "hash_mismatch", 1500,
                      before={"kind": "bad_hash", "height": 1500}),
    "bad_link": Alarm("cold:olc", "prev_mismatch", 250,
                      before={"kind": "bad_link", "height": 250}),
    # Block 700 itself is valid; 701 no longer links to it.
    "rewrite_before_sync": Alarm("cold:olc", "prev_mismatch", 701,
                                 before={"kind": "rewrite", "height": 700}),
    "bad_signature_in_page": Alarm("cold:orv", "signature_invalid", 2300,
                                   before={"kind": "rewrite_badsig", "height": 2300}),
    "bad_signature_in_chunk": Alarm("cold:orv", "signature_invalid", 1017,
                                    before={"kind": "chunk_badsig", "file": 1, "row": 17}),
    "key_unreadable": Alarm("cold:olc", "operator_key_unreadable", 1200,
                            before={"kind": "key_unreadable"}),
    # An empty key text is never pinned, so every round finds it anew.
    "key_empty": Alarm("cold:orv", "operator_key_unreadable", 2500,
                       before={"kind": "key_unreadable", "form": "empty"}),
    # Within the newest 21 blocks, which the backfill checks.
    "content_mismatch": Alarm("cold:orv", "merkle_mismatch",
                              lambda service: block_with_transactions(service, "cold:orv", 2495),
                              before={"kind": "content_mismatch", "height": None}, each="block"),
    "history_rewritten": Alarm("cold:orv", "history_rewritten", 2500,
                               after={"kind": "rewrite", "height": 2500}),
    "chain_shortened": Alarm("cold:olc", "chain_shortened", 1200,
                             after={"kind": "shorten", "height": 1100}),
    "key_changed": Alarm("cold:orv", "operator_key_changed", 2500, after={"kind": "key_change"}),
}


def alarm_case(name):
    alarm = ALARMS[name]
    ledger, code = alarm.ledger, alarm.code

    def case(s):
        """The alarm is recorded and reported once; later occurrences, also after a restart,
        only set the ledger's problem."""
        service = s.standin()
        h = alarm.height(service) if callable(alarm.height) else alarm.height
        if alarm.before is not None:
            fault = dict(alarm.before, ledger=ledger)
            if "height" in fault and fault["height"] is None:
                fault["height"] = h
            service.fault(**fault)
        other = next(l for l in HEIGHTS if l != ledger)
        data = s.paired_folder()
        run = s.run(data)
        original_tip = None
        if alarm.after is not None:
            wait_synced(run, HEIGHTS)
            original_tip = service.stats(ledger)["kopf"]
            service.fault(**dict(alarm.after, ledger=ledger))

        def occurrences():
            if alarm.each == "block":
                return len(service.requests(rf"^GET /ledger/block/{h}\?"))
            return service.stats_requests(ledger)

        def reports():
            return [e for e in service.received("alarm")
                    if (body_of(e) or {}).get("ledger") == ledger and
                    body_of(e).get("height") == h and body_of(e).get("kind") == code]

        pattern = rf"\[alarm\] {re.escape(ledger)} #{h}: {re.escape(MESSAGES[code])} \({code}\)$"
        run.wait_journal(pattern, 60)
        report = wait_for(reports, 10, "the alarm report at the service")[0]
        check(report.get("verified") is True, f"alarm report not verified: {report}")
        body = body_of(report)
        check(body["details"] == MESSAGES[code] and HEX128.fullmatch(body["sig"]), f"{body}")
        if code == "history_rewritten":
            blocks = body.get("blocks")
            check(isinstance(blocks, list) and len(blocks) == 2, f"evidence {blocks}")
            check(blocks[0]["hash"] == original_tip and
                  blocks[1]["hash"] == service.stats(ledger)["kopf"], f"evidence {blocks}")
        else:
            check("blocks" not in body, f"evidence sent with {code}: {body}")
        run.wait_status(lambda st: row(st, ledger)["problem"] == code, 10, f"problem {code}")
        wait_for(lambda: db_meta(data, f"alarm:{ledger}:{h}:{code}"), 10, "the alarm's mark")

        def later_occurrences(node):
            start = occurrences()
            wait_for(lambda: occurrences() >= start + 3, 45, "three more occurrences")
            time.sleep(0.5)  # the last one's alarm runs through
            status = node.status()
            check(row(status, ledger)["problem"] == code, f"problem {row(status, ledger)}")
            check(row(status, other)["problem"] is None, f"{other}: {row(status, other)}")

        later_occurrences(run)
        check(len(run.journal(r"\[alarm\]")) == 1, f"alarm lines {run.journal(r'[alarm]')}")
        check(len(reports()) == 1, f"{len(reports())} alarm reports")

        run.kill()
        again = s.run(data)
        again.wait_status(lambda st: row(st, ledger)["problem"] == code, 60,
                          f"problem {code} after the restart")
        later_occurrences(again)
        check(not again.journal(r"\[alarm\]"), f"after restart: {again.journal(r'[alarm]')}")
        check(len(reports()) == 1 and len(service.received("alarm")) == 1,
              f"alarm reports after the restart: {service.received('alarm')}")
        check_calls(service)
        again.stop()
    return case


def case_alarm_report_refused(s):
    """A refused alarm report leaves no mark: the next occurrence records and reports the
    alarm again, and once a report was accepted it is not sent again."""
    service = s.standin()
    service.fault(ledger="cold:olc", kind="bad_hash", height=300)
    service.admin("POST", "/admin/fail", {"path": "alarm", "status": 503, "count": 1})
    data = s.paired_folder()
    run = s.run(data)
    pattern = r"\[alarm\] cold:olc #300: Block passt nicht \(hash_mismatch\)$"
    wait_for(lambda: len(run.journal(pattern)) >= 2, 40, "the alarm recorded twice")
    reports = wait_for(lambda: service.received("alarm") if len(service.received("alarm")) >= 2
                       else None, 10, "two alarm reports")
    check([e["status"] for e in reports] == [503, 200], f"reports {reports}")
    wait_for(lambda: db_meta(data, "alarm:cold:olc:300:hash_mismatch"), 10, "the alarm's mark")
    start = service.stats_requests("cold:olc")
    wait_for(lambda: service.stats_requests("cold:olc") >= start + 3, 45, "three more rounds")
    time.sleep(0.5)
    check(len(run.journal(pattern)) == 2 and len(service.received("alarm")) == 2,
          f"journal {run.journal(pattern)}, reports {service.received('alarm')}")
    status = run.status()
    check(row(status, "cold:olc")["problem"] == "hash_mismatch" and status["last_error"] is None,
          f"status {status['ledgers']} / {status['last_error']}")
    check_calls(service, refusals=(reports[0].get("code"),))
    run.stop()


# ---- crash during a sync -----------------------------------------------------------------

def copy_store(data, into):
    """register.db as the killed node left it (with its log), so that reading it here does not
    recover it in place before the node does."""
    into.mkdir(parents=True, exist_ok=True)
    for name in ("register.db", "register.db-wal", "register.db-shm"):
        if (data / name).exists():
            shutil.copy2(data / name, into / name)
    return into


def case_kill_during_sync(s):
    """kill -9 while blocks are being fetched and stored, three times: every committed block
    stays, none is stored twice, and the node carries on to the tip."""
    tall = {"cold:orv": 20000, "cold:olc": 3000}
    service = s.standin("--height", "cold:orv=20000", "--height", "cold:olc=3000",
                        "--fault", "*:slow:80")
    data = s.paired_folder()
    snapshots = []

    def fetched():
        return len(service.requests(r"^GET /(headers/cold-orv/|ledger/blocks\?.*cold(:|%3A)orv)"))

    run = s.run(data)
    for n, after in enumerate((3, 7, 11)):
        start = fetched()
        wait_for(lambda: fetched() >= start + after, 60, f"{after} requests for blocks",
                 interval=0.01)
        run.kill(signal.SIGKILL)
        copy = copy_store(data, s.root / f"after-kill-{n}")
        tip = check_store(copy, "cold:orv")
        check_store(copy, "cold:olc")
        snapshots.append((tip, [r[2] for r in db_rows(copy, "cold:orv")]))
        check(tip < tall["cold:orv"], f"kill {n} came after the sync ended (tip {tip})")
        run = s.run(data)
    check(snapshots[-1][0] > snapshots[0][0], f"no progress between kills: {snapshots}")

    status = wait_synced(run, tall, 90)
    for ledger, height in tall.items():
        check(check_store(data, ledger) == height, f"{ledger}: stored tip")
        check(row(status, ledger)["verified_hash"] == service.stats(ledger)["kopf"],
              f"{ledger}: tip hash")
    hashes = [r[2] for r in db_rows(data, "cold:orv")]
    for tip, before in snapshots:
        check(hashes[:tip + 1] == before, f"blocks 0..{tip} changed after the restart")
    check(not run.journal(r"\[alarm\]"), f"alarms: {run.journal(r'[alarm]')}")
    run.stop()


# ---- the table of cases ------------------------------------------------------------------

CASES = {
    "command_line": (case_command_line, 60),
    "pair": (case_pair, 90),
    "pair_identity_too_large": (case_pair_identity_too_large, 90),
    "sync": (case_sync, 120),
    "sync_unusable_chunks": (case_sync_unusable_chunks, 120),
    "backfill": (case_backfill, 150),
    "checkin": (case_checkin, 120),
    "presence": (case_presence, 90),
    "revoked_token": (token_loss_case("/admin/revoke", "NODE_TOKEN_INVALID"), 90),
    "expired_token": (token_loss_case("/admin/expire-token", "NODE_TOKEN_EXPIRED"), 90),
    "logout": (case_logout, 90),
    "pair_and_logout_beside_run": (case_pair_and_logout_beside_run, 120),
    "logout_cannot_remove": (case_logout_cannot_remove, 60),
    "lost_pairing_cannot_remove": (case_lost_pairing_cannot_remove, 120),
    "identity_nul": (case_identity_nul, 90),
    "terminal_output": (case_terminal_output, 60),
    "register_failures": (case_register_failures, 120),
    "register_stats_nul": (case_register_stats_nul, 120),
    "alarm_report_refused": (case_alarm_report_refused, 120),
    "kill_during_sync": (case_kill_during_sync, 240),
}
for _name in ALARMS:
    CASES[f"alarm_{_name}"] = (alarm_case(_name), 180)


def main(argv):
    if argv[1:] == ["--list"]:
        for name, (_, timeout) in CASES.items():
            print(name, timeout)
        return 0
    if len(argv) != 4 or argv[3] not in CASES:
        print(__doc__, file=sys.stderr)
        print("cases: " + " ".join(CASES), file=sys.stderr)
        return 2
    node, standin, name = argv[1:]
    started = time.monotonic()
    with Scenario(node, standin, name) as s:
        CASES[name][0](s)
    print(f"{name}: passed in {time.monotonic() - started:.1f} s")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
