#!/usr/bin/env python3
"""com_peer.py PREFIX PORT COMMAND...

Runs COMMAND (a Windows test program under Wine) with the serial port PORT
(say com5) of the Wine prefix PREFIX backed by a pseudo-terminal. This
process serves the other end: every byte that arrives goes straight back,
and each chunk is appended to a log, with the line settings it came at, as
"38400 8N1 aa0102ff". The program finds the log's Windows path in
KIVIO_COM_PEER_LOG. Exits with COMMAND's status.
"""
import fcntl
import os
import select
import subprocess
import sys
import tempfile
import termios
import threading
import tty

SPEEDS = {getattr(termios, name): int(name[1:]) for name in dir(termios)
          if name.startswith("B") and name[1:].isdigit()}


def line_settings(fd):
    cflag, ispeed = termios.tcgetattr(fd)[2], termios.tcgetattr(fd)[4]
    size = {termios.CS5: 5, termios.CS6: 6, termios.CS7: 7, termios.CS8: 8}[cflag & termios.CSIZE]
    parity = "N" if not cflag & termios.PARENB else ("O" if cflag & termios.PARODD else "E")
    stop = 2 if cflag & termios.CSTOPB else 1
    return f"{SPEEDS.get(ispeed, ispeed)} {size}{parity}{stop}"


def serve(master, slave, log_path, done):
    while not done.is_set():
        ready, _, _ = select.select([master], [], [], 0.05)
        if not ready:
            continue
        try:
            data = os.read(master, 4096)
        except OSError:
            continue
        if not data:
            continue
        os.write(master, data)
        with open(log_path, "a") as log:
            log.write(f"{line_settings(slave)} {data.hex()}\n")


def main():
    prefix, port, command = sys.argv[1], sys.argv[2].lower(), sys.argv[3:]
    # A session of our own, whose controlling terminal the pty becomes:
    # wineserver would take it otherwise, and be hung up when we leave.
    pid = os.fork()
    if pid:
        _, status = os.waitpid(pid, 0)
        sys.exit(os.waitstatus_to_exitcode(status))
    os.setsid()
    master, slave = os.openpty()
    fcntl.ioctl(slave, termios.TIOCSCTTY, 0)
    tty.setraw(slave)

    dosdevices = os.path.join(prefix, "dosdevices")
    os.makedirs(dosdevices, exist_ok=True)
    link = os.path.join(dosdevices, port)
    if os.path.islink(link) or os.path.exists(link):
        os.unlink(link)
    os.symlink(os.ttyname(slave), link)

    log_fd, log_path = tempfile.mkstemp(prefix="kivio-com-", suffix=".log")
    os.close(log_fd)
    env = dict(os.environ, KIVIO_COM_PEER_LOG="Z:" + log_path.replace("/", "\\"))
    done = threading.Event()
    server = threading.Thread(target=serve, args=(master, slave, log_path, done), daemon=True)
    server.start()
    try:
        code = subprocess.run(command, env=env, stdin=subprocess.DEVNULL, start_new_session=True).returncode
    finally:
        done.set()
        server.join()
        os.unlink(link)
        os.unlink(log_path)
    os._exit(code if code >= 0 else 128 - code)


if __name__ == "__main__":
    main()
