#!/usr/bin/env python3
"""Stand-in of the dialer's Windows-logon dial-up connection, for tests.

While it runs, the connection keeps its exit event: it reads the FIFO
"events/DIALSERVER_EXIT_610cb63f-7Bab-4bba-9379-74c727c2C339" of the user's
runtime folder (the suite's named events are such FIFOs). A byte written
into it asks the connection to end: it opens the section
"sections/DIALSERVER_EXIT_CCF4CACA-ECD1-4747-BF99-3AF04643059C" of the same
folder (a file of at least 33 bytes, held with a shared lock as every holder
of a section holds it), writes the bytes of --answer (hexadecimal) at its
start, and ends, and with it the event. --answer "" writes nothing. It ends
after --lifetime seconds in any case.

Usage: winlogon_dialup_standin.py --runtime FOLDER --answer HEX [--lifetime 60]
"""
import argparse
import fcntl
import os
import select
import signal
import sys
import threading

EVENT = "DIALSERVER_EXIT_610cb63f-7Bab-4bba-9379-74c727c2C339"
SECTION = "DIALSERVER_EXIT_CCF4CACA-ECD1-4747-BF99-3AF04643059C"
SECTION_BYTES = 33


def private_folder(path):
    os.makedirs(path, mode=0o700, exist_ok=True)
    return path


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--runtime", required=True)
    parser.add_argument("--answer", required=True)
    parser.add_argument("--lifetime", type=float, default=60)
    args = parser.parse_args()
    answer = bytes.fromhex(args.answer)
    signal.signal(signal.SIGTERM, lambda *_: os._exit(0))
    timer = threading.Timer(args.lifetime, lambda: os._exit(0))
    timer.daemon = True
    timer.start()

    fifo = os.path.join(private_folder(os.path.join(args.runtime, "events")), EVENT)
    try:
        os.unlink(fifo)
    except FileNotFoundError:
        pass
    os.mkfifo(fifo, 0o600)
    reader = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)
    # A writer of its own, so that the reader never sees the end of the FIFO.
    keeper = os.open(fifo, os.O_WRONLY | os.O_NONBLOCK)
    while True:
        select.select([reader], [], [])
        try:
            if os.read(reader, 1):
                break
        except BlockingIOError:
            continue

    section = os.path.join(private_folder(os.path.join(args.runtime, "sections")), SECTION)
    fd = os.open(section, os.O_RDWR | os.O_CREAT | os.O_NOFOLLOW, 0o600)
    fcntl.flock(fd, fcntl.LOCK_SH)
    if os.fstat(fd).st_size < SECTION_BYTES:
        os.ftruncate(fd, SECTION_BYTES)
    if answer:
        os.pwrite(fd, answer, 0)
    os.close(fd)
    os.close(keeper)
    os.close(reader)
    return 0


if __name__ == "__main__":
    sys.exit(main())
