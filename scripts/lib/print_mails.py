#!/usr/bin/env python3
"""Follows a stand-in event log (holvane-standin -log) and prints the mails
the stand-in control plane would have sent, with their sign-in links, so a
person can hand a link to the application. Runs until it is stopped.

    print_mails.py <log> [<command that follows a link>]"""
import json
import sys
import time

path = sys.argv[1]
follow = sys.argv[2] if len(sys.argv) > 2 else ""
log = None
while log is None:
    try:
        log = open(path, encoding="utf-8")
    except OSError:
        time.sleep(0.2)
pending = ""
while True:
    chunk = log.readline()
    if chunk == "":
        time.sleep(0.2)
        continue
    pending += chunk
    if not pending.endswith("\n"):
        continue  # the rest of the line is still being written
    line, pending = pending, ""
    try:
        event = json.loads(line)
    except ValueError:
        continue
    if event.get("event") == "mail":
        print(f"run: mail to {event.get('to')}: {event.get('link')}", flush=True)
        if follow:
            print(f"run: to follow it: {follow} '{event.get('link')}'", flush=True)
