-- kivio.lua: Wireshark dissector for the kivio I/O board and kivio's captures.
--
-- Decodes the board's command packets on bulk endpoints 0x02 and 0x81 (each
-- reply reassembled and linked to its command), the input frames on
-- interrupt endpoint 0x83, and the records of kivio's own capture
-- interfaces (libusb calls, EXTIO serial operations, export calls, log
-- lines, pauses, the capture's start, settings and end). For Wireshark 4.0
-- with Lua 5.2 (bit32). Install: copy this file into Wireshark's personal Lua plugins
-- folder (~/.local/lib/wireshark/plugins on Linux, %APPDATA%\Wireshark\plugins
-- on Windows), or run tshark -X lua_script:kivio.lua.
--
-- A USB capture made by usbmon or USBPcap is decoded by the board's ids when
-- it holds the device descriptor; otherwise set the preference
-- kivio.device (bus.address, e.g. 1.5) or use Decode As... on "USB device".

local kivio_dissector_version = "1.0.0"

set_plugin_info({
    version = kivio_dissector_version,
    description = "kivio I/O board protocol and capture records",
})

local band, bor, bnot, rshift, lshift = bit32.band, bit32.bor, bit32.bnot, bit32.rshift, bit32.lshift

------------------------------------------------------------------------------
-- Facts of the library. The block between the two markers is written by
-- kivio-wireshark-names from the library's own tables and the shipped label
-- file; a test fails when it differs from what that program prints.
-- BEGIN NAMES
local names = {
    models = {
        { name = "Dragon", vendor = 0x1CCF, product = 0x8008, sequence_modulus = 16, startup = true },
        { name = "Chimera", vendor = 0x0000, product = 0x5731, sequence_modulus = 16, startup = true },
        { name = "P2IO", vendor = 0x0000, product = 0x7305, sequence_modulus = 15, startup = false },
    },
    lamp_tables = {
        sd = { always_on = 0x00, by_bit = { [0] = 0x05, 0x0A, 0x00, 0x00, 0x10, 0x20, 0x40, 0x80 } },
        hd = { always_on = 0x00, by_bit = { [0] = 0x05, 0x0A, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00 } },
        hd_override = { always_on = 0x00, by_bit = { [0] = 0x85, 0x2A, 0x40, 0x10, 0x00, 0x00, 0x00, 0x00 } },
        p2io = { always_on = 0x0C, by_bit = { [0] = 0x01, 0x02, 0x00, 0x00, 0x10, 0x20, 0x40, 0x80 } },
        p2io_hd = { always_on = 0x0C, by_bit = { [0] = 0x82, 0x21, 0x40, 0x10, 0x00, 0x00, 0x00, 0x00 } },
    },
    -- pad bit of each input bit of frame bytes 1 to 3; hd: reported on HD cabinets only
    inputs = {
        { byte = 1, bit = 0, pad_bit = 16 }, { byte = 1, bit = 1, pad_bit = 17 },
        { byte = 1, bit = 2, pad_bit = 18 }, { byte = 1, bit = 3, pad_bit = 19 },
        { byte = 1, bit = 4, pad_bit = 20 }, { byte = 1, bit = 6, pad_bit = 22 },
        { byte = 1, bit = 7, pad_bit = 23 }, { byte = 2, bit = 0, pad_bit = 8 },
        { byte = 2, bit = 1, pad_bit = 9 }, { byte = 2, bit = 2, pad_bit = 10 },
        { byte = 2, bit = 3, pad_bit = 11 }, { byte = 2, bit = 4, pad_bit = 12 },
        { byte = 2, bit = 6, pad_bit = 14 }, { byte = 2, bit = 7, pad_bit = 15 },
        { byte = 3, bit = 0, pad_bit = 0, hd = true },
        { byte = 3, bit = 1, pad_bit = 1, hd = true },
        { byte = 3, bit = 2, pad_bit = 2, hd = true },
        { byte = 3, bit = 3, pad_bit = 3, hd = true }, { byte = 3, bit = 4, pad_bit = 4 },
        { byte = 3, bit = 5, pad_bit = 5 }, { byte = 3, bit = 6, pad_bit = 6 },
    },
    -- word bit of each bit of the EXTIO frame's bytes 0 to 2
    extio_frame = {
        { byte = 0, bit = 3, word_bit = 27 }, { byte = 0, bit = 4, word_bit = 28 },
        { byte = 0, bit = 5, word_bit = 29 }, { byte = 0, bit = 6, word_bit = 30 },
        { byte = 1, bit = 3, word_bit = 19 }, { byte = 1, bit = 4, word_bit = 20 },
        { byte = 1, bit = 5, word_bit = 21 }, { byte = 1, bit = 6, word_bit = 22 },
        { byte = 2, bit = 6, word_bit = 14 },
    },
    input_names = {
        [0] = "P1 MU", [1] = "P1 MD", [2] = "P2 MU", [3] = "P2 MD", [4] = "Test", [5] = "Svc",
        [6] = "Coin", [8] = "P2 Up", [9] = "P2 Dn", [10] = "P2 Lt", [11] = "P2 Rt", [12] = "P2 St",
        [14] = "P2 ML", [15] = "P2 MR", [16] = "P1 Up", [17] = "P1 Dn", [18] = "P1 Lt",
        [19] = "P1 Rt", [20] = "P1 St", [22] = "P1 ML", [23] = "P1 MR",
    },
    p3io_lamp_names = {
        [0] = "Top left", [1] = "Top right", [2] = "HD top", [3] = "HD side", [4] = "Side left",
        [5] = "Side right", [6] = "P1 start", [7] = "P2 start",
    },
    extio_lamp_names = {
        [14] = "Bass neon", [19] = "P2 pad up", [20] = "P2 pad down", [21] = "P2 pad left",
        [22] = "P2 pad right", [27] = "P1 pad up", [28] = "P1 pad down", [29] = "P1 pad left",
        [30] = "P1 pad right",
    },
    -- the capture's interfaces and record kinds (format/capture_format.h)
    capture = {
        interfaces = {
            [0] = { link = 249, name = "usb" }, [1] = { link = 147, name = "libusb" },
            [2] = { link = 148, name = "extio-serial" }, [3] = { link = 150, name = "exports" },
            [4] = { link = 151, name = "log" }, [5] = { link = 152, name = "pause" },
            [6] = { link = 153, name = "capture" },
        },
        libusb = {
            init = 1, find_busses = 2, find_devices = 3, bus_scan = 4, open = 5,
            set_configuration = 6, claim_interface = 7, set_altinterface = 8, reset = 9, close = 10,
            bulk_write = 11, bulk_read = 12, interrupt_read = 13,
        },
        serial = {
            change_port = 1, set_baud = 2, set_timeouts = 3, open = 4, close = 5, write = 6,
            read = 7, failure = 8,
        },
        exports = {
            set_loggers = 1, init = 2, read_pad = 3, set_lights_p3io = 4, set_lights_extio = 5,
            fini = 6,
        },
        pause_records = {
            pause = 1, lock = 2,
        },
        pause = {
            poll = 1, exchange = 2, startup = 3, pass_through = 4,
        },
        locks = {
            lamp_lock = 1, pad_lock = 2, extio_lock = 3, exchange_lock = 4, override_lock = 5,
        },
        lock_taken_by_try = 1,
        records = {
            start = 1, ["end"] = 2, settings = 3,
        },
    },
}
-- END NAMES

-- The start-up packets of Dragon and Chimera boards, sent as they stand
-- (zero bytes fill the long rows up to their length).
local startup_rows = {
    { 0x02, 0x00, 0x01 }, { 0x02, 0x00, 0x2F }, { 0x03, 0x01, 0x27, 0x01 }, { 0x02, 0x02, 0x31 },
    { 0x02, 0x03, 0x01 }, { 0x03, 0x04, 0x27, 0x00 }, { 0x2B, 0x05, 0x25, 0x10 }, { 0x2B, 0x06, 0x25, 0x10 },
    { 0x2B, 0x07, 0x25, 0x10 }, { 0x2B, 0x08, 0x25, 0x10 }, { 0x2B, 0x09, 0x25, 0x10 }, { 0x2B, 0x0A, 0x25 },
    { 0x2B, 0x0B, 0x25 }, { 0x2B, 0x0C, 0x25 }, { 0x2B, 0x0D, 0x25 }, { 0x2B, 0x0E, 0x25 },
    { 0x03, 0x0F, 0x05, 0x00 }, { 0x03, 0x00, 0x2B, 0x01 }, { 0x03, 0x01, 0x29, 0x05 }, { 0x03, 0x02, 0x05, 0x30 },
    { 0x03, 0x03, 0x27, 0x00 },
}

local sync_byte, escape_marker = 0xAA, 0xFF

------------------------------------------------------------------------------
-- Protocols

local p_board = Proto("kivio", "kivio I/O board")
local p_libusb = Proto("kivio_libusb", "kivio libusb call")
local p_serial = Proto("kivio_serial", "kivio EXTIO serial operation")
local p_export = Proto("kivio_export", "kivio export call")
local p_log = Proto("kivio_log", "kivio log line")
local p_pause = Proto("kivio_pause", "kivio pause or lock taken")
local p_capture = Proto("kivio_capture", "kivio capture start, settings and end")

local command_names = {
    [0x24] = "lamp command",
    [0x23] = "pass-through set-up (0x23)",
    [0x2F] = "pass-through set-up (0x2F)",
    [0x28] = "pass-through set-up (0x28)",
    [0x2A] = "pass-through set-up (0x2A)",
    [0x38] = "pass-through open",
    [0x3A] = "pass-through frame",
    [0x3B] = "pass-through ask back",
}

local model_names = { [0] = "Dragon", [1] = "Chimera", [2] = "P2IO" }

local F = {}
local function field(key, f)
    F[key] = f
end

-- the board packet
field("dir", ProtoField.string("kivio.direction", "Direction"))
field("sync", ProtoField.uint8("kivio.sync", "Sync", base.HEX))
field("length", ProtoField.uint8("kivio.length", "Length", base.DEC, nil, nil, "bytes behind the length byte, before escaping"))
field("seq", ProtoField.uint8("kivio.seq", "Sequence", base.DEC))
field("cmd", ProtoField.uint8("kivio.cmd", "Command", base.HEX, command_names))
field("payload", ProtoField.bytes("kivio.payload", "Payload"))
field("escapes", ProtoField.uint8("kivio.escapes", "Escaped bytes", base.DEC))
field("wire", ProtoField.bytes("kivio.wire", "On the wire"))
field("model", ProtoField.string("kivio.model", "Board model"))
field("response_in", ProtoField.framenum("kivio.response_in", "Reply in", base.NONE, frametype.RESPONSE))
field("request_in", ProtoField.framenum("kivio.request_in", "Command in", base.NONE, frametype.REQUEST))
field("response_time", ProtoField.relative_time("kivio.response_time", "Time since the command"))
field("fragment", ProtoField.framenum("kivio.fragment", "Read", base.NONE))
field("fragment_count", ProtoField.uint8("kivio.fragment_count", "Reads", base.DEC))
field("reassembled_in", ProtoField.framenum("kivio.reassembled_in", "Reply completed in", base.NONE))
field("dropped", ProtoField.bytes("kivio.dropped", "Dropped ahead of the sync byte"))
field("trailing", ProtoField.bytes("kivio.trailing", "Bytes behind the reply"))
field("reply_data", ProtoField.bytes("kivio.reply.data", "Reply data"))
field("reply_part", ProtoField.bytes("kivio.reply.part", "Part of a reply"))
-- start-up
field("startup_row", ProtoField.uint8("kivio.startup.row", "Start-up packet", base.DEC))
-- lamp command
field("lamp_head", ProtoField.bytes("kivio.lamp.head", "Lamp command head"))
field("lamp_byte", ProtoField.uint8("kivio.lamp.byte", "Lamp byte", base.HEX))
field("lamp_table", ProtoField.string("kivio.lamp.table", "Lamp table"))
field("lamp_first", ProtoField.uint8("kivio.lamp.first", "First byte", base.HEX))
field("lamp_second", ProtoField.uint8("kivio.lamp.second", "Second byte (inverted)", base.HEX))
field("lamp_outputs", ProtoField.uint8("kivio.lamp.outputs", "Lamp outputs lit", base.HEX))
field("lamp_output", ProtoField.string("kivio.lamp.output", "Output lit"))
field("lamp_name", ProtoField.string("kivio.lamp.lamp", "Lamp lit"))
field("lamp_p3io", ProtoField.uint32("kivio.lamp.p3io", "P3IO lamp bits", base.HEX))
local p3io_bit_fields = {}
for bit = 0, 7 do
    local label = names.p3io_lamp_names[bit] or ("P3IO bit " .. bit)
    p3io_bit_fields[bit] = ProtoField.bool("kivio.p3io.bit" .. bit, label .. " (P3IO bit " .. bit .. ")")
end
-- pass-through
field("pt_lead", ProtoField.uint8("kivio.pt.lead", "Lead byte", base.HEX))
field("pt_zero", ProtoField.uint8("kivio.pt.zero", "Zero byte", base.HEX))
field("pt_setup", ProtoField.uint8("kivio.pt.setup", "Set-up byte", base.HEX))
field("pt_value", ProtoField.uint8("kivio.pt.value", "Value", base.HEX))
field("pt_count", ProtoField.uint8("kivio.pt.count", "Frame bytes", base.DEC))
field("pt_ask", ProtoField.uint8("kivio.pt.ask", "Bytes asked back", base.HEX))
-- the EXTIO frame
field("extio_frame", ProtoField.bytes("kivio.extio.frame", "EXTIO frame"))
field("extio_word", ProtoField.uint32("kivio.extio.word", "EXTIO word", base.HEX))
field("extio_checksum", ProtoField.uint8("kivio.extio.checksum", "Checksum", base.HEX))
field("extio_checksum_ok", ProtoField.bool("kivio.extio.checksum_ok", "Checksum good"))
field("extio_lamp", ProtoField.string("kivio.extio.lamp", "EXTIO lamp lit"))
local extio_bit_fields = {}
for _, m in ipairs(names.extio_frame) do
    local label = names.extio_lamp_names[m.word_bit] or ("EXTIO bit " .. m.word_bit)
    extio_bit_fields[m.word_bit] = ProtoField.bool("kivio.extio.bit" .. m.word_bit, label .. " (EXTIO bit " .. m.word_bit .. ")")
end
-- input frames
field("pad_form", ProtoField.string("kivio.pad.form", "Frame form"))
field("pad_part", ProtoField.uint8("kivio.pad.part", "Packet of the frame", base.DEC))
field("pad_lead", ProtoField.uint8("kivio.pad.lead", "Byte 0", base.HEX))
field("pad_byte1", ProtoField.uint8("kivio.pad.byte1", "Byte 1 (active-low)", base.HEX))
field("pad_byte2", ProtoField.uint8("kivio.pad.byte2", "Byte 2 (active-low)", base.HEX))
field("pad_byte3", ProtoField.uint8("kivio.pad.byte3", "Byte 3 (active-low)", base.HEX))
field("pad_rest", ProtoField.bytes("kivio.pad.rest", "Bytes not decoded"))
field("pad_word", ProtoField.uint32("kivio.pad.word", "Pad word", base.HEX))
field("pad_hd", ProtoField.bool("kivio.pad.hd", "HD cabinet inputs counted"))
field("pad_active", ProtoField.string("kivio.pad.active", "Active"))
field("pad_pressed", ProtoField.string("kivio.pad.pressed", "Pressed since the frame before"))
field("pad_released", ProtoField.string("kivio.pad.released", "Released since the frame before"))
field("pad_previous", ProtoField.framenum("kivio.pad.previous", "Frame before", base.NONE))
field("pad_frame_in", ProtoField.framenum("kivio.pad.frame_in", "Frame completed in", base.NONE))
local pad_bit_fields = {}
for _, m in ipairs(names.inputs) do
    local label = names.input_names[m.pad_bit] or ("pad bit " .. m.pad_bit)
    pad_bit_fields[m.pad_bit] = ProtoField.bool("kivio.pad.bit" .. m.pad_bit,
        label .. " (pad bit " .. m.pad_bit .. (m.hd and ", HD cabinets only)" or ")"))
end

-- the records' common head
field("rec_kind", ProtoField.uint8("kivio.rec.kind", "Kind", base.DEC))
field("rec_detail", ProtoField.uint8("kivio.rec.detail", "Detail", base.DEC))
field("rec_reserved", ProtoField.uint16("kivio.rec.reserved", "Reserved", base.HEX))
field("rec_thread", ProtoField.uint32("kivio.rec.thread", "Thread id", base.DEC))
field("rec_thread_no", ProtoField.uint32("kivio.rec.thread_no", "Thread", base.DEC, nil, nil, "threads numbered in the order they first appear"))
field("rec_rest", ProtoField.bytes("kivio.rec.rest", "Bytes not decoded"))

-- The records' kinds, numbered as the capture's format numbers them; each
-- table below names them by the format's own names.
local K = names.capture

-- A value table: each kind's number to its label.
local function labelled(kinds, labels)
    local t = {}
    for name, number in pairs(kinds) do
        t[number] = labels[name] or name
    end
    return t
end

-- libusb
local libusb_calls = labelled(K.libusb, {
    init = "usb_init", find_busses = "usb_find_busses", find_devices = "usb_find_devices", bus_scan = "bus scan",
    open = "usb_open", set_configuration = "usb_set_configuration", claim_interface = "usb_claim_interface",
    set_altinterface = "usb_set_altinterface", reset = "usb_reset", close = "usb_close",
    bulk_write = "usb_bulk_write", bulk_read = "usb_bulk_read", interrupt_read = "usb_interrupt_read",
})
field("usb_call", ProtoField.uint8("kivio.usb.call", "Call", base.DEC, libusb_calls))
field("usb_handle", ProtoField.uint64("kivio.usb.handle", "Handle", base.HEX))
field("usb_result", ProtoField.int32("kivio.usb.result", "Result", base.DEC))
field("usb_arg0", ProtoField.uint32("kivio.usb.arg0", "Argument 0", base.HEX_DEC))
field("usb_arg1", ProtoField.uint32("kivio.usb.arg1", "Argument 1", base.HEX_DEC))
field("usb_arg2", ProtoField.uint32("kivio.usb.arg2", "Argument 2", base.HEX_DEC))
field("usb_irp", ProtoField.uint64("kivio.usb.irp", "USB transfer (irpId)", base.DEC))
field("usb_transfer", ProtoField.framenum("kivio.usb.transfer", "USB transfer in", base.NONE))
field("usb_call_in", ProtoField.framenum("kivio.usb.call_in", "libusb call in", base.NONE))
field("usb_endpoint", ProtoField.uint8("kivio.usb.endpoint", "Endpoint", base.HEX))
field("usb_size", ProtoField.uint32("kivio.usb.size", "Bytes", base.DEC))
field("usb_timeout", ProtoField.uint32("kivio.usb.timeout", "Time-out (ms)", base.DEC))
field("usb_vendor", ProtoField.uint16("kivio.usb.vendor", "Vendor id", base.HEX))
field("usb_product", ProtoField.uint16("kivio.usb.product", "Product id", base.HEX))
field("usb_bus", ProtoField.uint16("kivio.usb.bus", "Bus", base.DEC))
field("usb_device", ProtoField.uint8("kivio.usb.device", "Device address", base.DEC))
field("usb_value", ProtoField.uint32("kivio.usb.value", "Value", base.DEC))
field("usb_seen", ProtoField.uint32("kivio.usb.seen", "Devices seen", base.DEC))
field("usb_found", ProtoField.bool("kivio.usb.found", "Found"))
field("usb_entry", ProtoField.bytes("kivio.usb.entry", "Device"))
field("usb_taken", ProtoField.bool("kivio.usb.taken", "Taken"))

-- serial
local serial_ops = labelled(K.serial, {
    change_port = "change port", set_baud = "set baud rate", set_timeouts = "set time-outs",
})
local parities = { [0] = "none", [1] = "odd", [2] = "even", [3] = "mark", [4] = "space" }
local stop_bits = { [1] = "one", [2] = "two", [3] = "one and a half" }
local flows = { [0] = "none", [1] = "XON/XOFF", [2] = "CTS toggle", [3] = "lines on (DTR and RTS)" }
field("ser_op", ProtoField.uint8("kivio.serial.op", "Operation", base.DEC, serial_ops))
field("ser_failed", ProtoField.uint8("kivio.serial.failed", "Operation that failed", base.DEC, serial_ops))
field("ser_result", ProtoField.int32("kivio.serial.result", "Result", base.DEC))
field("ser_size", ProtoField.uint32("kivio.serial.size", "Bytes asked for", base.DEC))
field("ser_baud", ProtoField.uint32("kivio.serial.baud", "Baud rate", base.DEC))
field("ser_data_bits", ProtoField.uint8("kivio.serial.data_bits", "Data bits", base.DEC))
field("ser_parity", ProtoField.uint8("kivio.serial.parity", "Parity", base.DEC, parities))
field("ser_stop", ProtoField.uint8("kivio.serial.stop_bits", "Stop bits", base.DEC, stop_bits))
field("ser_flow", ProtoField.uint8("kivio.serial.flow", "Flow control", base.DEC, flows))
local timeout_names = { "interval", "read_base", "read_per_byte", "write_base", "write_per_byte" }
local timeout_labels = { "Interval", "Read base", "Read per byte", "Write base", "Write per byte" }
local ser_timeout_fields = {}
for i, n in ipairs(timeout_names) do
    ser_timeout_fields[i] = ProtoField.uint32("kivio.serial.timeout." .. n, timeout_labels[i] .. " (ms)", base.DEC)
end
field("ser_port", ProtoField.string("kivio.serial.port", "Port"))
field("ser_data", ProtoField.bytes("kivio.serial.data", "Data"))
field("ser_text", ProtoField.string("kivio.serial.text", "Failure"))

-- exports
local export_names = {}
for name, number in pairs(K.exports) do
    export_names[number] = "kiv_io_" .. name
end
field("api_export", ProtoField.uint8("kivio.export.call", "Export", base.DEC, export_names))
field("api_phase", ProtoField.uint8("kivio.export.phase", "Phase", base.DEC, { [0] = "entry", [1] = "return" }))
local api_arg_fields = {}
for i = 0, 3 do
    api_arg_fields[i] = ProtoField.uint64("kivio.export.arg" .. i, "Argument " .. i, base.HEX)
end
field("api_result", ProtoField.uint64("kivio.export.result", "Result", base.HEX))
field("api_word", ProtoField.uint32("kivio.export.word", "Lamp word", base.HEX))
field("api_pad_word", ProtoField.uint32("kivio.export.pad_word", "Pad word", base.HEX))
field("api_entry_in", ProtoField.framenum("kivio.export.entry_in", "Entry in", base.NONE, frametype.REQUEST))
field("api_return_in", ProtoField.framenum("kivio.export.return_in", "Return in", base.NONE, frametype.RESPONSE))
field("api_duration", ProtoField.relative_time("kivio.export.duration", "Time in the call"))
field("api_concurrent", ProtoField.string("kivio.export.concurrent", "Another thread in a call"))

-- log lines
local sinks = { [0] = "verbose", [1] = "info", [2] = "warning", [3] = "error" }
field("log_sink", ProtoField.uint8("kivio.log.sink", "Sink", base.DEC, sinks))
field("log_flags", ProtoField.uint16("kivio.log.flags", "Flags", base.HEX))
field("log_null", ProtoField.bool("kivio.log.null_sink", "The sink was null", 16, nil, 0x1))
field("log_text_cut", ProtoField.bool("kivio.log.text_cut", "The text was cut", 16, nil, 0x2))
field("log_fmt_cut", ProtoField.bool("kivio.log.format_cut", "The tag or format was cut", 16, nil, 0x4))
field("log_tag", ProtoField.string("kivio.log.tag", "Tag"))
field("log_format", ProtoField.string("kivio.log.format", "Format"))
field("log_text", ProtoField.string("kivio.log.text", "Text"))

-- pauses
local pause_sites = labelled(K.pause, {
    poll = "kiv_io_read_pad, before its poll", exchange = "an exchange before the sync byte, between reads",
    startup = "the start-up sequence, after a packet", pass_through = "the P2IO pass-through, before asking back",
})
field("pause_site", ProtoField.uint8("kivio.pause.site", "Where", base.DEC, pause_sites))
field("pause_ms", ProtoField.uint32("kivio.pause.ms", "Pause (ms)", base.DEC))
-- locks taken, on the same interface
local lock_names = labelled(K.locks, {})
field("lock_which", ProtoField.uint8("kivio.lock.lock", "Lock", base.DEC, lock_names))
field("lock_flags", ProtoField.uint32("kivio.lock.flags", "Flags", base.HEX))
field("lock_try", ProtoField.bool("kivio.lock.try", "Taken by a try", 32, nil, K.lock_taken_by_try))

-- the capture's start and end
local interface_names = {}
for i, interface in pairs(K.interfaces) do
    interface_names[i] = interface.name
end
field("cap_version", ProtoField.uint32("kivio.capture.version", "Version", base.DEC))
field("cap_slots", ProtoField.uint32("kivio.capture.slots", "Ring places", base.DEC))
field("cap_slot_size", ProtoField.uint32("kivio.capture.slot_size", "Bytes a place", base.DEC))
field("cap_file_no", ProtoField.uint32("kivio.capture.file_no", "File of the ring", base.DEC, nil, nil,
    "1 for the capture's first file, 2, 3, ... for the next"))
field("cap_steady", ProtoField.uint64("kivio.capture.steady", "Monotonic clock (us)", base.DEC))
field("cap_system", ProtoField.uint64("kivio.capture.system", "System clock (us since 1970)", base.DEC))
field("cap_platform", ProtoField.string("kivio.capture.platform", "Platform"))
field("cap_file", ProtoField.string("kivio.capture.file", "File"))
field("cap_written", ProtoField.uint64("kivio.capture.written", "Records written", base.DEC))
field("cap_dropped", ProtoField.uint64("kivio.capture.dropped", "Records dropped", base.DEC))
field("cap_turned_away", ProtoField.uint64("kivio.capture.turned_away", "Calls turned away", base.DEC, nil, nil,
    "pad and lamp calls the exports' gate turned away while an init or fini was at work, counted, not recorded"))
local cap_drop_fields = {}
for i = 0, #K.interfaces do
    cap_drop_fields[i] = ProtoField.uint64("kivio.capture.dropped." .. interface_names[i]:gsub("-", "_"),
        "Dropped on " .. interface_names[i], base.DEC)
end

-- the settings a detection read
field("set_flags", ProtoField.uint16("kivio.settings.flags", "Flags", base.HEX))
field("set_from_file", ProtoField.bool("kivio.settings.from_file", "Read from the file (else the board's defaults)", 16, nil, 0x1))
field("set_cut", ProtoField.bool("kivio.settings.cut", "A value was cut", 16, nil, 0x2))
field("set_hd_writer", ProtoField.string("kivio.settings.hd_lamps", "HD lamp table"))
local setting_fields = {
    ProtoField.string("kivio.settings.setting_1", "First setting"),
    ProtoField.string("kivio.settings.setting_2", "Second setting"),
    ProtoField.string("kivio.settings.extio_port", "EXTIO port"),
    ProtoField.string("kivio.settings.hd_variant", "HD variant"),
}

local all_fields = {}
for _, f in pairs(F) do
    all_fields[#all_fields + 1] = f
end
for _, t in ipairs({ p3io_bit_fields, extio_bit_fields, pad_bit_fields, ser_timeout_fields, api_arg_fields, cap_drop_fields,
    setting_fields }) do
    for _, f in pairs(t) do
        all_fields[#all_fields + 1] = f
    end
end
p_board.fields = all_fields

local E = {
    malformed = ProtoExpert.new("kivio.malformed", "Malformed kivio packet", expert.group.MALFORMED, expert.severity.ERROR),
    second_attempt = ProtoExpert.new("kivio.second_attempt", "Second attempt at a reply", expert.group.SEQUENCE, expert.severity.WARN),
    give_up = ProtoExpert.new("kivio.give_up", "The exchange gave up waiting for the board", expert.group.RESPONSE_CODE, expert.severity.WARN),
    give_up_expected = ProtoExpert.new("kivio.give_up_expected", "The start-up flush gave up, as expected", expert.group.RESPONSE_CODE, expert.severity.NOTE),
    short_write = ProtoExpert.new("kivio.short_write", "Short bulk write", expert.group.RESPONSE_CODE, expert.severity.ERROR),
    timeout = ProtoExpert.new("kivio.timeout", "Time-out", expert.group.RESPONSE_CODE, expert.severity.WARN),
    usb_failure = ProtoExpert.new("kivio.usb_failure", "libusb call failed", expert.group.RESPONSE_CODE, expert.severity.WARN),
    dropped = ProtoExpert.new("kivio.records_dropped", "Records dropped by the capture", expert.group.SEQUENCE, expert.severity.WARN),
    no_reply = ProtoExpert.new("kivio.no_reply", "Command without a whole reply", expert.group.SEQUENCE, expert.severity.WARN),
    checksum = ProtoExpert.new("kivio.bad_checksum", "EXTIO frame checksum wrong", expert.group.CHECKSUM, expert.severity.WARN),
    disconnected = ProtoExpert.new("kivio.disconnected", "Lamp write while no board is open", expert.group.SEQUENCE, expert.severity.WARN),
    no_board = ProtoExpert.new("kivio.no_board", "No supported board found", expert.group.SEQUENCE, expert.severity.ERROR),
    serial_failure = ProtoExpert.new("kivio.serial_failure", "Serial operation failed", expert.group.RESPONSE_CODE, expert.severity.WARN),
    sequence = ProtoExpert.new("kivio.sequence_range", "Sequence number out of the model's range", expert.group.SEQUENCE, expert.severity.WARN),
    ignored_read = ProtoExpert.new("kivio.ignored_read", "Input read of a length the poll ignores", expert.group.PROTOCOL, expert.severity.NOTE),
    unknown = ProtoExpert.new("kivio.unknown_record", "Record of a kind this dissector does not know", expert.group.UNDECODED, expert.severity.NOTE),
    fault = ProtoExpert.new("kivio.dissector_fault", "The kivio dissector failed on this packet", expert.group.MALFORMED, expert.severity.ERROR),
}
local all_experts = {}
for _, e in pairs(E) do
    all_experts[#all_experts + 1] = e
end
p_board.experts = all_experts

------------------------------------------------------------------------------
-- Preferences

local model_prefs = { { 1, "From the capture", 0 }, { 2, "Dragon", 1 }, { 3, "Chimera", 2 }, { 4, "P2IO", 3 } }
local lamp_prefs = { { 1, "From the capture", 0 }, { 2, "SD", 1 }, { 3, "HD", 2 }, { 4, "HD override", 3 } }
p_board.prefs.model = Pref.enum("Board model", 0, "The model, where the capture does not tell it", model_prefs, false)
p_board.prefs.lamps = Pref.enum("Cabinet lamps", 0, "The lamp table of a Dragon or Chimera board", lamp_prefs, false)
p_board.prefs.hd = Pref.bool("HD cabinet inputs", false, "Count pad bits 0 to 3 from the first frame on (an HD cabinet)")
p_board.prefs.records = Pref.bool("kivio's capture records", true,
    "Decode user link types 147, 148 and 150 to 153 as kivio's capture records")
p_board.prefs.device = Pref.string("Board's USB device", "",
    "bus.address of the board (e.g. 1.5) in a capture without its descriptors")

------------------------------------------------------------------------------
-- Helpers

local function hex8(v)
    return string.format("0x%02X", v)
end
local function hex32(v)
    return string.format("0x%08X", v)
end
local function bit_set(v, b)
    return band(rshift(v, b), 1) == 1
end
-- Time stamps come as seconds in a double; captures are in microseconds.
local function nstime_of(seconds)
    local us = math.floor(seconds * 1e6 + 0.5)
    local whole = math.floor(us / 1e6)
    return NSTime.new(whole, (us - whole * 1e6) * 1000)
end
local function join(list, sep)
    return table.concat(list, sep or ", ")
end

local function lamp_byte(tbl, word)
    local byte = tbl.always_on
    for b = 0, 7 do
        if bit_set(word, b) then
            byte = bor(byte, tbl.by_bit[b])
        end
    end
    return byte
end

-- The P3IO bits a lamp byte stands for under a table, or nil when no word
-- gives that byte.
local function p3io_bits_of(tbl, byte)
    local word = 0
    for b = 0, 7 do
        local v = tbl.by_bit[b]
        if v ~= 0 and band(byte, v) == v then
            word = bor(word, lshift(1, b))
        end
    end
    if lamp_byte(tbl, word) ~= byte then
        return nil
    end
    return word
end

local function p3io_lamp_list(word)
    local list = {}
    for b = 0, 7 do
        if bit_set(word, b) then
            list[#list + 1] = names.p3io_lamp_names[b] or ("P3IO bit " .. b)
        end
    end
    return list
end

local function extio_word_of(b0, b1, b2)
    local word = 0
    for _, m in ipairs(names.extio_frame) do
        local byte = (m.byte == 0 and b0) or (m.byte == 1 and b1) or b2
        if bit_set(byte, m.bit) then
            word = bor(word, lshift(1, m.word_bit))
        end
    end
    return word
end

local extio_bits_in_order = {}
for _, m in ipairs(names.extio_frame) do
    extio_bits_in_order[#extio_bits_in_order + 1] = m.word_bit
end
table.sort(extio_bits_in_order)

local function extio_lamp_list(word)
    local list = {}
    for _, b in ipairs(extio_bits_in_order) do
        if bit_set(word, b) then
            list[#list + 1] = names.extio_lamp_names[b] or ("EXTIO bit " .. b)
        end
    end
    return list
end

-- The pad word of frame bytes 1 to 3, and the inputs active in them.
local function pad_word_of(b1, b2, b3, hd)
    local word = 0
    for _, m in ipairs(names.inputs) do
        local byte = (m.byte == 1 and b1) or (m.byte == 2 and b2) or b3
        if not bit_set(byte, m.bit) and (hd or not m.hd) then
            word = bor(word, lshift(1, m.pad_bit))
        end
    end
    return word
end

local function input_list(word)
    local list = {}
    for _, m in ipairs(names.inputs) do
        if bit_set(word, m.pad_bit) then
            list[#list + 1] = names.input_names[m.pad_bit] or ("pad bit " .. m.pad_bit)
        end
    end
    return list
end

local function list_text(list)
    if #list == 0 then
        return "-"
    end
    return join(list)
end

-- Removes the escape markers behind the sync byte; returns the bytes (a Lua
-- table), the number of markers, and whether a marker ended the bytes.
local function unescape(bytes, from)
    local out, markers, i = {}, 0, 1
    while i < from do
        out[#out + 1] = bytes[i]
        i = i + 1
    end
    local dangling = false
    while i <= #bytes do
        local b = bytes[i]
        if b == sync_byte or b == escape_marker then
            markers = markers + 1
            if i == #bytes then
                dangling = true
                break
            end
            out[#out + 1] = band(bnot(bytes[i + 1]), 0xFF)
            i = i + 2
        else
            out[#out + 1] = b
            i = i + 1
        end
    end
    return out, markers, dangling
end

local function tvb_bytes(tvb, offset, len)
    if len == 0 then
        return {}
    end
    return { tvb:raw(offset, len):byte(1, -1) }
end

local function byte_array_of(list)
    local ba = ByteArray.new()
    ba:set_size(#list)
    for i, b in ipairs(list) do
        ba:set_index(i - 1, b)
    end
    return ba
end

local function bytes_text(list, from, to)
    local parts = {}
    for i = from or 1, to or #list do
        parts[#parts + 1] = string.format("%02X", list[i])
    end
    return join(parts, " ")
end

------------------------------------------------------------------------------
-- What the capture has told so far, built on the first pass in frame order
-- and kept per frame for the passes after it.

local st
local per_frame = {}
local libusb_call_of = {} -- a USB frame's number -> its libusb record's
-- A new capture (a start record) begins afresh; the analysis of the frames
-- before it stays theirs. A new file begins with nothing.
local function reset_state(new_file)
    st = {
        model = nil,          -- a row of names.models
        lamp_family = nil,    -- "sd" / "hd" / "hd_override" as decided
        hd_cabinet = nil,     -- nil: not known; true/false as the library detected
        last_p3io_word = nil, -- the word of the last kiv_io_set_lights_p3io
        startup_next = 1,
        command = nil,        -- the last command written, waiting for its reply
        reply = nil,          -- the reply being reassembled
        pad_slots = nil,      -- the short-form frame being assembled
        pad_last = nil,       -- {frame=, word=} of the last complete frame
        threads = {},         -- thread id -> number
        thread_count = 0,
        calls = {},           -- thread id -> stack of export entries
        irp_frames = {},      -- irpId -> {frames}
        flush_pending = false,
    }
    if new_file then
        per_frame = {}
        libusb_call_of = {}
    end
end
reset_state(true)

local function pref_model()
    local m = p_board.prefs.model
    if m and m > 0 then
        return names.models[m]
    end
    return nil
end

local function current_model()
    return pref_model() or st.model
end

local function model_by_ids(vendor, product)
    for _, m in ipairs(names.models) do
        if m.vendor == vendor and m.product == product then
            return m
        end
    end
    return nil
end

local function thread_number(tid)
    local n = st.threads[tid]
    if not n then
        st.thread_count = st.thread_count + 1
        n = st.thread_count
        st.threads[tid] = n
    end
    return n
end

------------------------------------------------------------------------------
-- The board's bulk packets

-- The lamp table of a Dragon/Chimera lamp byte: the preference, else the
-- tables that give this byte for the host's last word (when the capture has
-- it), narrowed by what the library detected.
local function choose_dc_table(byte)
    local pref = p_board.prefs.lamps
    if pref == 1 then
        return "sd", "preference"
    elseif pref == 2 then
        return "hd", "preference"
    elseif pref == 3 then
        return "hd_override", "preference"
    end
    local fits, why = {}, nil
    if st.last_p3io_word then
        for _, key in ipairs({ "sd", "hd", "hd_override" }) do
            if lamp_byte(names.lamp_tables[key], st.last_p3io_word) == byte then
                fits[#fits + 1] = key
            end
        end
        why = "the host's word " .. hex32(st.last_p3io_word)
    end
    if #fits == 0 then
        for _, key in ipairs({ "sd", "hd", "hd_override" }) do
            if p3io_bits_of(names.lamp_tables[key], byte) then
                fits[#fits + 1] = key
            end
        end
        why = "the tables that give this byte"
    end
    -- What the library detected: an HD cabinet never takes the SD table.
    local narrowed = {}
    for _, key in ipairs(fits) do
        if st.hd_cabinet == (key ~= "sd") then
            narrowed[#narrowed + 1] = key
        end
    end
    if #narrowed > 0 then
        fits = narrowed
        if st.hd_cabinet ~= nil then
            why = why .. (st.hd_cabinet and ", HD lights detected" or ", SD lights detected")
        end
    end
    -- The settings name the HD writer: '0' the plain HD table, else the override.
    if st.hd_cabinet == true and st.hd_variant then
        local key = st.hd_variant:sub(1, 1) == "0" and "hd" or "hd_override"
        for _, k in ipairs(fits) do
            if k == key then
                return key, why .. ", HD variant " .. st.hd_variant
            end
        end
    end
    if st.lamp_family then
        for _, key in ipairs(fits) do
            if key == st.lamp_family then
                return key, why .. ", as before"
            end
        end
    end
    if #fits == 1 then
        if st.hd_cabinet then
            st.lamp_family = fits[1]
        end
        return fits[1], why
    end
    if #fits == 0 then
        return "sd", "assumed"
    end
    return fits[1], why .. " (more than one table fits)"
end

-- The P2IO writer is SD-style until a word with bit 2 or 3 turns it to HD
-- for good (until kiv_io_init); that word itself is not sent.
local function choose_p2io_table(x)
    local pref = p_board.prefs.lamps
    if pref == 1 then
        return "p2io", "preference"
    elseif pref == 2 or pref == 3 then
        return "p2io_hd", "preference"
    end
    if st.hd_cabinet == true then
        return "p2io_hd", "a P3IO word with bit 2 or 3 came before"
    end
    if st.last_p3io_word then
        return "p2io", "no P3IO word with bit 2 or 3 yet"
    end
    local sd_fits = p3io_bits_of(names.lamp_tables.p2io, x) ~= nil
    local hd_fits = p3io_bits_of(names.lamp_tables.p2io_hd, x) ~= nil
    if hd_fits and not sd_fits then
        return "p2io_hd", "the only table that gives this byte"
    end
    return "p2io", "assumed"
end

local table_labels = {
    sd = "SD", hd = "HD", hd_override = "HD override", p2io = "P2IO SD", p2io_hd = "P2IO HD",
}

-- Names what a lamp byte lights under a table: each output bit and the lamp behind it.
local function add_lamp_outputs(tree, tvb_item, tbl_key, outputs)
    local tbl = names.lamp_tables[tbl_key]
    for o = 0, 7 do
        if bit_set(outputs, o) then
            local who = {}
            for b = 0, 7 do
                if bit_set(tbl.by_bit[b], o) then
                    who[#who + 1] = names.p3io_lamp_names[b] or ("P3IO bit " .. b)
                end
            end
            if bit_set(tbl.always_on, o) then
                who[#who + 1] = "always on"
            end
            tree:add(F.lamp_output, tvb_item, string.format("bit %d (0x%02X), %s", o, lshift(1, o), list_text(who)))
        end
    end
end

local function dissect_extio_frame(tree, tvb, offset, info)
    local b0, b1, b2, b3 = tvb(offset, 1):uint(), tvb(offset + 1, 1):uint(), tvb(offset + 2, 1):uint(), tvb(offset + 3, 1):uint()
    local word = extio_word_of(b0, b1, b2)
    local sum = band(b0 + b1 + b2, 0x7F)
    local ft = tree:add(F.extio_frame, tvb(offset, 4))
    ft:add(F.extio_word, tvb(offset, 3), word)
    local lamps = extio_lamp_list(word)
    for _, m in ipairs(names.extio_frame) do
        ft:add(extio_bit_fields[m.word_bit], tvb(offset + m.byte, 1), bit_set(word, m.word_bit))
    end
    for _, n in ipairs(lamps) do
        ft:add(F.extio_lamp, tvb(offset, 3), n)
    end
    local ci = ft:add(F.extio_checksum, tvb(offset + 3, 1))
    ft:add(F.extio_checksum_ok, tvb(offset + 3, 1), sum == b3)
    if sum ~= b3 or band(b0, 0x80) == 0 or band(bor(b1, b2, b3), 0x80) ~= 0 then
        ci:add_proto_expert_info(E.checksum, string.format("EXTIO frame %02X %02X %02X %02X: checksum %02X wants %02X, bit 7 only in byte 0",
            b0, b1, b2, b3, b3, sum))
    end
    ft:append_text(string.format(": word %s, lit %s", hex32(word), list_text(lamps)))
    info[#info + 1] = string.format("EXTIO %02X %02X %02X %02X = %s: %s", b0, b1, b2, b3, hex32(word), list_text(lamps))
end

-- A command's fields, from its unescaped bytes in ptvb.
local function dissect_command_fields(tree, ptvb, len, info, an)
    local cmd = ptvb(3, 1):uint()
    local plen = len - 2
    local model = an.model
    if an.startup_row then
        tree:add(F.startup_row, ptvb(0, len + 2), an.startup_row):append_text(" of 21")
        if plen > 0 then
            tree:add(F.payload, ptvb(4, plen))
        end
        return
    end
    if cmd == 0x24 and len == 7 then
        -- Dragon and Chimera: FF 00 00 00 L
        local byte = ptvb(8, 1):uint()
        tree:add(F.lamp_head, ptvb(4, 4))
        local li = tree:add(F.lamp_byte, ptvb(8, 1))
        local key, why = an.lamp_table, an.lamp_why
        tree:add(F.lamp_table, ptvb(8, 1), table_labels[key] .. " (" .. why .. ")")
        tree:add(F.lamp_outputs, ptvb(8, 1), byte)
        add_lamp_outputs(tree, ptvb(8, 1), key, byte)
        local word = p3io_bits_of(names.lamp_tables[key], byte)
        if word then
            tree:add(F.lamp_p3io, ptvb(8, 1), word)
            for b = 0, 7 do
                if names.lamp_tables[key].by_bit[b] ~= 0 then
                    tree:add(p3io_bit_fields[b], ptvb(8, 1), bit_set(word, b))
                end
            end
            for _, n in ipairs(p3io_lamp_list(word)) do
                tree:add(F.lamp_name, ptvb(8, 1), n)
            end
            info[#info + 1] = string.format("L=%s [%s]: %s", hex8(byte), table_labels[key], list_text(p3io_lamp_list(word)))
        else
            li:append_text(" (no P3IO word gives this byte under the " .. table_labels[key] .. " table)")
            info[#info + 1] = string.format("L=%s [%s]", hex8(byte), table_labels[key])
        end
        return
    end
    if cmd == 0x24 and len == 4 then
        -- P2IO: first, NOT x
        local first, second = ptvb(4, 1):uint(), ptvb(5, 1):uint()
        local x = band(bnot(second), 0xFF)
        tree:add(F.lamp_first, ptvb(4, 1))
        tree:add(F.lamp_second, ptvb(5, 1))
        local key, why = an.lamp_table, an.lamp_why
        tree:add(F.lamp_table, ptvb(5, 1), table_labels[key] .. " (" .. why .. ")")
        tree:add(F.lamp_outputs, ptvb(5, 1), x)
        add_lamp_outputs(tree, ptvb(5, 1), key, x)
        local word = p3io_bits_of(names.lamp_tables[key], x)
        if word then
            tree:add(F.lamp_p3io, ptvb(5, 1), word)
            for b = 0, 7 do
                if names.lamp_tables[key].by_bit[b] ~= 0 then
                    tree:add(p3io_bit_fields[b], ptvb(5, 1), bit_set(word, b))
                end
            end
            for _, n in ipairs(p3io_lamp_list(word)) do
                tree:add(F.lamp_name, ptvb(5, 1), n)
            end
            info[#info + 1] = string.format("%02X %02X [%s]: %s", first, second, table_labels[key], list_text(p3io_lamp_list(word)))
        else
            info[#info + 1] = string.format("%02X %02X [%s]", first, second, table_labels[key])
        end
        return
    end
    if cmd == 0x38 and len == 5 then
        tree:add(F.pt_lead, ptvb(4, 1))
        tree:add(F.pt_zero, ptvb(5, 1))
        tree:add(F.pt_setup, ptvb(6, 1))
        info[#info + 1] = string.format("lead %s, set-up %s", hex8(ptvb(4, 1):uint()), hex8(ptvb(6, 1):uint()))
        return
    end
    if cmd == 0x3A and len >= 4 then
        tree:add(F.pt_lead, ptvb(4, 1))
        local count = ptvb(5, 1):uint()
        local ci = tree:add(F.pt_count, ptvb(5, 1))
        if count ~= len - 4 then
            ci:add_proto_expert_info(E.malformed, string.format("%d frame bytes announced, %d follow", count, len - 4))
        end
        if len - 4 == 4 then
            dissect_extio_frame(tree, ptvb, 6, info)
        elseif len > 4 then
            tree:add(F.payload, ptvb(6, len - 4))
        end
        return
    end
    if cmd == 0x3B and len == 4 then
        tree:add(F.pt_lead, ptvb(4, 1))
        tree:add(F.pt_ask, ptvb(5, 1))
        info[#info + 1] = string.format("lead %s, up to %d bytes", hex8(ptvb(4, 1):uint()), ptvb(5, 1):uint())
        return
    end
    if cmd == 0x2A and len == 3 then
        tree:add(F.pt_value, ptvb(4, 1))
        info[#info + 1] = hex8(ptvb(4, 1):uint())
        return
    end
    if plen > 0 then
        tree:add(F.payload, ptvb(4, plen))
    end
    if model and (cmd == 0x24) then
        tree:add_proto_expert_info(E.malformed, string.format("A lamp command of length %d: %s boards send %d", len, model.name,
            model.name == "P2IO" and 4 or 7))
    end
end

local function command_label(cmd, an)
    if an.startup_row then
        return string.format("Start-up packet %d/21", an.startup_row)
    end
    return command_names[cmd] and (command_names[cmd]:sub(1, 1):upper() .. command_names[cmd]:sub(2)) or
        string.format("Command %s", hex8(cmd))
end

-- Which start-up row a packet is, when it is one: the rows go out in order.
local function startup_row_of(bytes)
    local function matches(r)
        local row = startup_rows[r]
        if not row or #bytes ~= row[1] + 2 then
            return false
        end
        for i = 1, #bytes - 1 do
            local want = row[i] or 0
            if bytes[i + 1] ~= want then
                return false
            end
        end
        return true
    end
    if matches(st.startup_next) then
        return st.startup_next
    end
    if matches(1) then
        return 1
    end
    return nil
end

-- A reply that was not whole when the next command went out stays a part.
local function abandon_reply()
    if st.reply then
        for _, f in ipairs(st.reply.frames) do
            if per_frame[f] then
                per_frame[f].incomplete = true
            end
        end
    end
    st.reply = nil
end

-- First pass over one OUT transfer: what it is, and the command it leaves waiting.
local function analyse_out(pinfo, bytes)
    local an = { kind = "command" }
    if #bytes < 1 or bytes[1] ~= sync_byte then
        an.malformed = "no sync byte first"
        return an
    end
    local raw, markers, dangling = unescape(bytes, 2)
    an.raw = raw
    an.markers = markers
    if dangling then
        an.malformed = "the packet ends in an escape marker"
    end
    for i = 2, #bytes do
        if bytes[i] == sync_byte then
            an.bare_sync = true
        end
    end
    if #raw < 4 then
        an.malformed = an.malformed or string.format("%d bytes: a packet has at least 4", #raw)
        return an
    end
    local len = raw[2]
    if len + 2 ~= #raw then
        an.malformed = an.malformed or string.format("length %d says %d bytes, %d came", len, len + 2, #raw)
    end
    if len < 2 then
        an.malformed = an.malformed or string.format("length %d: a packet has at least 2 behind its length", len)
    end
    local m = current_model()
    if #raw == len + 2 then
        local row = (m == nil or m.startup) and startup_row_of(raw) or nil
        if row then
            an.startup_row = row
            st.startup_next = row + 1
            if row == 21 then
                st.flush_pending = true
            end
        end
        if raw[4] == 0x24 and len == 7 then
            an.lamp_table, an.lamp_why = choose_dc_table(raw[9])
        elseif raw[4] == 0x24 and len == 4 then
            an.lamp_table, an.lamp_why = choose_p2io_table(band(bnot(raw[6]), 0xFF))
        end
    end
    -- The command before, if its reply never came whole.
    if st.command and not st.command.answered then
        per_frame[st.command.frame].unanswered = true
    end
    st.command = { frame = pinfo.number, time = pinfo.abs_ts, seq = raw[3], cmd = raw[4], answered = false }
    abandon_reply()
    return an
end

-- Feeds one IN read into the reply under way, as the library reassembles it.
local function analyse_in(pinfo, bytes)
    local an = { kind = "reply-read" }
    local r = st.reply
    if not r then
        r = { stored = {}, frames = {}, synced = false, length = nil, markers = 0, due = false, complete = false }
        st.reply = r
    end
    local i = 1
    if not r.synced then
        while i <= #bytes and bytes[i] ~= sync_byte do
            i = i + 1
        end
        if i > 1 then
            an.dropped = { 0, math.min(i - 1, #bytes) }
        end
        if i > #bytes then
            an.nothing = true
            return an
        end
        r.synced = true
        r.stored[#r.stored + 1] = bytes[i]
        i = i + 1
    end
    if not r.length then
        while i <= #bytes and bytes[i] == sync_byte do
            i = i + 1
        end
        if i <= #bytes then
            r.length = bytes[i]
            r.stored[#r.stored + 1] = bytes[i]
            i = i + 1
        end
    end
    r.frames[#r.frames + 1] = pinfo.number
    an.reply = r
    local consumed_to = #bytes
    for j = i, #bytes do
        local b = bytes[j]
        if r.complete then
            consumed_to = j - 1
            break
        end
        r.stored[#r.stored + 1] = b
        if r.due then
            r.due = false
        elseif b == sync_byte or b == escape_marker then
            r.markers = r.markers + 1
            r.due = true
        end
        if r.length and #r.stored - r.markers >= r.length + 2 then
            r.complete = true
        end
    end
    if r.length and #r.stored - r.markers >= r.length + 2 then
        r.complete = true
    end
    if consumed_to < #bytes then
        an.trailing = { consumed_to, #bytes - consumed_to }
    end
    if r.complete then
        local raw = unescape(r.stored, 3)
        an.raw = raw
        an.fragments = r.frames
        an.completes = true
        local c = st.command
        if c and not c.answered then
            c.answered = true
            an.request = c.frame
            an.request_time = c.time
            an.request_cmd = c.cmd
            per_frame[c.frame].response = pinfo.number
        elseif st.flush_pending then
            an.flush = true
        end
        for _, f in ipairs(r.frames) do
            if per_frame[f] then
                per_frame[f].reassembled_in = pinfo.number
            end
        end
        st.reply = nil
    end
    return an
end

local function add_escape_info(tree, tvb, markers)
    if markers > 0 then
        tree:add(F.escapes, tvb(), markers):set_generated()
    end
end

local function dissect_reply(tree, ptvb, an, pinfo, info)
    local raw = an.raw
    tree:add(F.sync, ptvb(0, 1))
    tree:add(F.length, ptvb(1, 1))
    if #raw >= 3 then
        tree:add(F.seq, ptvb(2, 1))
    end
    if #raw >= 4 then
        tree:add(F.cmd, ptvb(3, 1))
    end
    if #raw > 4 then
        tree:add(F.reply_data, ptvb(4, #raw - 4))
    end
    if an.request then
        tree:add(F.request_in, ptvb(0, 1), an.request):set_generated()
        tree:add(F.response_time, ptvb(0, 1), nstime_of(pinfo.abs_ts - an.request_time)):set_generated()
    end
    local label
    if an.request then
        label = string.format("Reply seq %d to %s", raw[3] or 0, command_names[an.request_cmd] or hex8(an.request_cmd or 0))
        local pf = per_frame[an.request]
        if pf and pf.startup_row then
            label = string.format("Reply seq %d to start-up packet %d/21", raw[3] or 0, pf.startup_row)
        end
    elseif an.flush then
        label = "Reply read by the start-up flush"
    else
        label = "Reply with no command waiting"
    end
    if #raw > 4 then
        label = label .. ": " .. bytes_text(raw, 5)
    end
    info[#info + 1] = label
end

local function board_dissect_bulk(tvb, pinfo, tree, ep)
    local an = per_frame[pinfo.number]
    local bytes = tvb_bytes(tvb, 0, tvb:len())
    if not pinfo.visited and not an then
        if ep == 0x02 then
            an = analyse_out(pinfo, bytes)
        else
            an = analyse_in(pinfo, bytes)
        end
        an.model = current_model()
        per_frame[pinfo.number] = an
    end
    if not an then
        return
    end
    pinfo.cols.protocol = "kivio"
    local bt = tree:add(p_board, tvb())
    local z = tvb(0, 0) -- where the generated fields point
    local m = an.model
    if m then
        bt:add(F.model, z, m.name):set_generated()
    end
    local info = {}
    if an.kind == "command" then
        bt:add(F.dir, z, "command"):set_generated()
        if an.malformed then
            bt:add_proto_expert_info(E.malformed, an.malformed)
            pinfo.cols.info = "Command: malformed (" .. an.malformed .. ")"
            return
        end
        local raw = an.raw
        local ptvb = tvb
        if an.markers > 0 then
            ptvb = byte_array_of(raw):tvb("Unescaped command")
            bt:add(F.wire, tvb())
        end
        add_escape_info(bt, tvb, an.markers)
        bt:add(F.sync, ptvb(0, 1))
        bt:add(F.length, ptvb(1, 1))
        local si = bt:add(F.seq, ptvb(2, 1))
        if m and raw[3] >= m.sequence_modulus then
            si:add_proto_expert_info(E.sequence, string.format("%s boards number their packets 0 to %d", m.name,
                m.sequence_modulus - 1))
        end
        bt:add(F.cmd, ptvb(3, 1))
        dissect_command_fields(bt, ptvb, raw[2], info, an)
        if an.response then
            bt:add(F.response_in, tvb(0, 1), an.response):set_generated()
        elseif an.unanswered then
            bt:add_proto_expert_info(E.no_reply, "No whole reply came before the next command")
        end
        if an.bare_sync then
            bt:add_proto_expert_info(E.malformed, "0xAA behind the sync byte: a command escapes it")
        end
        local label = command_label(raw[4], an)
        pinfo.cols.info = string.format("%s seq %d%s", label, raw[3], (#info > 0) and (": " .. join(info, "; ")) or "")
        bt:append_text(", " .. label)
        return
    end
    -- a read of the reply
    bt:add(F.dir, z, "reply"):set_generated()
    if an.dropped then
        bt:add(F.dropped, tvb(an.dropped[1], an.dropped[2]))
    end
    if an.nothing then
        pinfo.cols.info = "Reply read: no sync byte, dropped"
        return
    end
    if an.trailing then
        bt:add(F.trailing, tvb(an.trailing[1], an.trailing[2]))
    end
    if an.completes then
        if #an.fragments > 1 then
            local ptvb = byte_array_of(an.raw):tvb("Reassembled reply")
            bt:add(F.fragment_count, z, #an.fragments):set_generated()
            for _, f in ipairs(an.fragments) do
                bt:add(F.fragment, z, f):set_generated()
            end
            dissect_reply(bt, ptvb, an, pinfo, info)
        else
            local ptvb = tvb
            if tvb:len() ~= #an.raw or (an.dropped ~= nil) then
                ptvb = byte_array_of(an.raw):tvb("Unescaped reply")
            end
            dissect_reply(bt, ptvb, an, pinfo, info)
        end
        pinfo.cols.info = join(info, "; ")
    else
        bt:add(F.reply_part, tvb())
        if an.reassembled_in then
            bt:add(F.reassembled_in, z, an.reassembled_in):set_generated()
        end
        if an.reassembled_in then
            pinfo.cols.info = string.format("Part of a reply (whole in frame %d)", an.reassembled_in)
        elseif an.incomplete then
            pinfo.cols.info = "Part of a reply that never came whole"
            bt:add_proto_expert_info(E.no_reply, "The reply never came whole")
        else
            pinfo.cols.info = "Part of a reply, more to come"
        end
    end
end

------------------------------------------------------------------------------
-- Input frames on the interrupt endpoint

local function analyse_interrupt(pinfo, bytes)
    local an = { kind = "input", n = #bytes }
    local function complete(b1, b2, b3, first_frame)
        local hd = (st.hd_cabinet == true) or p_board.prefs.hd
        local word = pad_word_of(b1, b2, b3, hd)
        an.word, an.hd = word, hd
        an.active_all = pad_word_of(b1, b2, b3, true)
        if st.pad_last then
            an.previous = st.pad_last.frame
            an.pressed = band(word, bnot(st.pad_last.word))
            an.released = band(st.pad_last.word, bnot(word))
        end
        an.source_frame = first_frame
        st.pad_last = { frame = pinfo.number, word = word }
    end
    if #bytes >= 12 then
        an.form = "long"
        complete(bytes[2], bytes[3], bytes[4], pinfo.number)
        st.pad_slots = nil
    elseif #bytes == 4 then
        an.form = "short"
        if bytes[1] == 0x80 or not st.pad_slots then
            st.pad_slots = { count = 0 }
        end
        local s = st.pad_slots
        s.count = s.count + 1
        s[s.count] = { frame = pinfo.number, bytes = bytes }
        an.part = s.count
        if s.count == 3 then
            complete(s[1].bytes[2], s[1].bytes[3], s[1].bytes[4], s[1].frame)
            for k = 1, 2 do
                local pf = per_frame[s[k].frame]
                if pf then
                    pf.frame_in = pinfo.number
                end
            end
            st.pad_slots = nil
        end
    else
        an.form = "ignored"
    end
    return an
end

local function board_dissect_interrupt(tvb, pinfo, tree)
    local an = per_frame[pinfo.number]
    if not pinfo.visited and not an then
        an = analyse_interrupt(pinfo, tvb_bytes(tvb, 0, tvb:len()))
        per_frame[pinfo.number] = an
    end
    if not an then
        return
    end
    pinfo.cols.protocol = "kivio pad"
    local t = tree:add(p_board, tvb())
    local z = tvb(0, 0) -- where the generated fields point
    t:append_text(", input frame")
    local n = tvb:len()
    if an.form == "ignored" then
        t:add(F.pad_form, z, string.format("%d bytes: ignored by the poll", n)):set_generated()
        t:add_proto_expert_info(E.ignored_read, string.format("%d bytes: the poll takes 12 to 16, or 4", n))
        pinfo.cols.info = string.format("Input read of %d bytes, ignored", n)
        return
    end
    local show_inputs = (an.form == "long") or (an.part == 1)
    if an.form == "long" then
        t:add(F.pad_form, z, string.format("one read of %d bytes", n)):set_generated()
    else
        t:add(F.pad_form, z, "three 4-byte packets"):set_generated()
        t:add(F.pad_part, z, an.part):append_text(" of 3")
    end
    if show_inputs then
        -- one range a byte, for its field and its inputs: each range costs
        local r = { [0] = tvb(0, 1), tvb(1, 1), tvb(2, 1), tvb(3, 1) }
        t:add(F.pad_lead, r[0])
        t:add(F.pad_byte1, r[1])
        t:add(F.pad_byte2, r[2])
        t:add(F.pad_byte3, r[3])
        if n > 4 then
            t:add(F.pad_rest, tvb(4, n - 4))
        end
        local b = { r[1]:uint(), r[2]:uint(), r[3]:uint() }
        for _, m in ipairs(names.inputs) do
            t:add(pad_bit_fields[m.pad_bit], r[m.byte], not bit_set(b[m.byte], m.bit))
        end
    else
        t:add(F.pad_rest, tvb(0, n))
    end
    if an.frame_in then
        t:add(F.pad_frame_in, z, an.frame_in):set_generated()
    end
    if an.word then
        t:add(F.pad_word, z, an.word):set_generated()
        t:add(F.pad_hd, z, an.hd):set_generated()
        local active = list_text(input_list(an.word))
        t:add(F.pad_active, z, active):set_generated()
        local change = ""
        if an.previous then
            t:add(F.pad_previous, z, an.previous):set_generated()
            local p, r = input_list(an.pressed), input_list(an.released)
            t:add(F.pad_pressed, z, list_text(p)):set_generated()
            t:add(F.pad_released, z, list_text(r)):set_generated()
            if #p > 0 then
                change = change .. "; pressed " .. join(p)
            end
            if #r > 0 then
                change = change .. "; released " .. join(r)
            end
        end
        pinfo.cols.info = string.format("Pad word %s: %s%s", hex32(an.word), active, change)
    else
        pinfo.cols.info = string.format("Input frame, packet %d of 3", an.part)
    end
end

------------------------------------------------------------------------------
-- Entry from the USB dissector

local f_usb_ep = Field.new("usb.endpoint_address")
local f_usb_irp = Field.new("usb.irp_id")
local f_frame_if = Field.new("frame.interface_name")

local function first_value(f)
    local v = f()
    if v then
        return v.value
    end
    return nil
end

local device_table = DissectorTable.get("usb.device")
local board_devices = {} -- bus << 16 | address of the board's transfers
local registered = {}    -- the same, added to "usb.device"
local function register_device(key)
    board_devices[key] = true
    if not registered[key] then
        registered[key] = true
        device_table:add(key, p_board)
    end
end

-- The endpoint of a USB frame, from its addresses ("bus.device.endpoint"
-- on the device's side, "host" on the other): fields of the USB layer are
-- not filled in on a pass without a tree.
local function endpoint_of(pinfo)
    local src, dst = tostring(pinfo.src), tostring(pinfo.dst)
    local n = src:match("^%d+%.%d+%.(%d+)$")
    if n then
        return bor(0x80, tonumber(n))
    end
    n = dst:match("^%d+%.%d+%.(%d+)$")
    return n and tonumber(n) or nil
end

local function dissect_board(tvb, pinfo, tree)
    if tvb:len() == 0 then
        return 0
    end
    local ep = endpoint_of(pinfo)
    if not ep then
        return 0
    end
    -- The board's transfers are noted by the postdissector (time-outs, irpIds).
    local bus, dev = tostring(ep >= 0x80 and pinfo.src or pinfo.dst):match("^(%d+)%.(%d+)%.")
    if bus then
        board_devices[bor(lshift(tonumber(bus), 16), tonumber(dev))] = true
    end
    -- Handed over by the board's ids ("usb.product"): the model is known.
    if not pinfo.visited and not st.model then
        for _, m in ipairs(names.models) do
            if pinfo.match_uint == bor(lshift(m.vendor, 16), m.product) then
                st.model = m
            end
        end
    end
    local ok, err = pcall(function()
        if ep == 0x02 or ep == 0x81 then
            board_dissect_bulk(tvb, pinfo, tree, ep)
        elseif ep == 0x83 then
            board_dissect_interrupt(tvb, pinfo, tree)
        else
            local t = tree:add(p_board, tvb())
            t:add(F.payload, tvb())
            pinfo.cols.protocol = "kivio"
            pinfo.cols.info = string.format("Endpoint %s: %d bytes", hex8(ep), tvb:len())
        end
    end)
    if not ok then
        tree:add_proto_expert_info(E.fault, tostring(err))
        print("kivio: " .. tostring(err))
    end
    return tvb:len()
end
p_board.dissector = dissect_board

------------------------------------------------------------------------------
-- kivio's own records

local function record_head(tree, tvb, pinfo)
    tree:add_le(F.rec_kind, tvb(0, 1))
    tree:add_le(F.rec_detail, tvb(1, 1))
    tree:add_le(F.rec_reserved, tvb(2, 2))
    local tid = tvb(4, 4):le_uint()
    tree:add_le(F.rec_thread, tvb(4, 4))
    local n = per_frame[pinfo.number] and per_frame[pinfo.number].thread_no
    if n then
        tree:add(F.rec_thread_no, tvb(4, 4), n):set_generated()
    end
    return tvb(0, 1):uint(), tvb(1, 1):uint(), tid
end

local function short_record(tree, pinfo, tvb, want, what)
    tree:add_proto_expert_info(E.malformed, string.format("%d bytes: a %s record has at least %d", tvb:len(), what, want))
    pinfo.cols.info = string.format("Malformed %s record (%d bytes)", what, tvb:len())
end

local function rec_analysis(pinfo, tvb)
    local an = per_frame[pinfo.number]
    if not an and not pinfo.visited then
        an = {}
        if tvb:len() >= 8 then
            an.thread_no = thread_number(tvb(4, 4):le_uint())
        end
        per_frame[pinfo.number] = an
    end
    return an or {}
end

local function is_timeout(result)
    return result == -110 or result == -116
end

local function errno_text(result)
    if is_timeout(result) then
        return "time-out"
    elseif result == -19 then
        return "no device"
    elseif result == -32 then
        return "stall"
    elseif result == -75 then
        return "overflow"
    end
    return "error"
end

local function dissect_libusb(tvb, pinfo, tree)
    pinfo.cols.protocol = "libusb"
    local t = tree:add(p_libusb, tvb())
    if tvb:len() < 40 then
        return short_record(t, pinfo, tvb, 40, "libusb")
    end
    local an = rec_analysis(pinfo, tvb)
    local kind = record_head(t, tvb, pinfo)
    t:add_le(F.usb_call, tvb(0, 1))
    t:add_le(F.usb_handle, tvb(8, 8))
    local result = tvb(16, 4):le_int()
    local ri = t:add_le(F.usb_result, tvb(16, 4))
    local a0, a1, a2 = tvb(20, 4):le_uint(), tvb(24, 4):le_uint(), tvb(28, 4):le_uint()
    local irp = tvb(32, 8):le_uint64()
    local name = libusb_calls[kind] or string.format("libusb call %d", kind)
    local text
    local thread = an.thread_no and string.format(" [thread %d]", an.thread_no) or ""
    local L = K.libusb
    if kind == L.bus_scan then
        t:add_le(F.usb_vendor, tvb(20, 2))
        t:add_le(F.usb_product, tvb(24, 2))
        t:add_le(F.usb_seen, tvb(28, 4))
        t:add(F.usb_found, tvb(16, 4), result == 1)
        local entries = math.min(a2, math.floor((tvb:len() - 40) / 8))
        for i = 0, entries - 1 do
            local o = 40 + i * 8
            local et = t:add(F.usb_entry, tvb(o, 8))
            et:add_le(F.usb_vendor, tvb(o, 2))
            et:add_le(F.usb_product, tvb(o + 2, 2))
            et:add_le(F.usb_bus, tvb(o + 4, 2))
            et:add_le(F.usb_device, tvb(o + 6, 1))
            et:add_le(F.usb_taken, tvb(o + 7, 1), tvb(o + 7, 1):uint() == 1)
            et:set_text(string.format("Device %04x:%04x on bus %d address %d%s", tvb(o, 2):le_uint(), tvb(o + 2, 2):le_uint(),
                tvb(o + 4, 2):le_uint(), tvb(o + 6, 1):uint(), tvb(o + 7, 1):uint() == 1 and " (taken)" or ""))
        end
        if a2 > entries and tvb:len() - 40 < a2 * 8 and a2 <= 48 then
            t:add_proto_expert_info(E.malformed, string.format("%d devices seen, %d entries in the record", a2, entries))
        end
        local m = model_by_ids(a0, a1)
        text = string.format("bus scan for %04x:%04x%s: %d devices, %s", a0, a1, m and (" (" .. m.name .. ")") or "", a2,
            result == 1 and "found" or "not found")
    elseif kind == L.open then
        t:add_le(F.usb_vendor, tvb(20, 2))
        t:add_le(F.usb_product, tvb(24, 2))
        t:add(F.usb_bus, tvb(28, 4), rshift(a2, 8))
        t:add(F.usb_device, tvb(28, 4), band(a2, 0xFF))
        local m = model_by_ids(a0, a1)
        if not pinfo.visited and result == 1 and m then
            st.model = m
            st.startup_next = 1
        end
        if result == 1 then
            register_device(bor(lshift(rshift(a2, 8), 16), band(a2, 0xFF)))
        end
        if m then
            t:add(F.model, tvb(20, 8), m.name):set_generated()
        end
        text = string.format("usb_open(%04x:%04x%s, bus %d device %d) = %s", a0, a1, m and (" " .. m.name) or "",
            rshift(a2, 8), band(a2, 0xFF), result == 1 and "handle" or "null")
    elseif kind == L.set_configuration or kind == L.claim_interface or kind == L.set_altinterface then
        t:add_le(F.usb_value, tvb(20, 4))
        text = string.format("%s(%d) = %d", name, a0, result)
    elseif kind == L.bulk_write or kind == L.bulk_read or kind == L.interrupt_read then
        t:add_le(F.usb_endpoint, tvb(20, 4))
        t:add_le(F.usb_size, tvb(24, 4))
        t:add_le(F.usb_timeout, tvb(28, 4))
        t:add_le(F.usb_irp, tvb(32, 8))
        local frames = st.irp_frames[tostring(irp)]
        if frames then
            for _, f in ipairs(frames) do
                t:add(F.usb_transfer, tvb(32, 8), f):set_generated()
                -- and back, for when the transfer's frames are shown again
                libusb_call_of[f] = pinfo.number
            end
        end
        text = string.format("%s(ep 0x%02x, %d bytes, %d ms) = %d", name, a0, a1, a2, result)
        if kind == L.bulk_write and result ~= a1 then
            ri:add_proto_expert_info(E.short_write, string.format("Wrote %d of %d bytes", result, a1))
        end
    else
        t:add_le(F.usb_arg0, tvb(20, 4))
        t:add_le(F.usb_arg1, tvb(24, 4))
        t:add_le(F.usb_arg2, tvb(28, 4))
        text = string.format("%s() = %d", name, result)
    end
    if result < 0 then
        if is_timeout(result) then
            ri:add_proto_expert_info(E.timeout, string.format("%s timed out", name))
        else
            ri:add_proto_expert_info(E.usb_failure, string.format("%s failed: %d (%s)", name, result, errno_text(result)))
        end
        text = text .. " (" .. errno_text(result) .. ")"
    end
    if tvb:len() > 40 and kind ~= L.bus_scan then
        t:add(F.rec_rest, tvb(40, tvb:len() - 40))
    end
    if not libusb_calls[kind] then
        t:add_proto_expert_info(E.unknown, string.format("libusb record kind %d", kind))
    end
    pinfo.cols.info = text .. thread
    t:append_text(": " .. text)
end

local function dissect_serial(tvb, pinfo, tree)
    pinfo.cols.protocol = "serial"
    local t = tree:add(p_serial, tvb())
    if tvb:len() < 48 then
        return short_record(t, pinfo, tvb, 48, "serial")
    end
    local an = rec_analysis(pinfo, tvb)
    local kind, detail = record_head(t, tvb, pinfo)
    local S = K.serial
    t:add_le(F.ser_op, tvb(0, 1))
    if kind == S.failure then
        t:add_le(F.ser_failed, tvb(1, 1))
    end
    local result = tvb(8, 4):le_int()
    t:add_le(F.ser_result, tvb(8, 4))
    t:add_le(F.ser_size, tvb(12, 4))
    t:add_le(F.ser_baud, tvb(16, 4))
    t:add_le(F.ser_data_bits, tvb(20, 1))
    t:add_le(F.ser_parity, tvb(21, 1))
    t:add_le(F.ser_stop, tvb(22, 1))
    t:add_le(F.ser_flow, tvb(23, 1))
    for i = 1, 5 do
        t:add_le(ser_timeout_fields[i], tvb(24 + (i - 1) * 4, 4))
    end
    local nlen, dlen = tvb(44, 2):le_uint(), tvb(46, 2):le_uint()
    if 48 + nlen + dlen > tvb:len() then
        t:add_proto_expert_info(E.malformed, string.format("port name %d and data %d bytes: the record holds %d behind its head",
            nlen, dlen, tvb:len() - 48))
        pinfo.cols.info = "Malformed serial record"
        return
    end
    local port = nlen > 0 and tvb(48, nlen):string() or ""
    if nlen > 0 then
        t:add(F.ser_port, tvb(48, nlen))
    end
    local info = {}
    local op = serial_ops[kind] or string.format("operation %d", kind)
    if dlen > 0 then
        local d = tvb(48 + nlen, dlen)
        if kind == S.failure then
            t:add(F.ser_text, d)
            t:add_proto_expert_info(E.serial_failure, string.format("%s failed: %s", serial_ops[detail] or "?", d:string()))
            info[#info + 1] = string.format("%s failed: %s", serial_ops[detail] or "?", d:string())
        else
            t:add(F.ser_data, d)
            if kind == S.write and dlen == 4 then
                dissect_extio_frame(t, tvb, 48 + nlen, info)
            else
                info[#info + 1] = bytes_text(tvb_bytes(tvb, 48 + nlen, dlen))
            end
        end
    end
    local text
    if kind == S.write then
        text = string.format("write %s %d bytes = %d", port, tvb(12, 4):le_uint(), result)
        if result ~= tvb(12, 4):le_uint() then
            t:add_proto_expert_info(E.timeout, string.format("Wrote %d of %d bytes: the write timed out", result, tvb(12, 4):le_uint()))
        end
    elseif kind == S.read then
        text = string.format("read %s %d byte(s) = %d", port, tvb(12, 4):le_uint(), result)
        if result == 0 then
            t:add_proto_expert_info(E.timeout, "Nothing read: the read timed out")
        end
    elseif kind == S.set_baud then
        text = string.format("set baud rate %d", tvb(16, 4):le_uint())
    elseif kind == S.open then
        text = string.format("open %s: %s", port, result == 1 and "open" or "not open")
    elseif kind == S.failure then
        text = "failure"
    else
        text = string.format("%s %s", op, port)
    end
    if not serial_ops[kind] then
        t:add_proto_expert_info(E.unknown, string.format("serial record kind %d", kind))
    end
    if #info > 0 then
        text = text .. ": " .. join(info, "; ")
    end
    pinfo.cols.info = text .. (an.thread_no and string.format(" [thread %d]", an.thread_no) or "")
end

local function dissect_export(tvb, pinfo, tree)
    pinfo.cols.protocol = "export"
    local t = tree:add(p_export, tvb())
    if tvb:len() < 48 then
        return short_record(t, pinfo, tvb, 48, "export")
    end
    local kind, phase, tid = tvb(0, 1):uint(), tvb(1, 1):uint(), tvb(4, 4):le_uint()
    local X = K.exports
    local an = per_frame[pinfo.number]
    if not an and not pinfo.visited then
        an = { thread_no = thread_number(tid) }
        local stack = st.calls[tid] or {}
        st.calls[tid] = stack
        if phase == 0 then
            -- who else is inside a call now
            local others = {}
            for otid, ostack in pairs(st.calls) do
                if otid ~= tid and #ostack > 0 then
                    local top = ostack[#ostack]
                    others[#others + 1] = string.format("thread %d in %s (since frame %d)", st.threads[otid] or 0,
                        export_names[top.kind] or "?", top.frame)
                end
            end
            table.sort(others)
            an.concurrent = others
            stack[#stack + 1] = { kind = kind, frame = pinfo.number, time = pinfo.abs_ts }
            if kind == X.set_lights_p3io then
                st.last_p3io_word = tvb(8, 4):le_uint()
                -- The P2IO writer turns to HD at such a word without a log line.
                local m = current_model()
                if m and not m.startup and band(st.last_p3io_word, 0x0C) ~= 0 then
                    st.hd_cabinet = true
                end
            elseif kind == X.read_pad then
                st.pad_slots = nil
            elseif kind == X.init then
                st.hd_cabinet = nil
                st.lamp_family = nil
            end
        else
            for i = #stack, 1, -1 do
                if stack[i].kind == kind then
                    an.entry = stack[i].frame
                    an.entry_time = stack[i].time
                    per_frame[stack[i].frame].return_frame = pinfo.number
                    table.remove(stack, i)
                    break
                end
            end
        end
        per_frame[pinfo.number] = an
    end
    an = an or {}
    record_head(t, tvb, pinfo)
    t:add_le(F.api_export, tvb(0, 1))
    t:add_le(F.api_phase, tvb(1, 1))
    for i = 0, 3 do
        t:add_le(api_arg_fields[i], tvb(8 + i * 8, 8))
    end
    t:add_le(F.api_result, tvb(40, 8))
    local name = export_names[kind] or string.format("export %d", kind)
    local args, extra = "", ""
    local a0 = tvb(8, 4):le_uint()
    if kind == X.set_lights_p3io then
        t:add_le(F.api_word, tvb(8, 4))
        for b = 0, 7 do
            t:add(p3io_bit_fields[b], tvb(8, 1), bit_set(a0, b))
        end
        args = hex32(a0)
        extra = ": " .. list_text(p3io_lamp_list(a0))
    elseif kind == X.set_lights_extio then
        t:add_le(F.api_word, tvb(8, 4))
        for _, m in ipairs(names.extio_frame) do
            t:add(extio_bit_fields[m.word_bit], tvb(8, 4), bit_set(a0, m.word_bit))
        end
        args = hex32(a0)
        extra = ": " .. list_text(extio_lamp_list(a0))
    elseif kind == X.set_loggers or kind == X.init then
        local parts = {}
        for i = 0, (kind == X.set_loggers and 3 or 2) do
            parts[#parts + 1] = "0x" .. tvb(8 + i * 8, 8):le_uint64():tohex():gsub("^0+(%x)", "%1")
        end
        args = join(parts)
    end
    local text
    if phase == 0 then
        text = string.format("-> %s(%s)%s", name, args, extra)
    else
        local result = ""
        if kind == X.read_pad then
            local w = tvb(40, 4):le_uint()
            t:add_le(F.api_pad_word, tvb(40, 4))
            result = string.format(" = %s: %s", hex32(w), list_text(input_list(w)))
            extra = ""
        elseif kind == X.init then
            result = tvb(40, 4):le_uint() == 1 and " = true" or " = false"
        end
        text = string.format("<- %s(%s)%s%s", name, args, result, extra)
    end
    if an.entry then
        t:add(F.api_entry_in, tvb(0, 1), an.entry):set_generated()
        t:add(F.api_duration, tvb(0, 1), nstime_of(pinfo.abs_ts - an.entry_time)):set_generated()
    end
    if an.return_frame then
        t:add(F.api_return_in, tvb(0, 1), an.return_frame):set_generated()
    end
    if an.concurrent then
        for _, c in ipairs(an.concurrent) do
            t:add(F.api_concurrent, tvb(4, 4), c):set_generated()
        end
        if #an.concurrent > 0 then
            text = text .. " while " .. join(an.concurrent, ", ")
        end
    end
    if not export_names[kind] then
        t:add_proto_expert_info(E.unknown, string.format("export record kind %d", kind))
    end
    pinfo.cols.info = string.format("[thread %d] %s", an.thread_no or 0, text)
    t:append_text(": " .. text)
end

local log_experts = {
    { "Something is fishy, asking again...", "second_attempt" },
    { "Python23IO must have given up sending data we need", "give_up" },
    { "Python23IO message to send was truncated", "short_write" },
    { "2nd attempt full response is", "second_attempt" },
    { "Python23IO io driver is in disconnected state!", "disconnected" },
    { "No supported boards found!", "no_board" },
}

local function dissect_log(tvb, pinfo, tree)
    pinfo.cols.protocol = "log"
    local t = tree:add(p_log, tvb())
    if tvb:len() < 16 then
        return short_record(t, pinfo, tvb, 16, "log")
    end
    local an = rec_analysis(pinfo, tvb)
    local _, sink = record_head(t, tvb, pinfo)
    t:add_le(F.log_sink, tvb(1, 1))
    local ft = t:add_le(F.log_flags, tvb(8, 2))
    ft:add_le(F.log_null, tvb(8, 2))
    ft:add_le(F.log_text_cut, tvb(8, 2))
    ft:add_le(F.log_fmt_cut, tvb(8, 2))
    local tl, fl, xl = tvb(10, 2):le_uint(), tvb(12, 2):le_uint(), tvb(14, 2):le_uint()
    if 16 + tl + fl + xl > tvb:len() then
        t:add_proto_expert_info(E.malformed, string.format("tag %d, format %d and text %d bytes: the record holds %d behind its head",
            tl, fl, xl, tvb:len() - 16))
        pinfo.cols.info = "Malformed log record"
        return
    end
    local tag = tl > 0 and tvb(16, tl):string() or ""
    local fmt = fl > 0 and tvb(16 + tl, fl):string() or ""
    local text = xl > 0 and tvb(16 + tl + fl, xl):string() or ""
    t:add(F.log_tag, tl > 0 and tvb(16, tl) or tvb(16, 0), tag)
    t:add(F.log_format, fl > 0 and tvb(16 + tl, fl) or tvb(16, 0), fmt)
    local ti = t:add(F.log_text, xl > 0 and tvb(16 + tl + fl, xl) or tvb(16, 0), text)
    for _, e in ipairs(log_experts) do
        if fmt:sub(1, #e[1]) == e[1] then
            local which = e[2]
            if which == "give_up" and not pinfo.visited then
                an.flush_give_up = st.flush_pending
            end
            if which == "give_up" and an.flush_give_up then
                which = "give_up_expected"
            end
            ti:add_proto_expert_info(E[which], text)
        end
    end
    if not pinfo.visited then
        if fmt == "Python23IO Flushing Read buffer. Expect it to give up" then
            st.flush_pending = true
            st.command = nil
            abandon_reply()
        elseif fmt:sub(1, 28) == "2nd attempt full response is" then
            -- the second attempt is the last: a reply still short stays so
            local got, want = text:match("(%d+)/(%d+)")
            if got and tonumber(got) < tonumber(want) and st.command and not st.command.answered then
                per_frame[st.command.frame].unanswered = true
            end
        elseif fmt == "detected hd lights" then
            st.hd_cabinet = true
            st.lamp_family = nil
        elseif fmt == "detected sd lights" then
            st.hd_cabinet = false
            st.lamp_family = "sd"
        elseif fmt:sub(1, 13) == "Board type is" then
            st.flush_pending = false
            st.startup_next = 1
        elseif fmt == "detecting lights..." then
            st.flush_pending = false
        end
    end
    if an.flush_give_up and not pinfo.visited then
        st.flush_pending = false
    end
    pinfo.cols.info = string.format("%s [%s] %s%s", sinks[sink] or "?", tag, text,
        an.thread_no and string.format(" [thread %d]", an.thread_no) or "")
    t:append_text(string.format(": %s [%s] %s", sinks[sink] or "?", tag, text))
end

local function dissect_pause(tvb, pinfo, tree)
    local t = tree:add(p_pause, tvb())
    if tvb:len() < 12 then
        pinfo.cols.protocol = "pause"
        return short_record(t, pinfo, tvb, 12, "pause or lock")
    end
    local an = rec_analysis(pinfo, tvb)
    local kind, detail = record_head(t, tvb, pinfo)
    local thread = an.thread_no and string.format(" [thread %d]", an.thread_no) or ""
    if kind == K.pause_records.lock then
        -- one of the driver's locks, taken
        pinfo.cols.protocol = "lock"
        t:add_le(F.lock_which, tvb(1, 1))
        local ft = t:add_le(F.lock_flags, tvb(8, 4))
        ft:add_le(F.lock_try, tvb(8, 4))
        local by_try = band(tvb(8, 4):le_uint(), K.lock_taken_by_try) ~= 0
        pinfo.cols.info = string.format("%s taken%s%s", lock_names[detail] or ("lock " .. detail),
            by_try and " by a try" or "", thread)
        t:set_text(string.format("kivio lock taken: %s%s", lock_names[detail] or ("lock " .. detail),
            by_try and " (a try)" or ""))
        return
    end
    pinfo.cols.protocol = "pause"
    if kind ~= K.pause_records.pause then
        t:add_proto_expert_info(E.unknown, string.format("pause record kind %d", kind))
    end
    t:add_le(F.pause_site, tvb(1, 1))
    t:add_le(F.pause_ms, tvb(8, 4))
    pinfo.cols.info = string.format("Pause %d ms: %s%s", tvb(8, 4):le_uint(), pause_sites[detail] or ("site " .. detail),
        thread)
end

local function dissect_capture(tvb, pinfo, tree)
    pinfo.cols.protocol = "capture"
    local t = tree:add(p_capture, tvb())
    if tvb:len() < 8 then
        return short_record(t, pinfo, tvb, 8, "capture")
    end
    local an = rec_analysis(pinfo, tvb)
    local kind = record_head(t, tvb, pinfo)
    local R = K.records
    if kind == R.start then
        if tvb:len() < 44 then
            return short_record(t, pinfo, tvb, 44, "capture start")
        end
        if not pinfo.visited then
            reset_state(false)
        end
        t:add_le(F.cap_version, tvb(8, 4))
        t:add_le(F.cap_slots, tvb(12, 4))
        t:add_le(F.cap_slot_size, tvb(16, 4))
        t:add_le(F.cap_file_no, tvb(20, 4))
        t:add_le(F.cap_steady, tvb(24, 8))
        t:add_le(F.cap_system, tvb(32, 8))
        local pl, nl = tvb(40, 2):le_uint(), tvb(42, 2):le_uint()
        if 44 + pl + nl > tvb:len() then
            t:add_proto_expert_info(E.malformed, "platform and file name longer than the record")
            pinfo.cols.info = "Malformed capture start"
            return
        end
        local platform = pl > 0 and tvb(44, pl):string() or ""
        local file = nl > 0 and tvb(44 + pl, nl):string() or ""
        t:add(F.cap_platform, tvb(44, pl), platform)
        t:add(F.cap_file, tvb(44 + pl, nl), file)
        if 44 + pl + nl < tvb:len() then
            t:add(F.rec_rest, tvb(44 + pl + nl, tvb:len() - 44 - pl - nl))
        end
        local file_no = tvb(20, 4):le_uint()
        pinfo.cols.info = string.format("Capture start: version %d, %s, %d places of %d bytes, file %s%s",
            tvb(8, 4):le_uint(), platform, tvb(12, 4):le_uint(), tvb(16, 4):le_uint(), file,
            file_no > 1 and string.format(" (file %d of the ring)", file_no) or "")
    elseif kind == R["end"] then
        -- the drop counts, one for each interface, then the calls turned away
        local count = #K.interfaces + 1
        local turned_at = 24 + 8 * count
        if tvb:len() < turned_at then
            return short_record(t, pinfo, tvb, turned_at, "capture end")
        end
        t:add_le(F.cap_written, tvb(8, 8))
        local di = t:add_le(F.cap_dropped, tvb(16, 8))
        local per = {}
        for i = 0, count - 1 do
            t:add_le(cap_drop_fields[i], tvb(24 + i * 8, 8))
            local d = tvb(24 + i * 8, 8):le_uint64()
            if d > UInt64(0) then
                per[#per + 1] = string.format("%s on %s", tostring(d), interface_names[i])
            end
        end
        local dropped = tvb(16, 8):le_uint64()
        if dropped > UInt64(0) then
            di:add_proto_expert_info(E.dropped, string.format("%s records dropped: %s", tostring(dropped), join(per)))
        end
        local turned = ""
        if tvb:len() >= turned_at + 8 then
            local n = tvb(turned_at, 8):le_uint64()
            t:add_le(F.cap_turned_away, tvb(turned_at, 8))
            if n > UInt64(0) then
                turned = string.format(", %s calls turned away", tostring(n))
            end
        end
        if tvb:len() > turned_at + 8 then
            t:add(F.rec_rest, tvb(turned_at + 8, tvb:len() - turned_at - 8))
        end
        pinfo.cols.info = string.format("Capture end: %s records written, %s dropped%s", tostring(tvb(8, 8):le_uint64()),
            tostring(dropped), turned)
    elseif kind == R.settings then
        if tvb:len() < 18 then
            return short_record(t, pinfo, tvb, 18, "settings")
        end
        local flags = tvb(8, 2):le_uint()
        local ft = t:add_le(F.set_flags, tvb(8, 2))
        ft:add_le(F.set_from_file, tvb(8, 2))
        ft:add_le(F.set_cut, tvb(8, 2))
        local at, values = 18, {}
        for i = 1, 4 do
            local len = tvb(10 + (i - 1) * 2, 2):le_uint()
            if at + len > tvb:len() then
                t:add_proto_expert_info(E.malformed, string.format("value %d of %d bytes: the record ends %d bytes in",
                    i, len, tvb:len() - at))
                pinfo.cols.info = "Malformed settings record"
                return
            end
            values[i] = len > 0 and tvb(at, len):string() or ""
            t:add(setting_fields[i], tvb(at, len), values[i])
            at = at + len
        end
        if at < tvb:len() then
            t:add(F.rec_rest, tvb(at, tvb:len() - at))
        end
        if not pinfo.visited then
            st.hd_variant = values[4]
        end
        local writer = values[4]:sub(1, 1) == "0" and "HD" or "HD override"
        t:add(F.set_hd_writer, tvb(at - #values[4], #values[4]), writer):set_generated()
        pinfo.cols.info = string.format("Settings %s: %s, %s, EXTIO port %s, HD variant %s (HD lamps: %s table)",
            band(flags, 1) == 1 and "read from the file" or "the board's defaults", values[1], values[2], values[3],
            values[4], writer)
    else
        t:add_proto_expert_info(E.unknown, string.format("capture record kind %d", kind))
        if tvb:len() > 8 then
            t:add(F.rec_rest, tvb(8, tvb:len() - 8))
        end
        pinfo.cols.info = string.format("Capture record of kind %d", kind)
    end
end

-- Each of kivio's interfaces has a link type of its own (user link types
-- 147 to 153); the preference leaves them to the dissectors set for them in
-- other captures.
local fallback = Dissector.get("data")
local function record_dissector(fn)
    return function(tvb, pinfo, tree)
        if not p_board.prefs.records then
            return fallback:call(tvb, pinfo, tree)
        end
        local ok, err = pcall(fn, tvb, pinfo, tree)
        if not ok then
            tree:add_proto_expert_info(E.fault, tostring(err))
        end
        return tvb:len()
    end
end

p_libusb.dissector = record_dissector(dissect_libusb)
p_serial.dissector = record_dissector(dissect_serial)
p_export.dissector = record_dissector(dissect_export)
p_log.dissector = record_dissector(dissect_log)
p_pause.dissector = record_dissector(dissect_pause)
p_capture.dissector = record_dissector(dissect_capture)

------------------------------------------------------------------------------
-- Which USB frames are the board's. A postdissector notes the frames of each
-- transfer (by irpId, for the libusb records' links) and adds the time-out
-- of a transfer that carried no data, which no subdissector sees.

local f_usb_status = Field.new("usb.usbd_status")
local f_urb_status = Field.new("usb.urb_status")
local f_usb_bus = Field.new("usb.bus_id")
local f_usb_dev = Field.new("usb.device_address")

local p_post = Proto("kivio_usb", "kivio board transfer")
p_post.fields = {}
local product_table = DissectorTable.get("usb.product")
for _, m in ipairs(names.models) do
    product_table:add(bor(lshift(m.vendor, 16), m.product), p_board)
end
device_table:add_for_decode_as(p_board)
product_table:add_for_decode_as(p_board)

local function apply_device_pref()
    local s = p_board.prefs.device or ""
    local bus, addr = s:match("^%s*(%d+)%.(%d+)%s*$")
    if bus then
        register_device(bor(lshift(tonumber(bus), 16), tonumber(addr)))
    end
end
apply_device_pref()
function p_board.prefs_changed()
    apply_device_pref()
end

function p_post.dissector(tvb, pinfo, tree)
    local irp = f_usb_irp()
    local ep = f_usb_ep()
    if not ep then
        return
    end
    local bus, dev = first_value(f_usb_bus), first_value(f_usb_dev)
    if not (bus and dev and board_devices[bor(lshift(bus, 16), dev)]) then
        -- kivio's own capture: the board is the one device on interface "usb"
        if first_value(f_frame_if) == "usb" and bus and dev then
            register_device(bor(lshift(bus, 16), dev))
        else
            return
        end
    end
    -- The fields are there on a pass with a tree only, which may be the second.
    if irp then
        local key = tostring(irp.value)
        local list = st.irp_frames[key] or {}
        if list[#list] ~= pinfo.number and (#list == 0 or list[#list] < pinfo.number) then
            list[#list + 1] = pinfo.number
        end
        st.irp_frames[key] = list
    end
    if libusb_call_of[pinfo.number] then
        tree:add(p_post, tvb(0, 0)):add(F.usb_call_in, tvb(0, 0), libusb_call_of[pinfo.number]):set_generated()
    end
    local status = first_value(f_usb_status)
    local urb = first_value(f_urb_status)
    -- USBPcap: USBD_STATUS_TIMEOUT, or CANCELED as libusb-win32 takes a timed-out
    -- request back; usbmon: ETIMEDOUT, or ENOENT as libusb takes it back.
    if (status and (status == 0xC0006000 or status == 0xC0010000)) or (urb and (urb == -110 or urb == -2)) then
        -- a transfer that ran out its time
        local t = tree:add(p_post, tvb(0, 0))
        t:add_proto_expert_info(E.timeout, "The transfer timed out")
        pinfo.cols.info:append(" [time-out]")
    end
end
register_postdissector(p_post)

-- Each interface's link type is one of the user link types 147 to 162,
-- which Wireshark numbers from its USER0.
local wtap_table = DissectorTable.get("wtap_encap")
local record_protos = { libusb = p_libusb, ["extio-serial"] = p_serial, exports = p_export, log = p_log,
    pause = p_pause, capture = p_capture }
for _, interface in pairs(K.interfaces) do
    local proto = record_protos[interface.name]
    if proto then
        wtap_table:add(wtap_encaps.USER0 + interface.link - 147, proto)
    end
end

-- A device taken for the board in one capture may be another device in the
-- next: each file starts with the preference's alone.
function p_board.init()
    reset_state(true)
    for key in pairs(registered) do
        device_table:remove(key, p_board)
    end
    registered, board_devices = {}, {}
    apply_device_pref()
end
