#!/usr/bin/env python3
"""com_peer.py PREFIX PORT[,OTHER] COMMAND...

Runs COMMAND (a Windows test program under Wine) with the serial port PORT
(say com5) of the Wine prefix PREFIX backed by a pseudo-terminal. This
process serves the other end: every byte that arrives goes straight back,
or with OTHER (say com6) across to that port, a second pty, as a null-modem
cable would carry it, and back. Each chunk from PORT is appended to a log,
with the line settings it came at, as "38400 8N1 aa0102ff"; the program
finds the log's Windows path in KIVIO_COM_PEER_LOG. Exits with COMMAND's
status.
"""
import fcntl
import os
import select
import signal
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


def serve(master, slave, log_path, done, other=None):
    """Carries what PORT's master reads to other (or back), and other's back."""
    far = master if other is None else other
    watched = [master] if other is None else [master, other]
    while not done.is_set():
        ready, _, _ = select.select(watched, [], [], 0.05)
        for fd in ready:
            try:
                data = os.read(fd, 4096)
            except OSError:
                continue
            if not data:
                continue
            if fd == master:
                os.write(far, data)
                with open(log_path, "a") as log:
                    log.write(f"{line_settings(slave)} {data.hex()}\n")
            else:
                os.write(master, data)


def own_pty(prefix, port):
    """A pty that is this session's controlling terminal, linked as PORT:
    wineserver would take it otherwise, and be hung up when we leave."""
    master, slave = os.openpty()
    fcntl.ioctl(slave, termios.TIOCSCTTY, 0)
    tty.setraw(slave)
    dosdevices = os.path.join(prefix, "dosdevices")
    os.makedirs(dosdevices, exist_ok=True)
    link = os.path.join(dosdevices, port)
    if os.path.islink(link) or os.path.exists(link):
        os.unlink(link)
    os.symlink(os.ttyname(slave), link)
    return master, slave, link


def main():
    prefix, ports, command = sys.argv[1], sys.argv[2].lower().split(","), sys.argv[3:]
    # Each pty needs a session of its own to be its controlling terminal.
    pid = os.fork()
    if pid:
        _, status = os.waitpid(pid, 0)
        sys.exit(os.waitstatus_to_exitcode(status))
    os.setsid()
    master, slave, link = own_pty(prefix, ports[0])
    links = [link]
    log_fd, log_path = tempfile.mkstemp(prefix="kivio-com-", suffix=".log")
    os.close(log_fd)

    done = threading.Event()
    cable = None
    if len(ports) > 1:
        ready_read, ready_write = os.pipe()
        cable = os.fork()
        if cable == 0:
            # The cable's far end, in a session of its own, until it is stopped.
            os.setsid()
            other_master, _, _ = own_pty(prefix, ports[1])
            os.write(ready_write, b"x")
            serve(master, slave, log_path, done, other_master)
            os._exit(0)
        os.read(ready_read, 1)
        links.append(os.path.join(prefix, "dosdevices", ports[1]))
    else:
        threading.Thread(target=serve, args=(master, slave, log_path, done), daemon=True).start()

    env = dict(os.environ, KIVIO_COM_PEER_LOG="Z:" + log_path.replace("/", "\\"))
    try:
        code = subprocess.run(command, env=env, stdin=subprocess.DEVNULL, start_new_session=True).returncode
    finally:
        done.set()
        if cable is not None:
            os.kill(cable, signal.SIGTERM)
            os.waitpid(cable, 0)
        for path in links:
            if os.path.islink(path):
                os.unlink(path)
        os.unlink(log_path)
    if code != 0:
        print(f"com_peer: {command[-1]} ended with status {code}", file=sys.stderr, flush=True)
    os._exit(code if code >= 0 else 128 - code)


if __name__ == "__main__":
    main()
