#!/usr/bin/env python3
"""Turns the status lines of `brennic-node run` into one short line each, for the demo."""
import json
import sys


def show(line):
    try:
        status = json.loads(line)
    except ValueError:
        return
    rows = []
    for ledger in status["ledgers"]:
        row = "{}: {}/{} verified, {} content-checked".format(
            ledger["ledger"], ledger["verified_tip"], ledger["register_tip"],
            ledger["content_checked"])
        if ledger["problem"]:
            row += " PROBLEM " + ledger["problem"]
        rows.append(row)
    last = status["events"][0]["text"] if status["events"] else ""
    print("[{}] {}  | {}".format(status["state"], "  ".join(rows), last), flush=True)


try:
    for line in sys.stdin:
        show(line)
except KeyboardInterrupt:
    pass
