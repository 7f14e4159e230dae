#!/usr/bin/env python3
"""Runs QEMU with its serial console on a pipe and types into it: the
guest's output goes to our standard output as it comes; our standard input
is typed line by line once the guest prints the ready mark (bytes sent
earlier could be lost when the driver resets the UART), each line when the
shell shows a prompt again (input typed ahead is read by whatever runs, not
by the shell), and after the last line Ctrl-D, so the shell sees the end
of its input.

    serial-feed.py READY_MARK [--script] -- qemu-system-x86_64 ARGS...

With --script the standard input is a JSON list of steps instead, each
[bytes, after, pause, idle]: the bytes (a string of code points 0-255, so
control characters and floods go as they are) are sent once the output
since the previous step shows `after` (null: a shell prompt), `pause`
seconds later; or, without it, once the guest has printed nothing for
`idle` seconds.
Nothing is added at the end: a script that wants Ctrl-D sends it.
"""
import json
import re
import subprocess
import sys
import threading
import time

# A shell prompt at the end of the output; busybox's shell may follow its
# first one with a cursor-position query.
PROMPT = re.compile(rb"[#$] (\x1b\[6n)?$")
# By default, a step whose mark does not come while the guest prints
# nothing for this long is sent anyway (a command that prints no prompt gets the next line;
# a missing mark fails its check, not the whole run).
IDLE_SECS = 10
# How much output a wait keeps to find its mark in.
KEEP = 4096


def steps_of(data, script):
    if script:
        return [(s.encode("latin-1"), None if after is None else after.encode("latin-1"), pause, idle)
                for s, after, pause, idle in json.loads(data)]
    # As a person would: not in the instant the prompt appears.
    return [(line, None, 0.2, IDLE_SECS) for line in data.splitlines(keepends=True) + [b"\x04"]]


def reached(seen, after):
    if after is None:
        return PROMPT.search(seen[-12:]) is not None
    return after in seen


def main():
    sep = sys.argv.index("--")
    mark = sys.argv[1].encode()
    steps = steps_of(sys.stdin.buffer.read(), "--script" in sys.argv[2:sep])
    cmd = sys.argv[sep + 1:]
    p = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    # seen: the output since the last step was sent; hit: it showed the
    # mark the next step waits for (decided as each chunk comes, so a mark
    # is not missed under a flood of later output).
    state = {"seen": b"", "last": time.monotonic(), "ready": False, "after": None, "hit": False}
    lock = threading.Condition()

    def feed():
        with lock:
            lock.wait_for(lambda: state["ready"])
        for data, after, pause, idle in steps:
            with lock:
                state["after"] = after
                state["hit"] = reached(state["seen"], after)
            while True:
                with lock:
                    while not state["hit"] and time.monotonic() - state["last"] <= idle:
                        lock.wait(timeout=1)
                time.sleep(pause)
                with lock:
                    # A prompt counts when it is still the end of the
                    # output after the pause: line editing redraws one in
                    # the middle of its work.
                    if after is not None or reached(state["seen"], None) or \
                            time.monotonic() - state["last"] > idle:
                        state["seen"] = b""
                        state["hit"] = False
                        break
                    state["hit"] = False
            try:
                p.stdin.write(data)
                p.stdin.flush()
            except BrokenPipeError:
                return

    threading.Thread(target=feed, daemon=True).start()
    out = sys.stdout.buffer
    for chunk in iter(lambda: p.stdout.read1(65536), b""):
        out.write(chunk)
        out.flush()
        with lock:
            state["seen"] = (state["seen"] + chunk)[-KEEP:]
            state["last"] = time.monotonic()
            if not state["ready"] and mark in state["seen"]:
                state["ready"] = True
                state["seen"] = b""
            elif not state["hit"]:
                state["hit"] = reached(state["seen"], state["after"])
            lock.notify_all()
    return p.wait()


if __name__ == "__main__":
    sys.exit(main())
