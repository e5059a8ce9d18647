"""The Wireshark dissector (tools/wireshark/kivio.lua) under tshark.

Every board packet of the library's captures and of fresh ones made by the
test menu on the simulated cabinet is decoded here a second time, by the
rules of the board's protocol, and the dissector's fields must say the same;
the lamps and frames the simulated boards took, as the test menu reports
them, must be what the dissector shows. Captures of the bus alone (usbmon,
USBPcap) are decoded by the board's ids or by the preference; damaged
records are malformed, never a Lua error.

Run by CTest with KIVIO_SOURCE, KIVIO_TESTMENU and KIVIO_BUILD set."""

import atexit
import json
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import capture_files as cf  # noqa: E402

SOURCE = os.environ.get("KIVIO_SOURCE", os.path.join(os.path.dirname(__file__), "..", ".."))
DISSECTOR = os.path.join(SOURCE, "tools", "wireshark", "kivio.lua")
TESTMENU = os.environ.get("KIVIO_TESTMENU", "")

SD, HD, OVERRIDE = "sd", "hd", "hd_override"

# Every capture a test makes goes beneath one folder, removed at the end.
WORK = tempfile.mkdtemp(prefix="kivio-dissector-")
atexit.register(shutil.rmtree, WORK, True)


def workdir():
    return tempfile.mkdtemp(dir=WORK)


def model_ids(name):
    """A model's (vendor, product), as kivio-wireshark-names prints the library's table."""
    names = os.environ.get("KIVIO_NAMES")
    if not names:
        raise unittest.SkipTest("KIVIO_NAMES not set")
    labels = os.path.join(SOURCE, "tools", "testmenu", "labels", "two-player.txt")
    printed = subprocess.run([names, labels], capture_output=True, text=True, check=True).stdout
    m = re.search(r'name = "%s", vendor = (0x[0-9A-F]+), product = (0x[0-9A-F]+)' % name, printed)
    return int(m.group(1), 16), int(m.group(2), 16)


DRAGON = model_ids("Dragon") if os.environ.get("KIVIO_NAMES") else (0, 0)

# The board's facts, written here from the protocol as the oracle: the
# dissector takes its own from the library's tables.
STARTUP_ROWS = [
    [0x02, 0x00, 0x01], [0x02, 0x00, 0x2F], [0x03, 0x01, 0x27, 0x01], [0x02, 0x02, 0x31], [0x02, 0x03, 0x01],
    [0x03, 0x04, 0x27, 0x00]] + [[0x2B, s, 0x25, 0x10] for s in range(5, 10)] + \
    [[0x2B, s, 0x25] for s in range(10, 15)] + [
    [0x03, 0x0F, 0x05, 0x00], [0x03, 0x00, 0x2B, 0x01], [0x03, 0x01, 0x29, 0x05], [0x03, 0x02, 0x05, 0x30],
    [0x03, 0x03, 0x27, 0x00]]
P3IO_LAMPS = ["Top left", "Top right", "HD top", "HD side", "Side left", "Side right", "P1 start", "P2 start"]
EXTIO_LAMPS = {14: "Bass neon", 19: "P2 pad up", 20: "P2 pad down", 21: "P2 pad left", 22: "P2 pad right",
               27: "P1 pad up", 28: "P1 pad down", 29: "P1 pad left", 30: "P1 pad right"}
# output bits of the lamp byte lit by each P3IO bit, per table
TABLES = {
    SD: {0: 0x05, 1: 0x0A, 4: 0x10, 5: 0x20, 6: 0x40, 7: 0x80},
    HD: {0: 0x05, 1: 0x0A},
    OVERRIDE: {0: 0x85, 1: 0x2A, 2: 0x40, 3: 0x10},
    "p2io": {0: 0x01, 1: 0x02, 4: 0x10, 5: 0x20, 6: 0x40, 7: 0x80},
    "p2io_hd": {0: 0x82, 1: 0x21, 2: 0x40, 3: 0x10},
}
TABLE_LABELS = {SD: "SD", HD: "HD", OVERRIDE: "HD override", "p2io": "P2IO SD", "p2io_hd": "P2IO HD"}


def unescape(data, start):
    out, i = list(data[:start]), start
    while i < len(data):
        if data[i] in (0xAA, 0xFF):
            if i + 1 == len(data):
                break  # its data byte has not come yet
            out.append(data[i + 1] ^ 0xFF)
            i += 2
        else:
            out.append(data[i])
            i += 1
    return out


def pad_word(b1, b2, b3, hd):
    word = 0
    for k in range(8):
        if k != 5:
            if not (b1 >> k) & 1:
                word |= 1 << (16 + k)
            if not (b2 >> k) & 1:
                word |= 1 << (8 + k)
        if k != 7 and (hd or k >= 4) and not (b3 >> k) & 1:
            word |= 1 << k
    return word


def extio_word(frame):
    return ((frame[0] & 0x78) << 24) | ((frame[1] & 0x78) << 16) | ((frame[2] & 0x40) << 8)


def lamps_of(table, outputs):
    """The named lamps an output byte stands for, or None when no word gives it."""
    word, always = 0, 0x0C if table.startswith("p2io") else 0
    for bit, value in TABLES[table].items():
        if outputs & value == value:
            word |= 1 << bit
    made = always
    for bit, value in TABLES[table].items():
        if word >> bit & 1:
            made |= value
    if made != outputs:
        return None
    return [P3IO_LAMPS[b] for b in range(8) if word >> b & 1]


def tshark(capture, *options, two_pass=True):
    command = ["tshark", "-X", "lua_script:" + DISSECTOR, "-r", capture, "-T", "json", "-x", "--no-duplicate-keys"]
    if two_pass:
        command.append("-2")
    command += list(options)
    run = subprocess.run(command, capture_output=True, text=True)
    # a capture cut short is read up to its cut, and tshark says so
    if run.returncode != 0 and "cut short" not in run.stderr:
        raise AssertionError("tshark failed on %s: %s" % (capture, run.stderr))
    packets = [Packet(p["_source"]["layers"]) for p in json.loads(run.stdout)]
    # the columns, which the JSON form leaves out
    columns = subprocess.run(command[:5] + ["-T", "fields", "-e", "frame.number", "-e", "_ws.col.Protocol", "-e",
                                            "_ws.col.Info"] + command[9:], capture_output=True, text=True).stdout
    info = {}
    for line in columns.splitlines():
        number, protocol, text = (line.split("\t") + ["", ""])[:3]
        info[int(number)] = (protocol, text)
    for p in packets:
        p.protocol, p.info = info.get(p.number, ("", ""))
    return packets, run.stderr + columns


def tshark_text(capture, *options):
    run = subprocess.run(["tshark", "-X", "lua_script:" + DISSECTOR, "-r", capture, "-2", "-V"] + list(options),
                         capture_output=True, text=True)
    return run.stdout + run.stderr


class Packet:
    """One frame of tshark's JSON: every field, flattened, each a list of values."""

    def __init__(self, layers):
        self.layers = layers
        self.fields = {}
        self._walk(layers)
        self.number = int(self.one("frame.number"))
        raw = layers.get("frame_raw")
        self.raw = bytes.fromhex(raw[0] if isinstance(raw, list) else raw) if raw else b""

    def _walk(self, node):
        for key, value in node.items():
            for v in (value if isinstance(value, list) else [value]):
                if isinstance(v, dict):
                    self._walk(v)
                else:
                    self.fields.setdefault(key, []).append(v)

    def all(self, name):
        return self.fields.get(name, [])

    def one(self, name):
        values = self.all(name)
        return values[0] if values else None

    def num(self, name):
        value = self.one(name)
        return None if value is None else int(value, 0)

    protocol = ""
    info = ""

    def text(self):
        return self.info


def board_data(p):
    """The data of a USB frame, cut from its raw bytes by the header's own length."""
    if p.one("usb.irp_id") is not None:  # USBPcap: the header gives its length
        return p.raw[int.from_bytes(p.raw[0:2], "little"):]
    return p.raw[64:]  # usbmon's memory-mapped header


class Oracle:
    """Decodes the board's frames of a capture in order, as the protocol says."""

    def __init__(self, packets):
        self.commands, self.replies, self.frames = {}, {}, {}
        pending, reply, slots, last = None, None, [], None
        for p in packets:
            ep = p.num("usb.endpoint_address")
            if ep is None or "kivio" not in p.layers:
                continue
            data = board_data(p)
            if ep == 0x02:
                raw = unescape(list(data), 1)
                self.commands[p.number] = raw
                pending, reply = p.number, None
            elif ep == 0x81:
                if reply is None:
                    reply = {"bytes": [], "frames": []}
                body = list(data)
                if not reply["bytes"]:
                    while body and body[0] != 0xAA:
                        body.pop(0)
                    if not body:
                        continue
                    reply["bytes"].append(body.pop(0))
                    while body and body[0] == 0xAA:
                        body.pop(0)
                reply["bytes"] += body
                reply["frames"].append(p.number)
                if len(reply["bytes"]) >= 2:
                    whole = unescape(reply["bytes"], 2)
                    if len(whole) >= whole[1] + 2:
                        self.replies[p.number] = (whole[:whole[1] + 2], pending, reply["frames"])
                        pending, reply = None, None
            elif ep == 0x83:
                if len(data) >= 12:
                    self.frames[p.number] = (data[1], data[2], data[3])
                elif len(data) == 4:
                    if data[0] == 0x80:
                        slots = []
                    slots.append(data)
                    if len(slots) == 3:
                        self.frames[p.number] = (slots[0][1], slots[0][2], slots[0][3])
                        slots = []


def parse_menu(text):
    """What the simulated boards took, as the test menu prints it."""
    lamps, frames, polls = {}, {}, []
    for line in text.splitlines():
        m = re.match(r"p3io 0x[0-9a-f]+ -> board lit: ([0-9 -]+) \(lamp commands (\d+)\)", line)
        if m:
            lit = 0
            for bit in m.group(1).split():
                if bit != "-":
                    lit |= 1 << int(bit)
            lamps[int(m.group(2))] = lit
        m = re.search(r"EXTIO board frame ((?:[0-9a-f]{2} ){3}[0-9a-f]{2}) lamps: .* \(frames (\d+)\)", line)
        if m:
            frames[int(m.group(2))] = bytes.fromhex(m.group(1).replace(" ", ""))
    return lamps, frames


class DissectorCase(unittest.TestCase):
    def assert_clean(self, packets, stderr, name):
        self.assertNotIn("Lua Error", stderr, name)
        for p in packets:
            self.assertNotIn("_ws.malformed", p.fields, "%s frame %d" % (name, p.number))
            for field in ("_ws.lua.error", "kivio.malformed", "kivio.dissector_fault"):
                self.assertNotIn(field, p.fields, "%s frame %d: %s" % (name, p.number, p.text()))
            self.assertNotIn("Lua Error", json.dumps(p.layers), "%s frame %d" % (name, p.number))

    def check_board_fields(self, packets, name, model, startup=True):
        """Each command's and reply's fields against the oracle's decoding."""
        oracle = Oracle(packets)
        by_number = {p.number: p for p in packets}
        self.assertTrue(oracle.commands, name + ": no board command decoded")
        modulus = 15 if model == "p2io" else 16
        startup_row = 0
        for number, raw in oracle.commands.items():
            p = by_number[number]
            where = "%s frame %d" % (name, number)
            self.assertEqual(p.num("kivio.sync"), 0xAA, where)
            self.assertEqual(p.num("kivio.length"), raw[1], where)
            self.assertEqual(len(raw), raw[1] + 2, where)
            self.assertEqual(p.num("kivio.seq"), raw[2], where)
            self.assertEqual(p.num("kivio.cmd"), raw[3], where)
            self.assertLess(raw[2], modulus, where)
            self.assertNotIn("kivio.sequence_range", p.fields, where)
            def is_row(r):
                row = STARTUP_ROWS[r]
                return raw[1:] == row + [0] * (raw[1] + 1 - len(row))
            if model != "p2io" and is_row(0) and startup_row != 1:
                startup_row = 0  # the sequence again, at a reconnection
            if model != "p2io" and startup_row < 21 and is_row(startup_row):
                startup_row += 1
                self.assertEqual(p.num("kivio.startup.row"), startup_row, where)
                self.assertIn("Start-up packet %d/21" % startup_row, p.text(), where)
                continue
            self.assertIsNone(p.one("kivio.startup.row"), where)
            cmd = raw[3]
            if cmd == 0x24 and model != "p2io":
                self.assertEqual(raw[4:8], [0xFF, 0, 0, 0], where)
                self.assertEqual(p.one("kivio.lamp.head"), "ff:00:00:00", where)
                self.assertEqual(p.num("kivio.lamp.byte"), raw[8], where)
                self.assertEqual(p.num("kivio.lamp.outputs"), raw[8], where)
                self.check_named_lamps(p, raw[8], where)
            elif cmd == 0x24:
                self.assertEqual(p.num("kivio.lamp.first"), raw[4], where)
                self.assertEqual(p.num("kivio.lamp.second"), raw[5], where)
                self.assertEqual(p.num("kivio.lamp.outputs"), raw[5] ^ 0xFF, where)
                self.check_named_lamps(p, raw[5] ^ 0xFF, where)
            elif cmd == 0x38:
                self.assertEqual([p.num("kivio.pt.lead"), p.num("kivio.pt.zero"), p.num("kivio.pt.setup")], raw[4:7],
                                 where)
            elif cmd == 0x3A:
                self.assertEqual(p.num("kivio.pt.lead"), raw[4], where)
                self.assertEqual(p.num("kivio.pt.count"), raw[5], where)
                self.check_extio(p, bytes(raw[6:10]), where)
            elif cmd == 0x3B:
                self.assertEqual([p.num("kivio.pt.lead"), p.num("kivio.pt.ask")], raw[4:6], where)
            elif cmd == 0x2A:
                self.assertEqual(p.num("kivio.pt.value"), raw[4], where)
            else:
                self.assertIn(cmd, (0x23, 0x2F, 0x28), where)
        if model != "p2io" and startup:
            self.assertEqual(startup_row, 21, name + ": the start-up packets")
        for number, (raw, command, fragments) in oracle.replies.items():
            p = by_number[number]
            where = "%s frame %d" % (name, number)
            self.assertEqual(p.num("kivio.length"), raw[1], where)
            self.assertEqual(p.num("kivio.seq"), raw[2], where)
            self.assertEqual(p.num("kivio.cmd"), raw[3], where)
            if len(raw) > 4:
                self.assertEqual(p.one("kivio.reply.data").replace(":", ""), bytes(raw[4:]).hex(), where)
            if command is not None:
                self.assertEqual(p.num("kivio.request_in"), command, where)
                self.assertEqual(by_number[command].num("kivio.response_in"), number, where)
            if len(fragments) > 1:
                self.assertEqual([int(f) for f in p.all("kivio.fragment")], fragments, where)
                for f in fragments[:-1]:
                    self.assertEqual(by_number[f].num("kivio.reassembled_in"), number, where)
        return oracle

    def check_named_lamps(self, p, outputs, where):
        table = next(k for k, v in TABLE_LABELS.items() if p.one("kivio.lamp.table").startswith(v + " "))
        want = lamps_of(table, outputs)
        self.assertIsNotNone(want, where + ": the byte fits the table shown")
        self.assertEqual(p.all("kivio.lamp.lamp"), want, where)
        for bit, value in TABLES[table].items():
            self.assertEqual(p.one("kivio.p3io.bit%d" % bit), "1" if P3IO_LAMPS[bit] in want else "0", where)
        return table

    def check_extio(self, p, frame, where):
        word = extio_word(frame)
        self.assertEqual(p.one("kivio.extio.frame").replace(":", ""), frame.hex(), where)
        self.assertEqual(p.num("kivio.extio.word"), word, where)
        self.assertEqual(p.one("kivio.extio.checksum_ok"), "1" if (sum(frame[:3]) & 0x7F) == frame[3] else "0",
                         where)
        self.assertEqual(p.all("kivio.extio.lamp"), [EXTIO_LAMPS[b] for b in sorted(EXTIO_LAMPS) if word >> b & 1],
                         where)

    def check_pads(self, packets, oracle, name, hd_from=None):
        """Each pad word against the frame's bytes; and each kiv_io_read_pad's
        result against the frame its poll completed."""
        by_number = {p.number: p for p in packets}
        previous = None
        for number, (b1, b2, b3) in sorted(oracle.frames.items()):
            p = by_number[number]
            hd = p.one("kivio.pad.hd") == "1"
            if hd_from is not None:
                self.assertEqual(hd, number > hd_from, "%s frame %d: HD inputs" % (name, number))
            word = pad_word(b1, b2, b3, hd)
            self.assertEqual(p.num("kivio.pad.word"), word, "%s frame %d" % (name, number))
            if previous is not None:
                self.assertEqual(p.num("kivio.pad.previous"), previous[0], name)
                pressed = word & ~previous[1]
                names = p.one("kivio.pad.pressed")
                self.assertEqual(names == "-", pressed == 0, "%s frame %d: %s" % (name, number, names))
            previous = (number, word)
        last_word, returns = None, 0
        for p in packets:
            if p.num("kivio.pad.word") is not None:
                last_word = p.num("kivio.pad.word")
            if p.one("kivio.export.call") == "3" and p.one("kivio.export.phase") == "1":
                if p.num("kivio.export.result") != 0:
                    self.assertEqual(p.num("kivio.export.pad_word"), last_word, "%s frame %d" % (name, p.number))
                    returns += 1
        return returns


class LibraryCaptures(DissectorCase):
    """The captures the library made, kept in tests/captures."""

    def test_each_model(self):
        for model in ("dragon", "chimera", "p2io"):
            with self.subTest(model=model):
                path = os.path.join(SOURCE, "tests", "captures", model + ".pcapng")
                packets, stderr = tshark(path)
                self.assert_clean(packets, stderr, model)
                oracle = self.check_board_fields(packets, model, model)
                self.assertGreater(self.check_pads(packets, oracle, model), 0)
                self.assertTrue(oracle.replies)

    def test_every_record_decoded(self):
        path = os.path.join(SOURCE, "tests", "captures", "dragon.pcapng")
        packets, _ = tshark(path)
        protocols = {"libusb": "kivio_libusb", "extio-serial": "kivio_serial", "exports": "kivio_export",
                     "log": "kivio_log", "pause": "kivio_pause", "capture": "kivio_capture"}
        seen = set()
        for p in packets:
            interface = p.one("frame.interface_name")
            if interface in protocols:
                self.assertIn(protocols[interface], p.layers, "frame %d" % p.number)
                self.assertIsNotNone(p.one("kivio.rec.thread"), "frame %d" % p.number)
                seen.add(interface)
        self.assertEqual(seen, set(protocols))
        # each transfer's libusb record names the frames of its transfer
        irp_frames = {}
        for p in packets:
            if p.one("usb.irp_id") is not None:
                irp_frames.setdefault(int(p.one("usb.irp_id"), 0), []).append(p.number)
        linked = 0
        for p in packets:
            if p.one("kivio.usb.irp") not in (None, "0"):
                self.assertEqual([int(f) for f in p.all("kivio.usb.transfer")], irp_frames[int(p.one("kivio.usb.irp"))],
                                 "frame %d" % p.number)
                linked += 1
        self.assertGreater(linked, 50)
        # entry and return of each export call are linked, on one thread
        for p in packets:
            if p.one("kivio.export.phase") == "1":
                entry = p.num("kivio.export.entry_in")
                self.assertIsNotNone(entry, "frame %d" % p.number)
                e = next(q for q in packets if q.number == entry)
                self.assertEqual(e.one("kivio.rec.thread"), p.one("kivio.rec.thread"))
                self.assertEqual(e.num("kivio.export.return_in"), p.number)
        # the start-up flush's give-up is expected; the others are not
        give_ups = [p for p in packets if (p.one("kivio.log.format") or "").startswith("Python23IO must have given up")]
        flushes = [p for p in packets if (p.one("kivio.log.format") or "").startswith("Python23IO Flushing")]
        self.assertTrue(flushes)
        for p in give_ups:
            after_flush = any(f.number < p.number and not any(f.number < q.number < p.number for q in give_ups)
                              for f in flushes)
            self.assertEqual("kivio.give_up_expected" in p.fields, after_flush, "frame %d" % p.number)
            self.assertEqual("kivio.give_up" in p.fields, not after_flush, "frame %d" % p.number)

    def test_every_capture_in_the_tree(self):
        listed = subprocess.run(["git", "-C", SOURCE, "ls-files", "*.pcap", "*.pcapng"], capture_output=True,
                                text=True).stdout.split()
        if not listed:
            for root, _, files in os.walk(SOURCE):
                if "/build" in root or "/.git" in root:
                    continue
                listed += [os.path.relpath(os.path.join(root, f), SOURCE) for f in files
                           if f.endswith((".pcap", ".pcapng"))]
        self.assertGreaterEqual(len(listed), 3)
        for relative in listed:
            with self.subTest(capture=relative):
                path = os.path.join(SOURCE, relative)
                for two_pass in (False, True):
                    packets, stderr = tshark(path, two_pass=two_pass)
                    self.assert_clean(packets, stderr, relative)


class FreshCaptures(DissectorCase):
    """Captures made now by the test menu on the simulated cabinet."""

    def run_menu(self, model, hd, player):
        work = workdir()
        capture = os.path.join(work, "run.pcapng")
        command = [TESTMENU, "--simulate", model, "--plain", "--frames", "500", "--lamp-check", "--lamp-step", "20",
                   "--simulate-player", player, "--capture", capture]
        if hd:
            command.insert(3, "--hd")
        run = subprocess.run(command, capture_output=True, text=True, cwd=work, timeout=120)
        # Nobody answers the lamps: the lamp check ends unpassed (status 6).
        self.assertEqual(run.returncode, 6, run.stdout + run.stderr)
        return capture, run.stdout

    def test_each_model_against_the_boards(self):
        if not TESTMENU:
            self.skipTest("KIVIO_TESTMENU not set")
        for model in ("dragon", "chimera", "p2io"):
            for hd in (False, True):
                with self.subTest(model=model, hd=hd):
                    player = "tap:16,wait:40,tap:9" + (",wait:40,tap:0,wait:40,tap:2" if hd else "")
                    capture, out = self.run_menu(model, hd, player)
                    name = "%s%s" % (model, " hd" if hd else "")
                    packets, stderr = tshark(capture)
                    self.assert_clean(packets, stderr, name)
                    oracle = self.check_board_fields(packets, name, model)
                    hd_from = None
                    if hd:
                        # HD inputs count from the word that decided the cabinet on
                        decided = [p.number for p in packets if p.one("kivio.log.text") == "detected hd lights" or
                                   (model == "p2io" and p.one("kivio.export.call") == "4" and
                                    (p.num("kivio.export.word") or 0) & 0x0C)]
                        hd_from = decided[0]
                    self.assertGreater(self.check_pads(packets, oracle, name, hd_from), 10)
                    lamps, frames = parse_menu(out)
                    self.assertTrue(lamps and frames, out)
                    lamp_commands = [p for p in packets if p.num("kivio.lamp.outputs") is not None]
                    for n, lit in lamps.items():
                        p = lamp_commands[n - 1]
                        self.assertEqual(p.num("kivio.lamp.outputs"), lit, "%s lamp command %d" % (name, n))
                        table = p.one("kivio.lamp.table")
                        after = hd and p.number > hd_from
                        if model == "p2io":
                            self.assertTrue(table.startswith("P2IO HD" if after else "P2IO SD"), table)
                        else:
                            self.assertTrue(table.startswith("HD" if after else "SD"), table)
                    extio = [p for p in packets if p.one("kivio.extio.frame") is not None and
                             p.one("kivio.export.call") is None]
                    for n, frame in frames.items():
                        p = extio[n - 1]
                        self.check_extio(p, frame, "%s EXTIO frame %d" % (name, n))


class BusCaptures(DissectorCase):
    """Captures of the bus alone, as usbmon and USBPcap write them."""

    def transfers(self):
        lamp = [0xAA, 0x07, 0x05, 0x24, 0xFF, 0x00, 0x00, 0x00, 0xFF]
        frame_cmd = [0xAA, 0x08, 0x06, 0x3A, 0x00, 0x04, 0xF8, 0x78, 0x40, 0x30]
        return [
            cf.out(cf.escape(bytes(lamp))),
            # the reply in three reads: noise and a repeated sync byte first,
            # then a read that ends in an escape marker
            cf.bulk_in(bytes([0x12, 0xAA, 0xAA, 0x03])),
            cf.bulk_in(bytes([0x05, 0x24, 0xFF])),
            cf.bulk_in(bytes([0x55])),
            cf.out(cf.escape(bytes(frame_cmd))),
            cf.bulk_in(bytes([0xAA, 0x03, 0x06, 0x3A, 0x00])),
            cf.frame(bytes([0x80, 0xFE, 0xFF, 0xFF])),
            cf.frame(bytes(4)),
            cf.frame(bytes(4)),
            cf.frame(bytes([0x00, 0xFF, 0xFB, 0xFF] + [0] * 8)),
            cf.frame(bytes(7)),
            cf.bulk_in(b"", status=-110),
        ]

    def check(self, path, *options):
        packets, stderr = tshark(path, *options)
        self.assert_clean(packets, stderr, path)
        oracle = self.check_board_fields(packets, path, "dragon", startup=False)
        by_number = {p.number: p for p in packets}
        lamp = next(p for p in packets if p.one("kivio.lamp.byte") is not None)
        self.assertEqual(lamp.num("kivio.escapes"), 2)
        self.assertEqual(lamp.all("kivio.lamp.lamp"), [P3IO_LAMPS[b] for b in (0, 1, 4, 5, 6, 7)])
        reply = by_number[lamp.num("kivio.response_in")]
        self.assertEqual(len(reply.all("kivio.fragment")), 3)
        self.assertEqual(reply.one("kivio.reply.data"), "aa")
        self.assertEqual(reply.num("kivio.request_in"), lamp.number)
        words = [by_number[n].num("kivio.pad.word") for n in sorted(oracle.frames)]
        self.assertEqual(words, [0x10000, 0x400])
        moved = by_number[sorted(oracle.frames)[1]]
        self.assertEqual(moved.one("kivio.pad.pressed"), "P2 Lt")
        self.assertEqual(moved.one("kivio.pad.released"), "P1 Up")
        self.assertIn("kivio.ignored_read", json.dumps([p.layers for p in packets]))
        # the read that timed out carried no data: the USB layer's status tells it
        self.assertIn("kivio.timeout", packets[-1].fields, packets[-1].info)
        self.assertIn("[time-out]", packets[-1].info)
        self.assertFalse(any("kivio.timeout" in p.fields for p in packets[:-1]))
        return packets

    def test_by_the_ids_in_the_descriptor(self):
        work = workdir()
        transfers = [cf.get_device_descriptor(*DRAGON)] + self.transfers()
        for link, packets in ((220, cf.usbmon_packets(transfers)), (249, cf.usbpcap_packets(transfers))):
            with self.subTest(link=link):
                path = os.path.join(work, "bus-%d.pcap" % link)
                with open(path, "wb") as f:
                    f.write(cf.pcap(link, packets))
                decoded = self.check(path)
                self.assertIn("Dragon", [p.one("kivio.model") for p in decoded])

    def test_a_capture_made_by_text2pcap(self):
        """The usbmon capture in the fuzz seeds, made by Wireshark's text2pcap:
        the P2IO board by the ids of its descriptor, until it is unplugged."""
        path = os.path.join(SOURCE, "fuzz", "corpus", "capture_fuzz", "usbmon-unplug.pcap")
        if not os.path.exists(path):
            self.skipTest("no " + path)
        packets, stderr = tshark(path)
        self.assert_clean(packets, stderr, path)
        self.check_board_fields(packets, path, "p2io", startup=False)
        self.assertEqual({p.one("kivio.model") for p in packets if p.one("kivio.direction")}, {"P2IO"})

    def test_by_preference_or_decode_as(self):
        work = workdir()
        transfers = self.transfers()
        for link, packets in ((220, cf.usbmon_packets(transfers)), (249, cf.usbpcap_packets(transfers))):
            path = os.path.join(work, "bus-%d.pcap" % link)
            with open(path, "wb") as f:
                f.write(cf.pcap(link, packets))
            with self.subTest(link=link, way="none"):
                plain, _ = tshark(path)
                self.assertFalse(any("kivio" in p.layers for p in plain))
            with self.subTest(link=link, way="preference"):
                self.check(path, "-o", "kivio.device:1.5")
            with self.subTest(link=link, way="decode as"):
                self.check(path, "-d", "usb.device==0x00010005,kivio")
            with self.subTest(link=link, way="model preference"):
                decoded, _ = tshark(path, "-o", "kivio.device:1.5", "-o", "kivio.model:P2IO")
                self.assertIn("P2IO", [p.one("kivio.model") for p in decoded])


def capture_with(records):
    work = workdir()
    path = os.path.join(work, "made.pcapng")
    with open(path, "wb") as f:
        f.write(cf.kivio_capture(records))
    return path


class RecordsAndExperts(DissectorCase):
    """kivio's records, each field, and what the expert infos point at."""

    def test_fields_of_each_record(self):
        frame = bytes([0x88, 0x08, 0x40, 0x50])
        bus_scan = cf.libusb_record(4, 1, DRAGON + (1,), extra=struct.pack("<HHHBB", *DRAGON, 1, 2, 1))
        records = [
            (6, cf.start_record()),
            (3, cf.export_record(2, False, (1, 2, 3, 0))),
            (1, bus_scan),
            (1, cf.libusb_record(5, 1, DRAGON + (0x0102,))),
            (1, cf.libusb_record(6, 0, (1, 0, 0))),
            (2, cf.serial_record(6, 4, 4, "/dev/ttyS0", frame)),
            (2, cf.serial_record(8, 0, 0, "/dev/ttyS0", b"Failed to write", failed=6)),
            (4, cf.log_record(1, "zorvane", "Board type is %d", "Board type is 0", flags=1)),
            (5, cf.pause_record(3, 100)),
            (3, cf.export_record(2, True, (1, 2, 3, 0), 1)),
            (3, cf.export_record(4, False, (0x11, 0, 0, 0), thread=7)),
            (3, cf.export_record(3, False, thread=8)),
            (3, cf.export_record(4, True, (0x11, 0, 0, 0), thread=7)),
            (3, cf.export_record(3, True, result=0x10000, thread=8)),
            (6, cf.end_record(14, [0] * 7, turned_away=3)),
            (6, cf.settings_record(["VCOM4", "3", "COM1", "0"], from_file=False)),
            (6, cf.start_record(file=2)),
            (5, cf.lock_record(1)),
            (5, cf.lock_record(4, by_try=True)),
        ]
        packets, stderr = tshark(capture_with(records))
        self.assert_clean(packets, stderr, "records")
        p = {q.number: q for q in packets}
        self.assertEqual(p[2].one("kivio.export.call"), "2")
        self.assertEqual(p[2].num("kivio.export.return_in"), 10)
        self.assertEqual(p[10].num("kivio.export.entry_in"), 2)
        self.assertEqual(p[3].num("kivio.usb.call"), 4)
        self.assertEqual(p[3].one("kivio.usb.found"), "1")
        self.assertEqual(p[3].num("kivio.usb.seen"), 1)
        self.assertEqual(p[3].one("kivio.usb.taken"), "1")
        self.assertEqual(p[4].one("kivio.model"), "Dragon")
        self.assertEqual((p[4].num("kivio.usb.bus"), p[4].num("kivio.usb.device")), (1, 2))
        self.assertEqual(p[5].num("kivio.usb.value"), 1)
        self.assertEqual(p[6].one("kivio.serial.port"), "/dev/ttyS0")
        self.assertEqual(p[6].num("kivio.serial.baud"), 38400)
        self.assertEqual(p[6].num("kivio.serial.timeout.read_base"), 100)
        self.check_extio(p[6], frame, "serial write")
        self.assertIn("kivio.serial_failure", p[7].fields)
        self.assertEqual(p[7].one("kivio.serial.text"), "Failed to write")
        self.assertEqual(p[8].one("kivio.log.tag"), "zorvane")
        self.assertEqual(p[8].one("kivio.log.format"), "Board type is %d")
        self.assertEqual(p[8].one("kivio.log.text"), "Board type is 0")
        self.assertEqual(p[8].one("kivio.log.null_sink"), "1")
        self.assertEqual(p[9].num("kivio.pause.ms"), 100)
        self.assertEqual(p[9].num("kivio.pause.site"), 3)
        # two threads inside calls at once: each is told about the other
        self.assertEqual(p[11].all("kivio.p3io.bit0"), ["1"])
        self.assertEqual(p[12].all("kivio.export.concurrent"), ["thread 2 in kiv_io_set_lights_p3io (since frame 11)"])
        self.assertEqual(p[14].num("kivio.export.pad_word"), 0x10000)
        self.assertIn("P1 Up", p[14].text())
        self.assertEqual(p[15].num("kivio.capture.written"), 14)
        self.assertEqual(p[15].num("kivio.capture.turned_away"), 3)
        self.assertIn("3 calls turned away", p[15].info)
        self.assertEqual(p[17].num("kivio.capture.file_no"), 2)
        self.assertIn("(file 2 of the ring)", p[17].info)
        self.assertEqual((p[18].num("kivio.lock.lock"), p[18].one("kivio.lock.try")), (1, "0"))
        self.assertEqual(p[18].protocol, "lock")
        self.assertIn("lamp_lock taken [thread 1]", p[18].info)
        self.assertEqual((p[19].num("kivio.lock.lock"), p[19].one("kivio.lock.try")), (4, "1"))
        self.assertIn("exchange_lock taken by a try", p[19].info)
        self.assertIn("[thread 2]", p[11].text())
        self.assertEqual([p[16].one("kivio.settings." + k) for k in ("setting_1", "setting_2", "extio_port",
                                                                     "hd_variant")], ["VCOM4", "3", "COM1", "0"])
        self.assertEqual(p[16].one("kivio.settings.from_file"), "0")

    def test_lamp_table_from_the_settings(self):
        """An HD cabinet's lamp byte reads by the table its settings name, where
        the host's word fits both (the word 0 gives the byte 0 in each)."""
        for variant, byte, table in (("0", 0x00, "HD"), ("1", 0x00, "HD override")):
            with self.subTest(variant=variant):
                command = [0xAA, 0x07, 0x05, 0x24, 0xFF, 0, 0, 0, byte]
                records = [
                    (6, cf.start_record()),
                    (1, cf.libusb_record(5, 1, DRAGON + (0x0102,))),
                    (6, cf.settings_record(["VCOM4", "3", "COM1", variant])),
                    (4, cf.log_record(1, "zorvane", "detected hd lights", "detected hd lights")),
                    (3, cf.export_record(4, False, (0x00, 0, 0, 0))),
                    (0, cf.usbpcap_record(1, 0x02, False, cf.escape(bytes(command)))),
                ]
                packets, stderr = tshark(capture_with(records))
                self.assert_clean(packets, stderr, "settings " + variant)
                lamp = packets[5]
                self.assertTrue(lamp.one("kivio.lamp.table").startswith(table + " "), lamp.one("kivio.lamp.table"))
                self.assertEqual(lamp.all("kivio.lamp.lamp"), [])
                self.assertIn("HD variant " + variant, lamp.one("kivio.lamp.table"))

    def test_expert_infos(self):
        records = [
            (6, cf.start_record()),
            (1, cf.libusb_record(5, 1, DRAGON + (0x0102,))),
            (0, cf.usbpcap_record(1, 0x02, False, cf.escape(bytes([0xAA, 0x07, 0x04, 0x24, 0xFF, 0, 0, 0, 0x05])))),
            (0, cf.usbpcap_record(1, 0x02, True)),
            (1, cf.libusb_record(11, 6, (2, 10, 1000), irp=1)),
            (4, cf.log_record(1, "zorvane:: bulk read", "Python23IO message to send was truncated. Sent %d/%d bytes",
                              "Python23IO message to send was truncated. Sent 6/10 bytes")),
            (0, cf.usbpcap_record(2, 0x81, False)),
            (0, cf.usbpcap_record(2, 0x81, True, status=0xC0006000)),
            (1, cf.libusb_record(12, -110, (0x81, 64, 1000), irp=2)),
            (4, cf.log_record(1, "zorvane:: bulk read", "Python23IO must have given up sending data we need (%d/%d bytes)",
                              "Python23IO must have given up sending data we need (0/3 bytes)")),
            (4, cf.log_record(1, "zorvane:: bulk read", "Something is fishy, asking again...",
                              "Something is fishy, asking again...")),
            (4, cf.log_record(1, "zorvane:: bulk read", "2nd attempt full response is %d/%d bytes ",
                              "2nd attempt full response is 0/2 bytes ")),
            (6, cf.end_record(12, [0, 3, 0, 0, 2, 0, 0])),
        ]
        packets, stderr = tshark(capture_with(records))
        self.assert_clean(packets, stderr, "experts")
        p = {q.number: q for q in packets}
        expect = {5: "kivio.short_write", 6: "kivio.short_write", 8: "kivio.timeout", 9: "kivio.timeout",
                  10: "kivio.give_up", 11: "kivio.second_attempt", 12: "kivio.second_attempt",
                  13: "kivio.records_dropped", 3: "kivio.no_reply"}
        for number, expert in expect.items():
            self.assertIn(expert, p[number].fields, "frame %d: %s" % (number, p[number].text()))
        self.assertIn("5 records dropped", tshark_text(capture_with(records), "-Y", "frame.number == 13"))

    def test_damaged_records_are_malformed(self):
        cut = [
            (1, cf.libusb_record(11, 4, (2, 4, 1000))[:30]),
            (2, cf.serial_record(6, 4, 4, "/dev/ttyS0", b"\x80\x00\x00\x00")[:50]),
            (3, cf.export_record(4, False)[:20]),
            (4, cf.log_record(1, "zorvane", "x", "y")[:18]),
            (5, cf.pause_record(1, 1)[:6]),
            (6, cf.end_record(1, [0] * 7)[:40]),
            (6, cf.settings_record(["VCOM4", "3", "COM1", "0"])[:24]),
            (1, cf.libusb_record(4, 1, (0, 0, 3), extra=bytes(8))),
        ]
        damaged_packets = [
            [0x55, 0x02, 0x01, 0x24],                       # no sync byte
            [0xAA, 0x07, 0x01, 0x24, 0xFF],                 # an escape marker at the end
            [0xAA, 0x09, 0x01, 0x24],                       # shorter than its length
            [0xAA, 0x02],                                   # too short for a packet
            [0xAA, 0x08, 0x02, 0x3A, 0x00, 0x09, 0x80, 0, 0, 0],  # frame count wrong
        ]
        # a sequence number no Dragon board uses
        records_seq = [(6, cf.start_record()), (1, cf.libusb_record(5, 1, DRAGON + (0x0102,))),
                       (0, cf.usbpcap_record(1, 0x02, False, bytes([0xAA, 0x02, 0x10, 0x23])))]
        seq_packets, _ = tshark(capture_with(records_seq))
        self.assertIn("kivio.sequence_range", seq_packets[2].fields)
        records = [(6, cf.start_record()), (1, cf.libusb_record(5, 1, DRAGON + (0x0102,)))]
        records += cut
        for i, data in enumerate(damaged_packets):
            records.append((0, cf.usbpcap_record(10 + i, 0x02, False, bytes(data))))
        packets, stderr = tshark(capture_with(records))
        self.assertNotIn("Lua Error", stderr)
        for p in packets[2:]:
            self.assertNotIn("_ws.lua.error", p.fields)
            self.assertNotIn("kivio.dissector_fault", p.fields, p.text())
            self.assertIn("kivio.malformed", p.fields, "frame %d: %s" % (p.number, p.text()))
        text = tshark_text(capture_with(records))
        self.assertNotIn("Lua Error", text)
        self.assertIn("[Group: Malformed]", text)


class RandomBytes(DissectorCase):
    """Records and board packets of random bytes, cut at every length: each is
    shown, malformed where it is short, and never stops the dissector."""

    def test_no_lua_error_on_any_bytes(self):
        import random
        rng = random.Random(29)
        records = [(6, cf.start_record()), (1, cf.libusb_record(5, 1, DRAGON + (0x0102,)))]
        whole = {
            1: cf.libusb_record(4, 1, (0, 0, 2), extra=bytes(16)),
            2: cf.serial_record(6, 4, 4, "/dev/ttyS0", bytes([0x80, 0, 0x40, 0x40])),
            3: cf.export_record(4, False, (0x11, 0, 0, 0)),
            4: cf.log_record(1, "zorvane", "Board type is %d", "Board type is 0"),
            5: cf.pause_record(3, 100),
            6: cf.end_record(3, [0] * 7),
        }
        for interface, record in whole.items():
            for n in range(len(record) + 1):
                records.append((interface, record[:n]))
            for _ in range(40):
                kind = bytes([rng.randrange(0, 16), rng.randrange(0, 16)])
                records.append((interface, kind + bytes(rng.randrange(256) for _ in range(rng.randrange(0, 90)))))
        irp = 100
        for _ in range(300):
            endpoint = rng.choice([0x02, 0x81, 0x83])
            data = bytes(rng.choice([0xAA, 0xFF, 0x80, 0x00, rng.randrange(256)]) for _ in range(rng.randrange(1, 70)))
            irp += 1
            records.append((0, cf.usbpcap_record(irp, endpoint, endpoint != 0x02, data)))
        path = capture_with(records)
        for two_pass in (False, True):
            packets, stderr = tshark(path, two_pass=two_pass)
            self.assertNotIn("Lua Error", stderr)
            self.assertEqual(len(packets), len(records))
            for p in packets:
                self.assertNotIn("_ws.lua.error", p.fields, "frame %d" % p.number)
                self.assertNotIn("kivio.dissector_fault", p.fields, "frame %d: %s" % (p.number, p.info))
                self.assertNotIn("Lua Error", json.dumps(p.layers), "frame %d" % p.number)
        text = tshark_text(path)
        self.assertNotIn("Lua Error", text)


class Names(unittest.TestCase):
    """The dissector's facts are the library's: kivio-wireshark-names prints them."""

    def test_names_block_as_printed(self):
        names = os.environ.get("KIVIO_NAMES")
        if not names:
            self.skipTest("KIVIO_NAMES not set")
        labels = os.path.join(SOURCE, "tools", "testmenu", "labels", "two-player.txt")
        printed = subprocess.run([names, labels], capture_output=True, text=True, check=True).stdout
        text = open(DISSECTOR).read()
        block = text.split("-- BEGIN NAMES\n", 1)[1].split("-- END NAMES\n", 1)[0]
        self.assertEqual(block, printed, "run: cmake --build --preset default --target kivio_wireshark_names")


if __name__ == "__main__":
    unittest.main()
