#!/usr/bin/env python3
"""Runs a command and reports the wall time and the CPU time of it and all its descendants.

  scripts/rusage.py [-o FILE] [-l LABEL] command [args...]

Appends "wall<TAB>user<TAB>sys<TAB>status<TAB>label-or-command" (seconds) to FILE, or prints it
to stderr. Unlike /usr/bin/time it also counts processes that were orphaned on the way (a
browser's helpers, a daemonised service): it is their subreaper, reaps them, and waits for the
last of them before it reports. Exits with the command's status.
"""
import ctypes
import os
import resource
import signal
import sys
import time

PR_SET_CHILD_SUBREAPER = 36


def main() -> int:
    args = sys.argv[1:]
    out, label = None, None
    while args and args[0] in ("-o", "-l"):
        if args[0] == "-o":
            out = args[1]
        else:
            label = args[1]
        args = args[2:]
    if not args:
        print(__doc__, file=sys.stderr)
        return 2
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0)
    start = time.monotonic()
    pid = os.fork()
    if pid == 0:
        try:
            os.execvp(args[0], args)
        except OSError as e:
            print(f"rusage.py: {args[0]}: {e.strerror}", file=sys.stderr)
            os._exit(127)
    # Signals meant for the command (ctest's time-out, ^C) go to it.
    for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        signal.signal(sig, lambda s, _f: os.kill(pid, s))
    status, wall = None, 0.0
    while True:
        try:
            child, wait_status = os.wait()
        except ChildProcessError:
            break
        except InterruptedError:
            continue
        if child == pid:
            status = os.waitstatus_to_exitcode(wait_status)
            wall = time.monotonic() - start
            break
    # Orphans still running after the command ended are waited for up to 10 s, then left alone
    # (and not counted).
    deadline = time.monotonic() + 10
    left = False
    while True:
        try:
            if os.waitpid(-1, os.WNOHANG) == (0, 0):
                left = time.monotonic() >= deadline
                if left:
                    break
                time.sleep(0.05)
        except ChildProcessError:
            break
    ru = resource.getrusage(resource.RUSAGE_CHILDREN)
    code = status if status is not None and status >= 0 else 128 - (status or 0)
    line = f"{wall:.2f}\t{ru.ru_utime:.2f}\t{ru.ru_stime:.2f}\t{code}\t{label or ' '.join(args)}\n"
    if left:
        print("rusage.py: orphans still running after 10 s were not counted", file=sys.stderr)
    if out:
        with open(out, "a", encoding="utf-8") as f:
            f.write(line)
    else:
        sys.stderr.write(line)
    return code


if __name__ == "__main__":
    sys.exit(main())
