#include "replay.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <stdexcept>
#include <thread>

#include "descriptors.h"
#include "settings_file.h"

namespace sim {

// ------------------------------------------------------------ divergences

std::string Divergence::describe() const
{
    char when[64];
    if (record == 0)
        std::snprintf(when, sizeof when, "past the end of the recording");
    else
        std::snprintf(when, sizeof when, "record %zu at %lld.%06lld s", record, static_cast<long long>(time_us / 1000000),
                      static_cast<long long>(time_us % 1000000));
    std::string text = std::string(when) + ": " + what + ": recorded [" + recorded + "], replayed [" + replayed + "]";
    for (std::size_t i = 0; i < after.size(); ++i)
        text += (i == 0 ? ", after record " : ", ") + std::to_string(after[i]);
    return text;
}

void Divergences::add(Divergence divergence)
{
    std::lock_guard lock(mutex_);
    ++count_;
    if (kept_.size() < 100)
        kept_.push_back(std::move(divergence));
}

std::optional<Divergence> Divergences::first() const
{
    std::lock_guard lock(mutex_);
    if (kept_.empty())
        return std::nullopt;
    return kept_.front();
}

std::vector<Divergence> Divergences::all() const
{
    std::lock_guard lock(mutex_);
    return kept_;
}

std::size_t Divergences::count() const
{
    std::lock_guard lock(mutex_);
    return count_;
}

namespace {

int errno_of(const UsbResult &result)
{
    switch (result.kind) {
    case UsbResult::Kind::Done:
        return 0;
    case UsbResult::Kind::TimedOut:
        return ETIMEDOUT;
    case UsbResult::Kind::Gone:
        return ENODEV;
    case UsbResult::Kind::Failed:
        return result.error != 0 ? result.error : EIO;
    }
    return EIO;
}

std::string text_of(const UsbResult &result, const RecordBytes &data)
{
    switch (result.kind) {
    case UsbResult::Kind::Done:
        return hex_of(data);
    case UsbResult::Kind::TimedOut:
        return "timed out";
    case UsbResult::Kind::Gone:
        return "board gone";
    case UsbResult::Kind::Failed:
        return "failed, errno " + std::to_string(result.error);
    }
    return "?";
}

std::optional<Model> model_of_ids(std::uint16_t vendor, std::uint16_t product) { return model_with({vendor, product}); }

// The board the replay begins with, as the capture shows it: a bus
// capture's first session shows it, or the model given names it where that
// session shows nothing; else the ids the capture shows anywhere.
SessionBoard first_board(const Recording &recording, std::optional<Model> model)
{
    if (!recording.session_boards.empty() && (recording.session_boards.front().vendor || model))
        return recording.session_boards.front();
    return {recording.vendor, recording.product, recording.descriptors};
}

// A board's configuration as its descriptors show it, or as the model has it.
BoardConfig config_shown(const SessionBoard &shown, Model model)
{
    BoardConfig config;
    config.model = model;
    if (shown.vendor && shown.product) {
        config.model = model_of_ids(*shown.vendor, *shown.product).value_or(model);
        config.ids = UsbIds{*shown.vendor, *shown.product};
    }
    if (shown.descriptors && shown.descriptors->size() >= 18 + 9) {
        config.interfaces = (*shown.descriptors)[18 + 4];
        config.configuration_value = (*shown.descriptors)[18 + 5];
    }
    return config;
}

// The board's configuration as the capture shows it, or as the model has it.
BoardConfig config_of(const Recording &recording, std::optional<Model> model)
{
    const SessionBoard shown = first_board(recording, model);
    if (!model && !(shown.vendor && shown.product))
        throw std::invalid_argument("the capture shows no ids of the board: name its model");
    BoardConfig config = config_shown(shown, model.value_or(Model::Dragon));
    if (!(shown.descriptors && shown.descriptors->size() >= 18 + 9) && recording.source == Recording::Source::Kivio) {
        // No descriptors in the library's own capture: the configuration it
        // set first and the interfaces it claimed.
        const auto &ops = recording.usb;
        const auto first = std::find_if(ops.begin(), ops.end(),
                                        [](const UsbOp &op) { return op.kind == UsbOp::Kind::SetConfiguration; });
        if (first != ops.end())
            config.configuration_value = static_cast<std::uint8_t>(first->value);
        unsigned interfaces = 0;
        for (const UsbOp &op : ops) {
            if (op.kind == UsbOp::Kind::ClaimInterface && op.session == ops.front().session)
                interfaces = std::max(interfaces, op.value + 1);
        }
        if (interfaces > 0)
            config.interfaces = static_cast<std::uint8_t>(interfaces);
    }
    return config;
}

bool in_stream(UsbOp::Kind kind, int stream)
{
    switch (kind) {
    case UsbOp::Kind::SetConfiguration:
    case UsbOp::Kind::ClaimInterface:
    case UsbOp::Kind::SetInterface:
    case UsbOp::Kind::Reset:
        return stream == 0;
    case UsbOp::Kind::BulkOut:
    case UsbOp::Kind::BulkIn:
        return stream == 1;
    case UsbOp::Kind::InterruptIn:
        return stream == 2;
    case UsbOp::Kind::Scan:
        return stream == 3;
    case UsbOp::Kind::Open:
        return false; // marks a session; libusb's open reaches no board call to match it with
    case UsbOp::Kind::Init:
    case UsbOp::Kind::FindBusses:
    case UsbOp::Kind::Walk:
    case UsbOp::Kind::Close:
        return false; // libusb's own: no board call to match them with
    }
    return false;
}

std::string endpoint_text(const char *what, std::uint8_t endpoint)
{
    char text[64];
    std::snprintf(text, sizeof text, "%s on 0x%02X", what, endpoint);
    return text;
}
} // namespace

// ------------------------------------------------------------ the board

ReplayBoard::ReplayBoard(std::shared_ptr<const Recording> recording, std::shared_ptr<Divergences> divergences,
                         std::optional<Model> model)
    : Board(config_of(*recording, model)), recording_(std::move(recording)), divergences_(std::move(divergences)),
      strict_control_(recording_->source == Recording::Source::Kivio)
{
    // The board's own record (packets, lamps, the pass-through) is kept as
    // for any simulated board; its own answers are never queued.
    set_bulk_mode(BulkMode::Silent);
    const SessionBoard first = first_board(*recording_, model);
    descriptors_ = first.descriptors ? *first.descriptors : node_contents(config(), ids());
    if (!recording_->usb.empty())
        session_ = recording_->usb.front().session;
}

Bytes ReplayBoard::descriptors() const
{
    std::lock_guard lock(replay_mutex_);
    return descriptors_;
}

// The board comes back for a later session as the one the capture shows in
// it: another model plugged in the first one's place is found as that
// model. A session whose device shows no descriptor keeps the board it was.
void ReplayBoard::come_back_as_locked(unsigned session)
{
    const auto &boards = recording_->session_boards;
    if (session >= boards.size() || !boards[session].vendor || !boards[session].product)
        return;
    const SessionBoard &shown = boards[session];
    become(config_shown(shown, config().model));
    descriptors_ = shown.descriptors ? *shown.descriptors : node_contents(config(), ids());
}

std::size_t ReplayBoard::replayed() const
{
    std::lock_guard lock(replay_mutex_);
    return replayed_;
}

// The next record of a stream in the current session, not yet taken.
const UsbOp *ReplayBoard::next_locked(Stream stream) const
{
    const auto &ops = recording_->usb;
    for (std::size_t i = cursor_[stream]; i < ops.size(); ++i) {
        if (!in_stream(ops[i].kind, stream))
            continue;
        if (stream == Scan)
            return &ops[i];
        if (ops[i].session < session_)
            continue;
        return ops[i].session == session_ ? &ops[i] : nullptr;
    }
    return nullptr;
}

// The recorded op the library's op stands for, taken; nullptr when the
// session holds no more on this stream, or (mismatched) when the next one is
// of another kind.
const UsbOp *ReplayBoard::take_locked(Stream stream, UsbOp::Kind kind, const char *what, bool &mismatched)
{
    mismatched = false;
    const UsbOp *op = next_locked(stream);
    if (op == nullptr)
        return nullptr;
    if (op->kind != kind) {
        diverged_locked(stream, *op, what, std::string(name_of(op->kind)) + " " + hex_of(op->data), name_of(kind));
        mismatched = true;
        return nullptr;
    }
    cursor_[stream] = static_cast<std::size_t>(op - recording_->usb.data()) + 1;
    ++replayed_;
    last_[stream] = op->record;
    if (kind == UsbOp::Kind::BulkIn || kind == UsbOp::Kind::InterruptIn)
        answered_.push_back(op->record);
    return op;
}

void ReplayBoard::diverged_locked(Stream stream, const UsbOp &op, const std::string &what, std::string recorded,
                                  std::string replayed)
{
    Divergence divergence{op.record, op.time_us, what, std::move(recorded), std::move(replayed), {}};
    if (last_[stream] != 0)
        divergence.after.push_back(last_[stream]);
    divergences_->add(std::move(divergence));
}

std::vector<std::size_t> ReplayBoard::answered_from(std::size_t first) const
{
    std::lock_guard lock(replay_mutex_);
    if (first >= answered_.size())
        return {};
    return {answered_.begin() + static_cast<std::ptrdiff_t>(first), answered_.end()};
}

std::size_t ReplayBoard::answers() const
{
    std::lock_guard lock(replay_mutex_);
    return answered_.size();
}

bool ReplayBoard::later_session_locked() const
{
    const auto &ops = recording_->usb;
    return std::any_of(ops.begin(), ops.end(), [&](const UsbOp &op) { return op.session > session_; });
}

// The session after the current one; only when there is a later one.
unsigned ReplayBoard::next_session_locked() const
{
    const auto &ops = recording_->usb;
    return std::find_if(ops.begin(), ops.end(), [&](const UsbOp &op) { return op.session > session_; })->session;
}

// A bus capture shows no failed transfer for a board pulled between two of
// the host's calls: its session just ends, and the board is back in a later
// one. Asked for more, the board is gone.
void ReplayBoard::pulled_between_calls_locked(bool mismatched)
{
    if (!gone_ && !mismatched && !strict_control_ && later_session_locked())
        gone_ = true;
}

void ReplayBoard::past_end_locked(const char *what, const std::string &replayed)
{
    const auto &ops = recording_->usb;
    const std::int64_t last = ops.empty() ? 0 : ops.back().time_us;
    divergences_->add({0, last, what, "nothing", replayed, {}});
}

// Records of the current session (or of every one left) that the library
// never reached.
void ReplayBoard::leftovers_locked(bool every_session)
{
    for (Stream stream : {Control, Bulk, Interrupt}) {
        if (stream == Control && !strict_control_)
            continue;
        const auto &ops = recording_->usb;
        for (std::size_t i = cursor_[stream]; i < ops.size(); ++i) {
            const UsbOp &op = ops[i];
            if (!in_stream(op.kind, stream) || op.session < session_ || (!every_session && op.session > session_))
                continue;
            divergences_->add({op.record, op.time_us, std::string(name_of(op.kind)) + ", never made by the library",
                               text_of(op.result, op.data), "nothing", {}});
            break;
        }
    }
}

int ReplayBoard::control(UsbOp::Kind kind, unsigned value, const char *what)
{
    std::lock_guard lock(replay_mutex_);
    // The library configures the board first thing after opening it: a
    // new session of the recording begins when the last one is over.
    if (kind == UsbOp::Kind::SetConfiguration && later_session_locked() &&
        (gone_ || (strict_control_ && next_locked(Control) == nullptr))) {
        leftovers_locked(false);
        session_ = next_session_locked();
        gone_ = false;
    }
    if (!strict_control_) {
        // A bus capture shows some of these calls and not others (a claim
        // crosses no wire): they are answered, not matched.
        return gone_ ? ENODEV : 0;
    }
    bool mismatched = false;
    const UsbOp *op = take_locked(Control, kind, what, mismatched);
    if (op == nullptr) {
        if (gone_)
            return ENODEV;
        if (!mismatched)
            past_end_locked(what, std::to_string(value));
        return 0;
    }
    if (op->value != value)
        diverged_locked(Control, *op, what, std::to_string(op->value), std::to_string(value));
    if (op->result.kind == UsbResult::Kind::Gone)
        gone_ = true;
    return errno_of(op->result);
}

int ReplayBoard::on_set_configuration(unsigned value)
{
    Board::on_set_configuration(value);
    return control(UsbOp::Kind::SetConfiguration, value, "set configuration");
}

int ReplayBoard::on_claim_interface(unsigned interface)
{
    Board::on_claim_interface(interface);
    return control(UsbOp::Kind::ClaimInterface, interface, "claim interface");
}

int ReplayBoard::on_set_interface(unsigned interface, unsigned alternate)
{
    Board::on_set_interface(interface, alternate);
    return control(UsbOp::Kind::SetInterface, alternate, "set alternate setting");
}

int ReplayBoard::on_reset()
{
    Board::on_reset();
    return control(UsbOp::Kind::Reset, 0, "reset");
}

long ReplayBoard::on_out_transfer(std::uint8_t endpoint, const Bytes &wire)
{
    // Recorded as for any board: what the board took, and its lamps.
    Board::on_bulk_out(wire);
    std::lock_guard lock(replay_mutex_);
    const std::string what = endpoint_text("bulk OUT", endpoint);
    bool mismatched = false;
    const UsbOp *op = take_locked(Bulk, UsbOp::Kind::BulkOut, what.c_str(), mismatched);
    if (op == nullptr) {
        pulled_between_calls_locked(mismatched);
        if (gone_)
            return -ENODEV;
        if (!mismatched)
            past_end_locked(what.c_str(), hex_of(wire));
        return static_cast<long>(wire.size());
    }
    if (op->data != wire)
        diverged_locked(Bulk, *op, what, hex_of(op->data), hex_of(wire));
    if (op->result.kind == UsbResult::Kind::Gone)
        gone_ = true;
    if (op->result.kind != UsbResult::Kind::Done)
        return -errno_of(op->result);
    return std::min<long>(op->result.count, static_cast<long>(wire.size()));
}

int ReplayBoard::on_in_started(std::uint8_t endpoint)
{
    Board::on_in_started(endpoint);
    std::lock_guard lock(replay_mutex_);
    const bool interrupt = endpoint == 0x83;
    const std::string what = endpoint_text(interrupt ? "interrupt IN" : "bulk IN", endpoint);
    std::optional<Bytes> &decided = interrupt ? decided_interrupt_ : decided_bulk_;
    bool mismatched = false;
    const UsbOp *op = take_locked(interrupt ? Interrupt : Bulk,
                                  interrupt ? UsbOp::Kind::InterruptIn : UsbOp::Kind::BulkIn, what.c_str(), mismatched);
    if (op == nullptr) {
        pulled_between_calls_locked(mismatched);
        if (gone_)
            return ENODEV;
        if (!mismatched)
            past_end_locked(what.c_str(), "a read");
        decided = Bytes{}; // an empty read: the library goes on at once
        return 0;
    }
    if (op->result.kind == UsbResult::Kind::Gone)
        gone_ = true;
    if (op->result.kind != UsbResult::Kind::Done)
        return errno_of(op->result);
    decided = op->data;
    return 0;
}

std::optional<Bytes> ReplayBoard::take_in(std::uint8_t endpoint, std::size_t capacity)
{
    std::lock_guard lock(replay_mutex_);
    std::optional<Bytes> &decided = endpoint == 0x83 ? decided_interrupt_ : decided_bulk_;
    Bytes data = decided.value_or(Bytes{});
    decided.reset();
    if (data.size() > capacity)
        data.resize(capacity);
    return data;
}

std::optional<bool> ReplayBoard::on_bus_scan()
{
    std::lock_guard lock(replay_mutex_);
    if (recording_->has_scans) {
        const UsbOp *op = next_locked(Scan);
        if (op == nullptr)
            return std::nullopt;
        cursor_[Scan] = static_cast<std::size_t>(op - recording_->usb.data()) + 1;
        return op->found;
    }
    // A bus capture shows no scans: once the board is gone it comes back at
    // the first scan if the capture shows it again, and stays away if not.
    if (!gone_)
        return std::nullopt;
    if (!later_session_locked())
        return false;
    come_back_as_locked(next_session_locked());
    return true;
}

void ReplayBoard::finish()
{
    std::lock_guard lock(replay_mutex_);
    leftovers_locked(true);
}

// ------------------------------------------------------------- the line

ReplayLine::ReplayLine(std::shared_ptr<const Recording> recording, std::shared_ptr<Divergences> divergences)
    : recording_(std::move(recording)), divergences_(std::move(divergences))
{
    for (const SerialOp &op : recording_->serial) {
        if (op.kind == SerialOp::Kind::Write) {
            const std::size_t written = static_cast<std::size_t>(std::clamp<int>(op.result, 0, static_cast<int>(op.data.size())));
            exchanges_.push_back({&op, RecordBytes(op.data.begin(), op.data.begin() + static_cast<std::ptrdiff_t>(written)), {}});
        } else if (op.kind == SerialOp::Kind::Read && !exchanges_.empty() && op.result > 0) {
            auto &answer = exchanges_.back().answer;
            answer.insert(answer.end(), op.data.begin(), op.data.end());
        }
    }
    // A write that put nothing on the line is nothing the line can see.
    std::erase_if(exchanges_, [](const Exchange &exchange) { return exchange.bytes.empty(); });
}

std::vector<std::uint8_t> ReplayLine::take(const std::uint8_t *bytes, std::size_t count)
{
    std::lock_guard lock(mutex_);
    std::vector<std::uint8_t> answers;
    for (std::size_t i = 0; i < count; ++i) {
        if (next_ >= exchanges_.size()) {
            if (!past_end_reported_) {
                const std::int64_t last = exchanges_.empty() ? 0 : exchanges_.back().write->time_us;
                divergences_->add(
                    {0, last, "serial write", "nothing", hex_of(RecordBytes(bytes + i, bytes + count)), {}});
                past_end_reported_ = true;
            }
            break;
        }
        received_.push_back(bytes[i]);
        const Exchange &exchange = exchanges_[next_];
        if (received_.size() < exchange.bytes.size())
            continue;
        if (received_ != exchange.bytes)
            divergences_->add({exchange.write->record, exchange.write->time_us, "serial write",
                               hex_of(exchange.bytes), hex_of(received_), {}});
        answers.insert(answers.end(), exchange.answer.begin(), exchange.answer.end());
        received_.clear();
        ++next_;
    }
    return answers;
}

void ReplayLine::finish()
{
    std::lock_guard lock(mutex_);
    if (next_ < exchanges_.size()) {
        const Exchange &exchange = exchanges_[next_];
        divergences_->add({exchange.write->record, exchange.write->time_us, "serial write, never made by the library",
                           hex_of(exchange.bytes), hex_of(received_), {}});
    }
}

// ------------------------------------------------------------- the host

namespace {
// One replay drives the library at a time, as one host does.
Replay *active_replay = nullptr;

// The host's sinks hand their lines to the replay running.
void forward(void *, const char *sink, const char *tag, const char *format, const char *text)
{
    if (active_replay != nullptr)
        active_replay->logged(sink, tag, format, text);
}

std::string word_text(std::uint32_t word)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", word);
    return text;
}
} // namespace

Replay::Replay(Recording recording, std::optional<Model> model)
    : recording_(std::make_shared<const Recording>(std::move(recording))),
      divergences_(std::make_shared<Divergences>()), model_(model),
      line_(std::make_unique<ReplayLine>(recording_, divergences_))
{
}

Replay Replay::from_file(const std::string &path, std::optional<Model> model)
{
    return Replay(read_recording(read_capture(path)), model);
}

std::unique_ptr<ReplayBoard> Replay::make_board()
{
    if (board_ != nullptr)
        throw std::logic_error("a replay has one board");
    auto board = std::make_unique<ReplayBoard>(recording_, divergences_, model_);
    board_ = board.get();
    return board;
}

Replay::ExtioRoad Replay::extio_road() const
{
    if (std::any_of(recording_->serial.begin(), recording_->serial.end(),
                    [](const SerialOp &op) { return op.kind == SerialOp::Kind::Open; }))
        return ExtioRoad::Serial;
    // The pass-through opens with command 0x38: AA len seq 38 ...
    for (const UsbOp &op : recording_->usb) {
        if (op.kind == UsbOp::Kind::BulkOut && op.data.size() >= 4 && op.data[3] == 0x38)
            return ExtioRoad::PassThrough;
    }
    return ExtioRoad::None;
}

std::string Replay::settings_text(const std::string &serial_port, const std::string &hd_variant) const
{
    std::string port;
    switch (extio_road()) {
    case ExtioRoad::Serial:
        port = serial_port;
        break;
    case ExtioRoad::PassThrough:
        port = "VCOM1";
        break;
    case ExtioRoad::None:
        port = "VNONE";
        break;
    }
    return sim::settings_text(port, hd_variant);
}

void Replay::logged(const char *sink, const char *tag, const char *format, const char *text)
{
    ReplayObserver *observer = nullptr;
    {
        std::lock_guard lock(log_mutex_);
        observer = observer_;
        const auto &lines = recording_->log;
        if (machine_line(format)) {
            // A replay that is itself captured, or a machine without the
            // host's input library: not the cabinet's line.
        } else if (recording_->source != Recording::Source::Kivio) {
            // A capture of the bus holds no log lines to compare with.
        } else if (next_line_ < lines.size()) {
            const RecordedLine &line = lines[next_line_++];
            if (line.sink != sink || line.tag != tag || line.text != text)
                divergences_->add({line.record, line.time_us, "log line", line.sink + " " + line.tag + ": " + line.text,
                                   std::string(sink) + " " + tag + ": " + text, {}});
        } else if (next_line_++ == lines.size()) {
            divergences_->add({0, lines.empty() ? 0 : lines.back().time_us, "log line", "nothing",
                               std::string(sink) + " " + tag + ": " + text, {}});
        }
    }
    if (observer != nullptr)
        observer->logged(sink, tag, text);
}

void Replay::run_calls(const Exports &exports, ReplayObserver *observer, bool paced, const std::atomic<bool> *stop)
{
    {
        std::lock_guard lock(log_mutex_);
        observer_ = observer;
    }
    active_replay = this;
    host::receive_lines(forward, nullptr);
    calls_run_ = true;
    const auto start = std::chrono::steady_clock::now();
    const std::int64_t first = recording_->calls.empty() ? 0 : recording_->calls.front().time_us;
    bool sinks_set = false;
    for (const HostCall &call : recording_->calls) {
        if (stop != nullptr && stop->load())
            break;
        if (paced)
            std::this_thread::sleep_until(start + std::chrono::microseconds(call.time_us - first));
        std::uint32_t result = 0;
        std::optional<std::uint32_t> compared;
        const std::size_t answers_before = board_ != nullptr ? board_->answers() : 0;
        switch (call.kind) {
        case HostCall::Kind::SetLoggers:
            host::set_sinks(exports);
            sinks_set = true;
            break;
        case HostCall::Kind::Init:
            if (!sinks_set) {
                host::set_sinks(exports);
                sinks_set = true;
            }
            result = exports.init(nullptr, nullptr, nullptr) ? 1 : 0;
            compared = result;
            break;
        case HostCall::Kind::ReadPad:
            result = exports.read_pad();
            compared = result;
            break;
        case HostCall::Kind::SetLightsP3io:
            exports.set_lights_p3io(call.argument);
            break;
        case HostCall::Kind::SetLightsExtio:
            exports.set_lights_extio(call.argument);
            break;
        case HostCall::Kind::Fini:
            exports.fini();
            break;
        }
        if (compared && call.return_record != 0 && *compared != call.result) {
            Divergence divergence{call.return_record, call.time_us, name_of(call.kind), word_text(call.result),
                                  word_text(result), {}};
            if (board_ != nullptr)
                divergence.after = board_->answered_from(answers_before);
            divergences_->add(std::move(divergence));
        }
        if (observer != nullptr)
            observer->called(call, result);
    }
    host::receive_lines(nullptr, nullptr);
    active_replay = nullptr;
}

void Replay::finish()
{
    if (board_ != nullptr)
        board_->finish();
    line_->finish();
    std::lock_guard lock(log_mutex_);
    // Log lines count only where the host's calls were replayed.
    if (calls_run_ && next_line_ < recording_->log.size()) {
        const RecordedLine &line = recording_->log[next_line_];
        divergences_->add({line.record, line.time_us, "log line, never logged by the library",
                           line.sink + " " + line.tag + ": " + line.text, "nothing", {}});
    }
}

} // namespace sim
