#!/usr/bin/env python3
"""check_windows_binary.py OBJDUMP BINARY DEBUG_FILE VERSION

Checks what a bundled Windows binary carries beside its code: its
.gnu_debuglink section names DEBUG_FILE by its base name with that file's
CRC-32 (else a debugger finds no symbols for it), and its version resource's
FileVersion and ProductVersion are VERSION."""
import re
import subprocess
import sys
import zlib


def section_bytes(objdump, binary, section):
    """A section's contents, from objdump's hex dump (lines of an address,
    up to four groups of eight hex digits, then the text)."""
    dump = subprocess.run([objdump, "-s", "-j", section, binary], check=True,
                          capture_output=True, text=True).stdout
    data = b""
    for line in dump.splitlines():
        m = re.match(r"^ [0-9a-f]+ ((?:[0-9a-f]{2,8} ?){1,4})", line)
        if m:
            data += bytes.fromhex(m.group(1).replace(" ", ""))
    return data


def resource_string(data, key):
    """The value of a VS_VERSIONINFO String entry: the key and its value are
    UTF-16LE, each ending in a NUL, the value aligned to four bytes."""
    needle = (key + "\0").encode("utf-16-le")
    at = data.find(needle)
    if at < 0:
        return None
    at += len(needle)
    while data[at:at + 2] == b"\0\0":
        at += 2
    end = at
    while data[end:end + 2] != b"\0\0":
        end += 2
    return data[at:end].decode("utf-16-le")


def main():
    objdump, binary, debug_file, version = sys.argv[1:]
    problems = []

    link = section_bytes(objdump, binary, ".gnu_debuglink")
    if b"\0" not in link:
        print(f"FAIL ({binary}): no .gnu_debuglink section")
        sys.exit(1)
    name = link[:link.index(b"\0")].decode()
    crc = int.from_bytes(link[-4:], "little")
    wanted_name = debug_file.rsplit("/", 1)[-1]
    wanted_crc = zlib.crc32(open(debug_file, "rb").read())
    if name != wanted_name:
        problems.append(f".gnu_debuglink names {name}, not {wanted_name}")
    if crc != wanted_crc:
        problems.append(f".gnu_debuglink checksum {crc:08x}, {wanted_name} has {wanted_crc:08x}")

    data = open(binary, "rb").read()
    for key in ("FileVersion", "ProductVersion"):
        value = resource_string(data, key)
        if value != version:
            problems.append(f"version resource {key} is {value!r}, not {version!r}")

    for problem in problems:
        print(f"FAIL ({binary}): {problem}")
    sys.exit(1 if problems else 0)


main()
