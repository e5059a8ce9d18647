"""Capture files for the dissector's tests, written byte by byte: the board's
transfers as usbmon (link type 220) and USBPcap (249) write them, and
captures in kivio's own layout (docs/capture.md) with records of every
interface, whole or damaged."""

import struct

# usbmon's transfer types; USBPcap uses the same numbers for these three.
INTERRUPT, CONTROL, BULK = 1, 2, 3


def escape(packet):
    """Behind the sync byte, 0xAA and 0xFF travel as 0xFF and their complement."""
    out = bytearray(packet[:1])
    for b in packet[1:]:
        if b in (0xAA, 0xFF):
            out += bytes([0xFF, b ^ 0xFF])
        else:
            out.append(b)
    return bytes(out)


def device_descriptor(vendor, product):
    return struct.pack("<BBHBBBBHHHBBBB", 18, 1, 0x0200, 0xFF, 0, 0, 64, vendor, product, 0x0100, 1, 2, 0, 1)


class Transfer:
    """One transfer of the board: OUT data written, or IN data answered."""

    def __init__(self, kind, endpoint, data=b"", setup=None, capacity=64, status=0):
        self.kind = kind
        self.endpoint = endpoint
        self.data = bytes(data)
        self.setup = setup
        self.capacity = capacity
        self.status = status  # usbmon's errno (negative) at completion

    @property
    def inbound(self):
        return bool(self.endpoint & 0x80)


def out(data):
    return Transfer(BULK, 0x02, data)


def bulk_in(data, status=0):
    return Transfer(BULK, 0x81, data, status=status)


def frame(data):
    return Transfer(INTERRUPT, 0x83, data, capacity=16)


def get_device_descriptor(vendor, product):
    return Transfer(CONTROL, 0x80, device_descriptor(vendor, product), setup=bytes([0x80, 6, 0, 1, 0, 0, 18, 0]),
                    capacity=18)


def pcap(link_type, packets):
    body = bytearray(struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, 65535, link_type))
    for i, p in enumerate(packets):
        body += struct.pack("<IIII", 1700000000 + i // 1000, (i % 1000) * 1000, len(p), len(p)) + p
    return bytes(body)


def usbmon_packets(transfers, bus=1, address=5):
    packets = []
    for n, t in enumerate(transfers):
        urb = 0xFFFF888001000000 + 0x100 * n
        for phase in "SC":
            submit = phase == "S"
            if submit:
                data = t.setup and b"" or (b"" if t.inbound else t.data)
                length = t.capacity if t.inbound else len(t.data)
                status = -115
            else:
                data = t.data if t.inbound and t.status == 0 else b""
                length = len(data) if t.inbound else len(t.data)
                status = t.status
            setup_flag = 0 if (submit and t.setup) else ord("-")
            data_flag = 0 if data else ord("<" if t.inbound else ">")
            head = struct.pack("<QBBBBHbbqiiII", urb, ord(phase), t.kind, t.endpoint, address, bus, setup_flag,
                               data_flag, 1700000000, n, status, length, len(data))
            head += (t.setup if submit and t.setup else bytes(8))
            head += struct.pack("<iiII", 1 if t.kind == INTERRUPT else 0, 0, 0, 0)
            packets.append(head + data)
    return packets


def usbpcap_packets(transfers, bus=1, address=5):
    packets = []
    for n, t in enumerate(transfers):
        irp = 0xFFFFA00001000000 + 0x10 * n
        control = t.kind == CONTROL
        for completion in (False, True):
            if not completion:
                data = t.setup if control else (b"" if t.inbound else t.data)
            else:
                data = t.data if t.inbound and t.status == 0 else b""
            # libusb-win32 takes a timed-out request back: USBD_STATUS_CANCELED
            status = 0 if not completion else {0: 0, -110: 0xC0010000, -108: 0xC0007000}.get(t.status, 0x80000500)
            head = struct.pack("<HQIHBHHBBI", 28 if control else 27, irp, status, 8 if control else 9,
                               1 if completion else 0, bus, address, t.endpoint, t.kind, len(data))
            if control:
                head += bytes([3 if completion else 0])
            packets.append(head + data)
    return packets


# kivio's own capture

INTERFACES = [(249, "usb"), (147, "libusb"), (148, "extio-serial"), (150, "exports"), (151, "log"), (152, "pause"),
              (153, "capture")]


def _block(kind, body):
    body = bytes(body) + bytes(-len(body) % 4)
    total = 12 + len(body)
    return struct.pack("<II", kind, total) + body + struct.pack("<I", total)


def _option(code, value):
    return struct.pack("<HH", code, len(value)) + value + bytes(-len(value) % 4)


def kivio_capture(records):
    """records: (interface, bytes) in order; one microsecond apart."""
    out = bytearray(_block(0x0A0D0D0A, struct.pack("<IHHq", 0x1A2B3C4D, 1, 0, -1) + _option(3, b"Linux") +
                           _option(4, b"kivio") + _option(0, b"")))
    for link, name in INTERFACES:
        out += _block(1, struct.pack("<HHI", link, 0, 65535) + _option(2, name.encode()) + _option(9, b"\x06") +
                      _option(0, b""))
    ts = 1700000000 * 1000000
    for i, (interface, record) in enumerate(records):
        t = ts + i * 1000
        out += _block(6, struct.pack("<IIIII", interface, t >> 32, t & 0xFFFFFFFF, len(record), len(record)) + record)
    return bytes(out)


def head(kind, detail=0, thread=4242):
    return struct.pack("<BBHI", kind, detail, 0, thread)


def start_record(platform=b"linux", name=b"test.pcapng", file=1):
    return head(1) + struct.pack("<IIIIqqHH", 1, 4096, 512, file, 5, 1700000000 * 1000000, len(platform), len(name)) + \
        platform + name


def end_record(written, dropped_by_interface, turned_away=0):
    return head(2) + struct.pack("<QQ", written, sum(dropped_by_interface)) + \
        struct.pack("<7Q", *dropped_by_interface) + struct.pack("<Q", turned_away)


def libusb_record(kind, result=0, args=(0, 0, 0), irp=0, handle=0x1000, thread=4242, extra=b""):
    return head(kind, thread=thread) + struct.pack("<QiIIIQ", handle, result, *args, irp) + extra


def export_record(kind, returning, args=(0, 0, 0, 0), result=0, thread=4242):
    return head(kind, 1 if returning else 0, thread) + struct.pack("<4QQ", *args, result)


def log_record(sink, tag, fmt, text, flags=0, thread=4242):
    tag, fmt, text = tag.encode(), fmt.encode(), text.encode()
    return head(1, sink, thread) + struct.pack("<HHHH", flags, len(tag), len(fmt), len(text)) + tag + fmt + text


def pause_record(site, ms, thread=4242):
    return head(1, site, thread) + struct.pack("<I", ms)


def serial_record(kind, result, size, port, data=b"", failed=0, thread=4242):
    port = port.encode()
    return head(kind, failed, thread) + struct.pack("<iIIBBBB5IHH", result, size, 38400, 8, 0, 1, 0, 0xFFFFFFFF, 100,
                                                    0, 100, 0, len(port), len(data)) + port + data


def usbpcap_record(irp, endpoint, completion, data=b"", status=0, bus=1, address=2):
    kind = INTERRUPT if endpoint == 0x83 else BULK
    return struct.pack("<HQIHBHHBBI", 27, irp, status, 9, 1 if completion else 0, bus, address, endpoint, kind,
                       len(data)) + data


def settings_record(values, from_file=True, thread=4242):
    data = [v.encode() for v in values]
    return head(3, thread=thread) + struct.pack("<H4H", 1 if from_file else 0, *[len(d) for d in data]) + b"".join(data)


def lock_record(lock, by_try=False, thread=4242):
    return head(2, lock, thread) + struct.pack("<I", 1 if by_try else 0)
