#include "replay.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <stdexcept>
#include <thread>
#include <unordered_map>
#include <variant>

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
        std::snprintf(when, sizeof when, "record %zu at %lld.%06lld s", record,
                      static_cast<long long>(time_us / 1000000), static_cast<long long>(time_us % 1000000));
    std::string text = std::string(when) + ": " + what + ": recorded [" + recorded + "], replayed [" + replayed + "]";
    for (std::size_t i = 0; i < after.size(); ++i)
        text += (i == 0 ? ", after record " : ", ") + std::to_string(after[i]);
    return text;
}

void Divergences::add(Divergence divergence)
{
    // The board, the serial line and the log path all report here, each under its own mutex, so
    // the list needs one of its own. The count goes on rising after 100 entries while the kept
    // list stops, so count() can exceed all().size().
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
    // First in the order of reporting, which need not be the lowest record number. It is returned
    // as a copy, so it stays valid after the lock is released.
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

// Gives a positive errno, or 0 for success. The IN and control paths return it as it is; the OUT
// path negates it, since its positive values are byte counts.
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
        // A failure recorded without an error number must not turn into 0, which callers would
        // read as success.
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

// ------------------------------------------------------------- the feed

namespace {
// How far one part of the replay reads ahead of the others (the records
// read for them wait in memory), and the records read before it starts.
constexpr std::size_t ahead_bound = Replay::ahead;
// A stream this far behind the last record the board's other streams took
// is one the library no longer makes.
constexpr std::size_t lag_bound = 16384;
// The IN answers kept for a host call's divergence.
constexpr std::size_t answers_kept = 1024;

// Records of one kind, numbered from the first of the capture; the front
// ones go once every reader has passed them.
template <class T>
struct Window {
    std::deque<T> items;
    std::size_t first = 0;
    std::size_t end() const { return first + items.size(); }
    std::size_t size() const { return items.size(); }
    T &at(std::size_t index) { return items[index - first]; }
    void release(std::size_t to)
    {
        while (first < to && !items.empty()) {
            items.pop_front();
            ++first;
        }
    }
};

struct Exchange {
    std::size_t record = 0; // the write's
    std::int64_t time_us = 0;
    RecordBytes bytes;  // what the library wrote
    RecordBytes answer; // what its reads got
};
} // namespace

// The capture's records, read one at a time as a part of the replay needs
// the next, filed by kind. It calls none of its readers: each takes its own
// lock first, then this one.
class ReplayFeed {
public:
    ReplayFeed(std::unique_ptr<RecordStream> records, bool calls_apart)
        : records_(std::move(records)), calls_apart_(calls_apart), source(records_->summary().source)
    {
    }

    std::mutex mutex; // guards everything here

    // Reads the next record into its list; false at the end, or when read
    // ahead (ahead) while some list already holds ahead_bound records.
    bool read_locked(bool ahead);
    const RecordSummary &summary_locked() const { return records_->summary(); }

    Window<UsbOp> usb;
    Window<Exchange> exchanges; // whole: each write with the reads up to the next
    Window<HostCall> calls;     // at their entries; result and return filled in as they come
    Window<RecordedLine> log;
    bool ended = false;
    std::size_t read = 0; // records read

    // Of every record read, what the end of the capture is reported with.
    bool any_usb = false, any_exchange = false, any_line = false;
    std::int64_t last_usb_us = 0, last_write_us = 0, last_line_us = 0;
    unsigned last_session = 0; // sessions count up in the order of the file

    // What the replay decides before it starts, from the records read then.
    struct Beginning {
        std::optional<unsigned> session;       // the first USB record's
        std::optional<unsigned> configuration; // the first one set
        unsigned interfaces = 0;               // the highest claimed in the first session, plus one
        bool serial_open = false;
        bool pass_through = false; // a P2IO pass-through command 0x38
        std::optional<RecordedSettings> settings;
        std::size_t calls = 0;
        std::vector<std::uint32_t> threads;
    } beginning;
    bool starting = true;
    // Where reading failed once the replay had started.
    std::optional<Divergence> unreadable;

    // The exchange whose reads may still come, taken as whole.
    void close_exchange_locked();

    const std::unique_ptr<RecordStream> records_;
    const bool calls_apart_;
    const RecordSummary::Source source;

private:
    void file(UsbOp &&op);
    void file(SerialOp &&op);
    void file(HostCall &&call);
    void file(HostReturn &&done);
    void file(RecordedLine &&line);
    void file(RecordedPause &&) {} // the one-thread replay keeps no pauses and no locks
    void file(RecordedLock &&) {}
    void file(RecordedSettings &&read);

    std::optional<Exchange> open_exchange_;
    std::unordered_map<std::size_t, std::size_t> open_calls_; // an entry's record -> its index
};

bool ReplayFeed::read_locked(bool ahead)
{
    if (ended)
        return false;
    if (ahead && (usb.size() >= ahead_bound || exchanges.size() >= ahead_bound || calls.size() >= ahead_bound ||
                  log.size() >= ahead_bound))
        return false;
    std::optional<RecordItem> item;
    try {
        item = records_->next();
    } catch (const CaptureError &error) {
        // Before the start the capture is refused whole, as a reader refuses it.
        if (starting)
            throw;
        // Later it ends the records there (a signal's stop among them);
        // the replay's end says so.
        unreadable = Divergence{
            records_->summary().records, last_usb_us, "a record the replay cannot read", error.what(), "nothing", {}};
    }
    if (!item) {
        ended = true;
        close_exchange_locked();
        return false;
    }
    ++read;
    std::visit([this](auto &&held) { file(std::move(held)); }, std::move(*item));
    return true;
}

void ReplayFeed::file(UsbOp &&op)
{
    if (starting) {
        Beginning &b = beginning;
        if (!b.session)
            b.session = op.session;
        if (op.kind == UsbOp::Kind::SetConfiguration && !b.configuration)
            b.configuration = op.value;
        if (op.kind == UsbOp::Kind::ClaimInterface && op.session == *b.session)
            b.interfaces = std::max(b.interfaces, op.value + 1);
        // The pass-through opens with command 0x38: AA len seq 38 ...
        if (op.kind == UsbOp::Kind::BulkOut && op.data.size() >= 4 && op.data[3] == 0x38)
            b.pass_through = true;
    }
    any_usb = true;
    last_usb_us = op.time_us;
    last_session = op.session;
    usb.items.push_back(std::move(op));
}

void ReplayFeed::close_exchange_locked()
{
    if (!open_exchange_)
        return;
    // A write that put nothing on the line is nothing the line can see.
    if (!open_exchange_->bytes.empty()) {
        any_exchange = true;
        last_write_us = open_exchange_->time_us;
        exchanges.items.push_back(std::move(*open_exchange_));
    }
    open_exchange_.reset();
}

void ReplayFeed::file(SerialOp &&op)
{
    if (op.kind == SerialOp::Kind::Open && starting)
        beginning.serial_open = true;
    if (op.kind == SerialOp::Kind::Write) {
        close_exchange_locked();
        const std::size_t written =
            static_cast<std::size_t>(std::clamp<int>(op.result, 0, static_cast<int>(op.data.size())));
        op.data.resize(written);
        open_exchange_ = Exchange{op.record, op.time_us, std::move(op.data), {}};
    } else if (op.kind == SerialOp::Kind::Read && open_exchange_ && op.result > 0) {
        open_exchange_->answer.insert(open_exchange_->answer.end(), op.data.begin(), op.data.end());
    }
}

void ReplayFeed::file(HostCall &&call)
{
    if (calls_apart_)
        return;
    if (starting) {
        ++beginning.calls;
        if (std::find(beginning.threads.begin(), beginning.threads.end(), call.thread) == beginning.threads.end())
            beginning.threads.push_back(call.thread);
    }
    open_calls_[call.record] = calls.end();
    calls.items.push_back(call);
}

void ReplayFeed::file(HostReturn &&done)
{
    const auto it = open_calls_.find(done.entry);
    if (it == open_calls_.end())
        return;
    const std::size_t index = it->second;
    open_calls_.erase(it);
    if (index < calls.first)
        return; // made and passed: its return is no longer asked for
    HostCall &call = calls.at(index);
    call.result = done.result;
    call.return_record = done.record;
    call.returned_us = done.time_us;
}

void ReplayFeed::file(RecordedLine &&line)
{
    if (machine_line(line.format))
        return;
    any_line = true;
    last_line_us = line.time_us;
    log.items.push_back(std::move(line));
}

void ReplayFeed::file(RecordedSettings &&read)
{
    if (starting && !beginning.settings)
        beginning.settings = std::move(read);
}

namespace {
// The board the replay begins with, as the capture shows it: a bus
// capture's first session shows it, or the model given names it where that
// session shows nothing; else the ids the capture shows anywhere.
SessionBoard first_board(const RecordSummary &summary, std::optional<Model> model)
{
    if (!summary.session_boards.empty() && (summary.session_boards.front().vendor || model))
        return summary.session_boards.front();
    return {summary.vendor, summary.product, summary.descriptors};
}

// A board's configuration as its descriptors show it, or as the model has it.
BoardConfig config_shown(const SessionBoard &shown, Model model)
{
    BoardConfig config;
    config.model = model;
    if (shown.vendor && shown.product) {
        config.model = model_with({*shown.vendor, *shown.product}).value_or(model);
        config.ids = UsbIds{*shown.vendor, *shown.product};
    }
    if (shown.descriptors && shown.descriptors->size() >= 18 + 9) {
        config.interfaces = (*shown.descriptors)[18 + 4];
        config.configuration_value = (*shown.descriptors)[18 + 5];
    }
    return config;
}

// The board's configuration as the capture shows it, or as the model has it.
BoardConfig config_of(ReplayFeed &feed, std::optional<Model> model)
{
    std::lock_guard lock(feed.mutex);
    const RecordSummary &summary = feed.summary_locked();
    const SessionBoard shown = first_board(summary, model);
    if (!model && !(shown.vendor && shown.product))
        throw std::invalid_argument("the capture shows no ids of the board: name its model");
    BoardConfig config = config_shown(shown, model.value_or(Model::Dragon));
    if (!(shown.descriptors && shown.descriptors->size() >= 18 + 9) && summary.source == RecordSummary::Source::Kivio) {
        // No descriptors in the library's own capture: the configuration it
        // set first and the interfaces it claimed.
        const ReplayFeed::Beginning &b = feed.beginning;
        if (b.configuration)
            config.configuration_value = static_cast<std::uint8_t>(*b.configuration);
        if (b.interfaces > 0)
            config.interfaces = static_cast<std::uint8_t>(b.interfaces);
    }
    return config;
}
} // namespace

// ------------------------------------------------------------ the board

class ReplayBoard::Locked {
public:
    explicit Locked(ReplayBoard &board) : board_(board), own_(board.replay_mutex_), feed_(board.feed_->mutex) {}
    ~Locked() { board_.trim_locked(); }
    Locked(const Locked &) = delete;
    Locked &operator=(const Locked &) = delete;

private:
    ReplayBoard &board_;
    std::lock_guard<std::mutex> own_;
    std::lock_guard<std::mutex> feed_;
};

ReplayBoard::ReplayBoard(std::shared_ptr<ReplayFeed> feed, std::shared_ptr<Divergences> divergences,
                         std::optional<Model> model)
    : Board(config_of(*feed, model)), feed_(std::move(feed)), divergences_(std::move(divergences)),
      strict_control_(feed_->source == RecordSummary::Source::Kivio)
{
    // The board's lamps and pass-through are kept as for any simulated
    // board; its own answers are never queued.
    set_bulk_mode(BulkMode::Silent);
    std::lock_guard lock(feed_->mutex);
    const SessionBoard first = first_board(feed_->summary_locked(), model);
    descriptors_ = first.descriptors ? *first.descriptors : node_contents(config(), ids());
    session_ = feed_->beginning.session.value_or(0);
    for (std::size_t &cursor : cursor_)
        cursor = feed_->usb.first;
    taken_end_ = feed_->usb.first;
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
    const auto &boards = feed_->summary_locked().session_boards;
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

// Streams the library does not reach hold no records: the configuration
// calls of a bus capture are answered, not matched, and a capture without
// scans answers none.
bool ReplayBoard::in_use_locked(Stream stream) const
{
    if (stream == Control)
        return strict_control_;
    if (stream == Scan)
        return feed_->summary_locked().has_scans;
    return true;
}

const UsbOp *ReplayBoard::op_at_locked(std::size_t index)
{
    while (index >= feed_->usb.end()) {
        if (!feed_->read_locked(true))
            return nullptr;
    }
    return &feed_->usb.at(index);
}

// The next record of a stream in the current session, not yet taken.
const UsbOp *ReplayBoard::next_locked(Stream stream)
{
    for (std::size_t i = std::max(cursor_[stream], feed_->usb.first);; ++i) {
        const UsbOp *op = op_at_locked(i);
        if (op == nullptr) {
            cursor_[stream] = i;
            return nullptr;
        }
        if (!in_stream(op->kind, stream) || (stream != Scan && op->session < session_))
            continue;
        cursor_[stream] = i;
        if (stream == Scan || op->session == session_)
            return op;
        return nullptr;
    }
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
    const std::size_t index = cursor_[stream];
    cursor_[stream] = index + 1;
    left_behind_[stream] = false;
    taken_end_ = std::max(taken_end_, index + 1);
    ++replayed_;
    last_[stream] = op->record;
    if (kind == UsbOp::Kind::BulkIn || kind == UsbOp::Kind::InterruptIn) {
        answered_.push_back(op->record);
        if (answered_.size() > answers_kept) {
            answered_.pop_front();
            ++answered_before_;
        }
    }
    return op;
}

void ReplayBoard::diverged_locked(Stream stream, const UsbOp &op, const std::string &what, std::string recorded,
                                  std::string replayed)
{
    Divergence divergence{op.record, op.time_us, what, std::move(recorded), std::move(replayed), {}};
    // The last record taken on this stream shows how far the replay had come; 0 means none has
    // been taken yet.
    if (last_[stream] != 0)
        divergence.after.push_back(last_[stream]);
    divergences_->add(std::move(divergence));
}

void ReplayBoard::never_made_locked(const UsbOp &op)
{
    divergences_->add({op.record,
                       op.time_us,
                       std::string(name_of(op.kind)) + ", never made by the library",
                       text_of(op.result, op.data),
                       "nothing",
                       {}});
}

std::vector<std::size_t> ReplayBoard::answered_from(std::size_t first) const
{
    std::lock_guard lock(replay_mutex_);
    std::vector<std::size_t> answered;
    for (std::size_t i = std::max(first, answered_before_); i < answered_before_ + answered_.size(); ++i)
        answered.push_back(answered_[i - answered_before_]);
    return answered;
}

std::size_t ReplayBoard::answers() const
{
    std::lock_guard lock(replay_mutex_);
    return answered_before_ + answered_.size();
}

// Whether the capture holds a later session: read ahead to its first record.
bool ReplayBoard::later_session_locked()
{
    do {
        if (feed_->any_usb && feed_->last_session > session_)
            return true;
    } while (feed_->read_locked(true));
    return false;
}

// The session after the current one; only when there is a later one.
// Sessions count up in the order of the file; the records a stream no
// longer needs may be gone, but not the later sessions'.
unsigned ReplayBoard::next_session_locked()
{
    Window<UsbOp> &usb = feed_->usb;
    for (std::size_t i = usb.first; i < usb.end(); ++i) {
        if (usb.at(i).session > session_)
            return usb.at(i).session;
    }
    return feed_->last_session;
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
    divergences_->add({0, feed_->any_usb ? feed_->last_usb_us : 0, what, "nothing", replayed, {}});
}

// Records of the current session (or of every one left) that the library
// never reached.
void ReplayBoard::leftovers_locked(bool every_session)
{
    for (Stream stream : {Control, Bulk, Interrupt}) {
        if (stream == Control && !strict_control_)
            continue;
        for (std::size_t i = std::max(cursor_[stream], feed_->usb.first);; ++i) {
            const UsbOp *op = op_at_locked(i);
            if (op == nullptr || (!every_session && op->session > session_))
                break;
            if (!in_stream(op->kind, stream) || op->session < session_)
                continue;
            never_made_locked(*op);
            break;
        }
    }
}

// Each stream's cursor moves on over the records read that are not its
// own, as its next search would.
void ReplayBoard::advance_locked()
{
    Window<UsbOp> &usb = feed_->usb;
    for (int s = 0; s < streams; ++s) {
        std::size_t i = std::max(cursor_[s], usb.first);
        for (; i < usb.end(); ++i) {
            const UsbOp &op = usb.at(i);
            if (in_stream(op.kind, s) && (s == Scan || op.session >= session_))
                break;
        }
        cursor_[s] = i;
    }
}

// Lets go of the records every stream in use has passed. A stream far
// behind what the others took is one the library left: its record is
// reported (scans are answered, never matched) and it holds none until it
// takes one again.
void ReplayBoard::trim_locked()
{
    advance_locked();
    Window<UsbOp> &usb = feed_->usb;
    for (int s = 0; s < streams; ++s) {
        const Stream stream = static_cast<Stream>(s);
        if (!in_use_locked(stream) || left_behind_[s] || cursor_[s] + lag_bound >= taken_end_ ||
            cursor_[s] >= usb.end())
            continue;
        const UsbOp &op = usb.at(cursor_[s]);
        if (stream != Scan && op.session == session_)
            never_made_locked(op);
        left_behind_[s] = true;
    }
    std::size_t keep = usb.end();
    for (int s = 0; s < streams; ++s) {
        if (in_use_locked(static_cast<Stream>(s)) && !left_behind_[s])
            keep = std::min(keep, cursor_[s]);
    }
    usb.release(keep);
    for (std::size_t &cursor : cursor_)
        cursor = std::max(cursor, usb.first);
    taken_end_ = std::max(taken_end_, usb.first);
}

void ReplayBoard::keep_bounded()
{
    Locked lock(*this);
    trim_locked();
    Window<UsbOp> &usb = feed_->usb;
    while (usb.size() > ahead_bound) {
        // The records were read past the library's reach (the host's calls
        // went on without it): the stream furthest behind is left.
        std::optional<Stream> slowest;
        for (int s = 0; s < streams; ++s) {
            const Stream stream = static_cast<Stream>(s);
            if (in_use_locked(stream) && !left_behind_[s] && cursor_[s] < usb.end() &&
                (!slowest || cursor_[s] < cursor_[*slowest]))
                slowest = stream;
        }
        if (!slowest)
            break;
        const UsbOp &op = usb.at(cursor_[*slowest]);
        if (*slowest != Scan && op.session == session_)
            never_made_locked(op);
        left_behind_[*slowest] = true;
        trim_locked();
    }
}

int ReplayBoard::control(UsbOp::Kind kind, unsigned value, const char *what)
{
    Locked lock(*this);
    // The library configures the board first thing after opening it: a
    // new session of the recording begins when the last one is over.
    if (kind == UsbOp::Kind::SetConfiguration && (gone_ || (strict_control_ && next_locked(Control) == nullptr)) &&
        later_session_locked()) {
        leftovers_locked(false);
        session_ = next_session_locked();
        gone_ = false;
        for (bool &behind : left_behind_)
            behind = false;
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
    // The base class keeps its own account of the call and its return value is dropped; what the
    // library gets comes from control(). The base call is made before replay_mutex_ is taken. The
    // three handlers below work the same way.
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
    // A recorded operation holds the alternate setting alone, so the interface reaches the base
    // class but is not compared.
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
    // Taken as by any board, for its lamps and its pass-through; the list of
    // its events is the capture's to keep, not the replay's.
    Board::on_bulk_out(wire);
    clear_events();
    Locked lock(*this);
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
    Locked lock(*this);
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
    // With nothing set aside the result is an empty read, not nullopt.
    Bytes data = decided.value_or(Bytes{});
    // Clearing the slot makes each answer be delivered once. Bytes beyond the capacity are
    // therefore dropped and not kept for the next read: 64 recorded bytes read into 16 give the
    // first 16.
    decided.reset();
    if (data.size() > capacity)
        data.resize(capacity);
    return data;
}

std::optional<bool> ReplayBoard::on_bus_scan()
{
    Locked lock(*this);
    if (feed_->summary_locked().has_scans) {
        const UsbOp *op = next_locked(Scan);
        if (op == nullptr)
            return std::nullopt;
        ++cursor_[Scan];
        const bool found = op->found;
        // Back on the bus after scans that missed it: as the board the
        // library opens next, which may be of another model.
        if (found && scanned_away_ && later_session_locked())
            come_back_as_locked(next_session_locked());
        scanned_away_ = !found;
        return found;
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
    Locked lock(*this);
    leftovers_locked(true);
}

// ------------------------------------------------------------- the line

ReplayLine::ReplayLine(std::shared_ptr<ReplayFeed> feed, std::shared_ptr<Divergences> divergences)
    : feed_(std::move(feed)), divergences_(std::move(divergences))
{
}

// An exchange is whole once the next write is read: read ahead to it, or
// as far as reading ahead goes.
bool ReplayLine::exchange_locked()
{
    Window<Exchange> &exchanges = feed_->exchanges;
    next_ = std::max(next_, exchanges.first);
    while (next_ >= exchanges.end() && feed_->read_locked(true)) {
    }
    if (next_ >= exchanges.end())
        feed_->close_exchange_locked();
    return next_ < exchanges.end();
}

std::vector<std::uint8_t> ReplayLine::take(const std::uint8_t *bytes, std::size_t count)
{
    std::lock_guard lock(mutex_);
    std::lock_guard feed(feed_->mutex);
    std::vector<std::uint8_t> answers;
    for (std::size_t i = 0; i < count; ++i) {
        if (!exchange_locked()) {
            if (!past_end_reported_) {
                divergences_->add({0,
                                   feed_->any_exchange ? feed_->last_write_us : 0,
                                   "serial write",
                                   "nothing",
                                   hex_of(RecordBytes(bytes + i, bytes + count)),
                                   {}});
                past_end_reported_ = true;
            }
            break;
        }
        received_.push_back(bytes[i]);
        const Exchange &exchange = feed_->exchanges.at(next_);
        if (received_.size() < exchange.bytes.size())
            continue;
        if (received_ != exchange.bytes)
            divergences_->add(
                {exchange.record, exchange.time_us, "serial write", hex_of(exchange.bytes), hex_of(received_), {}});
        answers.insert(answers.end(), exchange.answer.begin(), exchange.answer.end());
        received_.clear();
        ++next_;
        feed_->exchanges.release(next_);
    }
    return answers;
}

void ReplayLine::finish()
{
    std::lock_guard lock(mutex_);
    std::lock_guard feed(feed_->mutex);
    if (exchange_locked()) {
        const Exchange &exchange = feed_->exchanges.at(next_);
        divergences_->add({exchange.record,
                           exchange.time_us,
                           "serial write, never made by the library",
                           hex_of(exchange.bytes),
                           hex_of(received_),
                           {}});
    }
}

void ReplayLine::keep_bounded()
{
    std::lock_guard lock(mutex_);
    std::lock_guard feed(feed_->mutex);
    Window<Exchange> &exchanges = feed_->exchanges;
    if (exchanges.size() <= ahead_bound)
        return;
    // Read past the library's reach: the line is left where it stands.
    next_ = std::max(next_, exchanges.first);
    const Exchange &exchange = exchanges.at(next_);
    divergences_->add({exchange.record,
                       exchange.time_us,
                       "serial write, never made by the library",
                       hex_of(exchange.bytes),
                       hex_of(received_),
                       {}});
    received_.clear();
    next_ = exchanges.end();
    exchanges.release(next_);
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

// How the recorded cabinet reached its EXTIO board. The library's own
// capture says which port it read; others show what it did.
Replay::ExtioRoad road_of(ReplayFeed &feed, std::optional<Model> model)
{
    const ReplayFeed::Beginning &b = feed.beginning;
    if (b.settings && b.settings->values.size() >= 3) {
        // A V port is none, or the pass-through on a board that has one.
        const std::string &port = b.settings->values[2];
        if (port.empty() || (port[0] != 'V' && port[0] != 'v'))
            return Replay::ExtioRoad::Serial;
        const RecordSummary &summary = feed.summary_locked();
        std::optional<Model> board = model;
        if (summary.vendor && summary.product)
            board = model_with({*summary.vendor, *summary.product});
        return board && row_of(*board).has_extio_pass_through ? Replay::ExtioRoad::PassThrough
                                                              : Replay::ExtioRoad::None;
    }
    if (b.serial_open)
        return Replay::ExtioRoad::Serial;
    if (b.pass_through)
        return Replay::ExtioRoad::PassThrough;
    return Replay::ExtioRoad::None;
}
} // namespace

Replay::Replay(Recording recording, std::optional<Model> model) : Replay(stream_records(std::move(recording)), model) {}

Replay::Replay(std::unique_ptr<RecordStream> records, std::optional<Model> model,
               std::optional<std::vector<HostCall>> calls)
    : divergences_(std::make_shared<Divergences>()),
      feed_(std::make_shared<ReplayFeed>(std::move(records), calls.has_value())), model_(model),
      calls_apart_(std::move(calls)), source_(feed_->source)
{
    {
        std::lock_guard lock(feed_->mutex);
        while (feed_->read < ahead && feed_->read_locked(false)) {
        }
        feed_->starting = false;
        road_ = road_of(*feed_, model_);
    }
    line_ = std::make_unique<ReplayLine>(feed_, divergences_);
}

Replay::~Replay() = default;

Replay Replay::from_file(const std::string &path, std::optional<Model> model)
{
    return Replay(stream_records(std::make_unique<CaptureReader>(file_source(path))), model);
}

RecordSummary Replay::summary() const
{
    std::lock_guard lock(feed_->mutex);
    return feed_->summary_locked();
}

std::size_t Replay::calls_ahead() const
{
    std::lock_guard lock(feed_->mutex);
    return feed_->beginning.calls;
}

std::size_t Replay::threads_ahead() const
{
    std::lock_guard lock(feed_->mutex);
    return feed_->beginning.threads.size();
}

bool Replay::read_whole_ahead() const
{
    std::lock_guard lock(feed_->mutex);
    return feed_->ended && feed_->read <= ahead;
}

std::unique_ptr<ReplayBoard> Replay::make_board()
{
    if (board_ != nullptr)
        throw std::logic_error("a replay has one board");
    auto board = std::make_unique<ReplayBoard>(feed_, divergences_, model_);
    board_ = board.get();
    return board;
}

Replay::ExtioRoad Replay::extio_road() const { return road_; }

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
        if (machine_line(format)) {
            // A replay that is itself captured, or a machine without the
            // host's input library: not the cabinet's line.
        } else if (source_ != RecordSummary::Source::Kivio) {
            // A capture of the bus holds no log lines to compare with.
        } else {
            std::lock_guard feed(feed_->mutex);
            Window<RecordedLine> &lines = feed_->log;
            next_line_ = std::max(next_line_, lines.first);
            while (next_line_ >= lines.end() && feed_->read_locked(true)) {
            }
            if (next_line_ < lines.end()) {
                const RecordedLine &line = lines.at(next_line_++);
                if (line.sink != sink || line.tag != tag || line.text != text)
                    divergences_->add({line.record,
                                       line.time_us,
                                       "log line",
                                       line.sink + " " + line.tag + ": " + line.text,
                                       std::string(sink) + " " + tag + ": " + text,
                                       {}});
                lines.release(next_line_);
            } else if (!line_past_end_) {
                line_past_end_ = true;
                divergences_->add({0,
                                   feed_->any_line ? feed_->last_line_us : 0,
                                   "log line",
                                   "nothing",
                                   std::string(sink) + " " + tag + ": " + text,
                                   {}});
            }
        }
    }
    if (observer != nullptr)
        observer->logged(sink, tag, text);
}

// The index-th host call at its entry, or nullopt past the last.
std::optional<HostCall> Replay::entry_at(std::size_t index)
{
    if (calls_apart_) {
        if (index >= calls_apart_->size())
            return std::nullopt;
        return (*calls_apart_)[index];
    }
    std::lock_guard lock(feed_->mutex);
    Window<HostCall> &calls = feed_->calls;
    calls.release(index); // the calls made before
    while (index >= calls.end() && feed_->read_locked(false)) {
    }
    if (index >= calls.end())
        return std::nullopt;
    return calls.at(index);
}

// The index-th call made, with what it returned when it was recorded, if
// the capture holds its return.
HostCall Replay::returned(std::size_t index, const HostCall &entry)
{
    if (calls_apart_)
        return entry;
    std::lock_guard lock(feed_->mutex);
    Window<HostCall> &calls = feed_->calls;
    while (calls.at(index).return_record == 0 && feed_->read_locked(false)) {
    }
    return calls.at(index);
}

void Replay::keep_bounded()
{
    if (board_ != nullptr)
        board_->keep_bounded();
    line_->keep_bounded();
    std::lock_guard lock(log_mutex_);
    std::lock_guard feed(feed_->mutex);
    Window<RecordedLine> &lines = feed_->log;
    if (lines.size() <= ahead_bound)
        return;
    next_line_ = std::max(next_line_, lines.first);
    const RecordedLine &line = lines.at(next_line_);
    divergences_->add({line.record,
                       line.time_us,
                       "log line, never logged by the library",
                       line.sink + " " + line.tag + ": " + line.text,
                       "nothing",
                       {}});
    next_line_ = lines.end();
    lines.release(next_line_);
}

std::optional<std::uint32_t> make_call(const Exports &exports, const HostCall &call)
{
    switch (call.kind) {
    case HostCall::Kind::SetLoggers:
        host::set_sinks(exports);
        return std::nullopt;
    case HostCall::Kind::Init:
        return exports.init(nullptr, nullptr, nullptr) ? 1 : 0;
    case HostCall::Kind::ReadPad:
        return exports.read_pad();
    case HostCall::Kind::SetLightsP3io:
        exports.set_lights_p3io(call.argument);
        return std::nullopt;
    case HostCall::Kind::SetLightsExtio:
        exports.set_lights_extio(call.argument);
        return std::nullopt;
    case HostCall::Kind::Fini:
        exports.fini();
        return std::nullopt;
    }
    return std::nullopt;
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
    std::optional<std::int64_t> first;
    bool sinks_set = false;
    for (std::size_t index = 0;; ++index) {
        if (stop != nullptr && stop->load())
            break;
        const std::optional<HostCall> entry = entry_at(index);
        if (!entry)
            break;
        const HostCall &call = *entry;
        if (!first)
            first = call.time_us;
        if (paced)
            std::this_thread::sleep_until(start + std::chrono::microseconds(call.time_us - *first));
        const std::size_t answers_before = board_ != nullptr ? board_->answers() : 0;
        // A capture begun after the host set its sinks starts at kiv_io_init.
        if (call.kind == HostCall::Kind::Init && !sinks_set)
            host::set_sinks(exports);
        sinks_set = sinks_set || call.kind == HostCall::Kind::SetLoggers || call.kind == HostCall::Kind::Init;
        const std::optional<std::uint32_t> compared = make_call(exports, call);
        const std::uint32_t result = compared.value_or(0);
        const HostCall done = returned(index, call);
        if (compared && done.return_record != 0 && *compared != done.result) {
            Divergence divergence{done.return_record,     done.time_us,      name_of(done.kind),
                                  word_text(done.result), word_text(result), {}};
            if (board_ != nullptr)
                divergence.after = board_->answered_from(answers_before);
            divergences_->add(std::move(divergence));
        }
        if (observer != nullptr)
            observer->called(done, result);
        keep_bounded();
    }
    host::receive_lines(nullptr, nullptr);
    active_replay = nullptr;
}

void Replay::finish()
{
    {
        std::lock_guard feed(feed_->mutex);
        if (feed_->unreadable)
            divergences_->add(*feed_->unreadable);
    }
    if (board_ != nullptr)
        board_->finish();
    line_->finish();
    std::lock_guard lock(log_mutex_);
    // Log lines count only where the host's calls were replayed.
    if (!calls_run_ || line_past_end_)
        return;
    std::lock_guard feed(feed_->mutex);
    Window<RecordedLine> &lines = feed_->log;
    next_line_ = std::max(next_line_, lines.first);
    while (next_line_ >= lines.end() && feed_->read_locked(true)) {
    }
    if (next_line_ < lines.end()) {
        const RecordedLine &line = lines.at(next_line_);
        divergences_->add({line.record,
                           line.time_us,
                           "log line, never logged by the library",
                           line.sink + " " + line.tag + ": " + line.text,
                           "nothing",
                           {}});
    }
}

} // namespace sim
