#!/usr/bin/env python3
"""Runs QEMU with its serial console on a pipe and types into it: the
guest's output goes to our standard output as it comes; our standard input
is typed line by line once the guest prints the ready mark (bytes sent
earlier could be lost when the driver resets the UART), each line when the
shell shows a prompt again (input typed ahead is read by whatever runs, not
by the shell), and after the last line Ctrl-D, so the shell sees the end
of its input.

    serial-feed.py READY_MARK -- qemu-system-x86_64 ARGS...
"""
import re
import subprocess
import sys
import threading
import time

# A shell prompt at the end of the output; busybox's shell may follow its
# first one with a cursor-position query.
PROMPT = re.compile(rb"[#$] (\x1b\[6n)?$")
# A command that prints no prompt for this long gets the next line anyway.
IDLE_SECS = 10


def main():
    sep = sys.argv.index("--")
    mark = sys.argv[1].encode()
    cmd = sys.argv[sep + 1:]
    lines = sys.stdin.buffer.read().splitlines(keepends=True)
    p = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    state = {"seen": b"", "last": time.monotonic(), "ready": False}
    lock = threading.Condition()

    def feed():
        with lock:
            lock.wait_for(lambda: state["ready"])
        for line in lines + [b"\x04"]:
            with lock:
                lock.wait_for(lambda: PROMPT.search(state["seen"][-12:]) or
                              time.monotonic() - state["last"] > IDLE_SECS, timeout=IDLE_SECS + 1)
                state["seen"] = b""
            # As a person would: not in the instant the prompt appears.
            time.sleep(0.2)
            try:
                p.stdin.write(line)
                p.stdin.flush()
            except BrokenPipeError:
                return

    threading.Thread(target=feed, daemon=True).start()
    out = sys.stdout.buffer
    for chunk in iter(lambda: p.stdout.read1(65536), b""):
        out.write(chunk)
        out.flush()
        with lock:
            state["seen"] = (state["seen"] + chunk)[-4096:]
            state["last"] = time.monotonic()
            if not state["ready"] and mark in state["seen"]:
                state["ready"] = True
                state["seen"] = b""
            lock.notify_all()
    return p.wait()


if __name__ == "__main__":
    sys.exit(main())
