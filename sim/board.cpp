#include "board.h"

#include <algorithm>
#include <iterator>
#include <stdexcept>

#include "descriptors.h"

namespace sim {

namespace {
// The name of each model, in the order of the library's table. A model added
// there stops the simulator's build here until it has a name.
constexpr const char *model_names[] = {"dragon", "chimera", "p2io"};
static_assert(std::size(model_names) == board_model_count, "every model of the library's table has a name");
} // namespace

const BoardProfile &row_of(Model model)
{
    const BoardProfile *row = ::profile_of(model);
    if (row == nullptr)
        throw std::invalid_argument("no board model " + std::to_string(static_cast<int>(model)));
    return *row;
}

UsbIds ids_of(Model model)
{
    const BoardProfile &row = row_of(model);
    return {row.vendor_id, row.product_id};
}

const char *name_of(Model model) { return model_names[static_cast<std::size_t>(row_of(model).type)]; }

std::optional<Model> model_with(UsbIds ids)
{
    for (const BoardProfile &row : board_ids) {
        if (row.vendor_id == ids.vendor && row.product_id == ids.product)
            return row.type;
    }
    return std::nullopt;
}

std::optional<Model> model_named(std::string_view name)
{
    for (const BoardProfile &row : board_ids) {
        if (name == model_names[static_cast<std::size_t>(row.type)])
            return row.type;
    }
    return std::nullopt;
}

std::vector<Model> models()
{
    std::vector<Model> all;
    for (const BoardProfile &row : board_ids)
        all.push_back(row.type);
    return all;
}

std::string to_string(Event::Kind kind)
{
    switch (kind) {
    case Event::Kind::SetConfiguration:
        return "SetConfiguration";
    case Event::Kind::ClaimInterface:
        return "ClaimInterface";
    case Event::Kind::ReleaseInterface:
        return "ReleaseInterface";
    case Event::Kind::SetInterface:
        return "SetInterface";
    case Event::Kind::Reset:
        return "Reset";
    case Event::Kind::BulkOut:
        return "BulkOut";
    case Event::Kind::BulkIn:
        return "BulkIn";
    case Event::Kind::InterruptIn:
        return "InterruptIn";
    }
    return "?";
}

// A board of no model of the table cannot answer: it is refused here, not on
// the attachment's threads.
Board::Board(const BoardConfig &config) : config_(config) { row_of(config.model); }

BoardConfig Board::config() const
{
    std::lock_guard lock(mutex_);
    return config_;
}

UsbIds Board::ids() const
{
    const BoardConfig config = this->config();
    return config.ids.value_or(ids_of(config.model));
}

void Board::become(const BoardConfig &config)
{
    row_of(config.model);
    std::lock_guard lock(mutex_);
    config_ = config;
}

void Board::refuse_configuration(int error)
{
    std::lock_guard lock(mutex_);
    refuse_configuration_ = error;
}

void Board::refuse_claim(unsigned interface, int error)
{
    std::lock_guard lock(mutex_);
    // Dropping the old entry first keeps at most one per interface, since on_claim_interface
    // returns the first match. An error of 0 therefore just lifts the refusal.
    std::erase_if(refused_claims_, [&](const auto &entry) { return entry.first == interface; });
    if (error != 0)
        refused_claims_.emplace_back(interface, error);
}

void Board::refuse_open(bool refuse)
{
    std::lock_guard lock(mutex_);
    refuse_open_ = refuse;
}

bool Board::open_refused() const
{
    std::lock_guard lock(mutex_);
    return refuse_open_;
}

void Board::script_interrupt_reads(const std::vector<Bytes> &reads)
{
    std::lock_guard lock(mutex_);
    // Appends to what is still waiting, unlike script_timed_reads, which replaces its script.
    interrupt_script_.insert(interrupt_script_.end(), reads.begin(), reads.end());
}

void Board::set_input_form(InputForm form)
{
    std::lock_guard lock(mutex_);
    input_form_ = form;
    // Starting again at phase 0 makes the next Packets read the one led by 0x80, even if the form
    // was changed in mid-frame.
    packet_phase_ = 0;
}

void Board::set_inputs(std::uint8_t byte1, std::uint8_t byte2, std::uint8_t byte3)
{
    std::lock_guard lock(mutex_);
    inputs_[0] = byte1;
    inputs_[1] = byte2;
    inputs_[2] = byte3;
}

std::size_t Board::interrupt_reads_served() const
{
    std::lock_guard lock(mutex_);
    return interrupt_served_;
}

Board::TimedScript &Board::timed_script_locked(std::uint8_t endpoint)
{
    // Any endpoint other than 0x83 shares the bulk script. The reference is to be used only while
    // mutex_ is held.
    return endpoint == 0x83 ? timed_interrupt_ : timed_bulk_;
}

void Board::script_timed_reads(std::uint8_t endpoint, const std::vector<TimedRead> &steps,
                               const std::vector<TimedRead> &repeated)
{
    std::lock_guard lock(mutex_);
    TimedScript &script = timed_script_locked(endpoint);
    // Throws away leftover steps, the place in the round and an answer already due. A transfer
    // under way at this moment falls back to the untimed sources; the new script starts with the
    // next on_in_started.
    script = TimedScript{};
    script.steps.assign(steps.begin(), steps.end());
    script.repeated = repeated;
}

void Board::script_bulk_reads(const std::vector<Bytes> &reads)
{
    std::lock_guard lock(mutex_);
    bulk_script_.insert(bulk_script_.end(), reads.begin(), reads.end());
}

void Board::set_bulk_mode(BulkMode mode)
{
    std::lock_guard lock(mutex_);
    bulk_mode_ = mode;
}

void Board::delay_replies(std::chrono::milliseconds delay)
{
    std::lock_guard lock(mutex_);
    // Only replies queued from now on get this delay, because on_bulk_out fixes each due time when
    // it queues the reply.
    reply_delay_ = delay;
}

void Board::over_report_bulk_reads(bool over_report)
{
    std::lock_guard lock(mutex_);
    over_report_bulk_reads_ = over_report;
}

void Board::limit_bulk_writes(std::optional<std::size_t> bytes)
{
    std::lock_guard lock(mutex_);
    bulk_write_limit_ = bytes;
}

std::vector<Bytes> Board::packets() const
{
    std::lock_guard lock(mutex_);
    return packets_;
}

std::vector<Event> Board::events() const
{
    std::lock_guard lock(mutex_);
    return events_;
}

std::vector<Event> Board::events(Event::Kind kind) const
{
    std::lock_guard lock(mutex_);
    std::vector<Event> selected;
    std::copy_if(events_.begin(), events_.end(), std::back_inserter(selected),
                 [&](const Event &event) { return event.kind == kind; });
    return selected;
}

void Board::clear_events()
{
    std::lock_guard lock(mutex_);
    // Clears the records only; counters, scripts, queued replies and the lamp state carry on.
    events_.clear();
    packets_.clear();
}

std::optional<LampCommand> Board::lamps() const
{
    std::lock_guard lock(mutex_);
    return lamps_.last();
}

std::size_t Board::lamp_commands() const
{
    std::lock_guard lock(mutex_);
    return lamps_.commands();
}

int Board::on_set_configuration(unsigned value)
{
    std::lock_guard lock(mutex_);
    // Recorded before the result is decided, so a refused attempt shows among the events too.
    events_.push_back({Event::Kind::SetConfiguration, value, {}});
    return refuse_configuration_;
}

int Board::on_claim_interface(unsigned interface)
{
    std::lock_guard lock(mutex_);
    events_.push_back({Event::Kind::ClaimInterface, interface, {}});
    for (const auto &[refused, error] : refused_claims_) {
        if (refused == interface)
            return error;
    }
    return 0;
}

void Board::on_release_interface(unsigned interface)
{
    std::lock_guard lock(mutex_);
    events_.push_back({Event::Kind::ReleaseInterface, interface, {}});
}

int Board::on_set_interface(unsigned, unsigned alternate)
{
    std::lock_guard lock(mutex_);
    events_.push_back({Event::Kind::SetInterface, alternate, {}});
    return 0;
}

int Board::on_reset()
{
    std::lock_guard lock(mutex_);
    events_.push_back({Event::Kind::Reset, 0, {}});
    // A reset closes the pass-through and drops answers not yet fetched. Scripts, bulk replies
    // already queued and the packet phase survive it.
    pass_through_open_ = false;
    pass_through_answers_.clear();
    return 0;
}

Bytes Board::descriptors() const { return node_contents(config(), ids()); }

bool Board::pass_through_open() const
{
    std::lock_guard lock(mutex_);
    return pass_through_open_;
}

std::size_t Board::on_bulk_out(const Bytes &offered)
{
    std::lock_guard lock(mutex_);
    // The limit counts wire bytes, before unescaping: with a limit of 4, an offer of 10 takes 4
    // and an offer of 3 takes 3. The shortened packet is still decoded and acted on.
    const std::size_t taken = std::min(offered.size(), bulk_write_limit_.value_or(offered.size()));
    const Bytes wire(offered.begin(), offered.begin() + static_cast<std::ptrdiff_t>(taken));
    events_.push_back({Event::Kind::BulkOut, 0x02, wire});
    Bytes packet = unescape(wire);
    packets_.push_back(packet);
    lamps_.take(config_.model, packet);
    // The board acts on every packet it takes, whether its reply is heard.
    Bytes reply = reply_to_locked(packet);
    if (bulk_mode_ == BulkMode::Answer)
        replies_due_.push_back({std::chrono::steady_clock::now() + reply_delay_, escape(reply)});
    return wire.size();
}

// The endpoint is ignored: every OUT transfer is treated as bulk and logged with 0x02. This
// version never fails; an override may return a negative errno.
long Board::on_out_transfer(std::uint8_t, const Bytes &wire) { return static_cast<long>(on_bulk_out(wire)); }

int Board::on_in_started(std::uint8_t endpoint)
{
    std::lock_guard lock(mutex_);
    ++(endpoint == 0x83 ? interrupt_started_ : bulk_in_started_);
    // A transfer that begins takes its answer from the timed script, if one
    // is left; one that timed out before its answer came lost it.
    TimedScript &script = timed_script_locked(endpoint);
    script.due.reset();
    if (!script.steps.empty()) {
        script.due = std::move(script.steps.front());
        script.steps.pop_front();
    } else if (!script.repeated.empty()) {
        // Copied, not moved as a step is, because take_in moves the bytes out and this entry is
        // needed again next round. With three entries the index runs 0, 1, 2, 0.
        script.due = script.repeated[script.next_repeated];
        script.next_repeated = (script.next_repeated + 1) % script.repeated.size();
    }
    // The delay of a timed answer counts from here, not from the first poll.
    script.started = std::chrono::steady_clock::now();
    return 0;
}

std::size_t Board::in_transfers_started(std::uint8_t endpoint) const
{
    std::lock_guard lock(mutex_);
    return endpoint == 0x83 ? interrupt_started_ : bulk_in_started_;
}

// Sources are tried in order: the timed answer, the endpoint's script, then its mode. A nullopt
// result has changed nothing, so the caller can poll again until data comes; an engaged result
// consumes the answer.
std::optional<Bytes> Board::take_in(std::uint8_t endpoint, std::size_t capacity)
{
    std::lock_guard lock(mutex_);
    std::optional<Bytes> data;
    TimedScript &timed = timed_script_locked(endpoint);
    if (timed.due) {
        // Nothing until its time; an answer without bytes never comes.
        if (!timed.due->bytes || std::chrono::steady_clock::now() < timed.started + timed.due->after)
            return std::nullopt;
        data = std::move(*timed.due->bytes);
        timed.due.reset();
        if (endpoint == 0x83)
            ++interrupt_served_;
    } else if (endpoint == 0x83) {
        if (!interrupt_script_.empty()) {
            data = std::move(interrupt_script_.front());
            interrupt_script_.pop_front();
        } else if (input_form_ == InputForm::Empty) {
            data = Bytes{};
        } else if (input_form_ != InputForm::Silent) {
            data = next_input_frame_locked();
        }
        if (data)
            ++interrupt_served_;
    } else if (endpoint == 0x81) {
        if (!bulk_script_.empty()) {
            data = std::move(bulk_script_.front());
            bulk_script_.pop_front();
        } else if (bulk_mode_ == BulkMode::Answer) {
            if (replies_due_.empty()) {
                data = Bytes{};
            } else if (replies_due_.front().due <= std::chrono::steady_clock::now()) {
                data = std::move(replies_due_.front().wire);
                replies_due_.pop_front();
            }
        } else if (bulk_mode_ == BulkMode::Empty) {
            data = Bytes{};
        }
    } else {
        data = Bytes{};
    }
    if (!data)
        return std::nullopt;
    // Bytes beyond the capacity are lost, not kept for the next read: a 16-byte frame read into 12
    // bytes loses its last 4. With over-reporting on, 0x81 keeps the full size, and the attachment
    // must limit its own copy.
    if (data->size() > capacity && !(endpoint == 0x81 && over_report_bulk_reads_))
        data->resize(capacity);
    // Logged after the cut, so the event shows what was handed back. Polls that found nothing
    // leave no event.
    events_.push_back({endpoint == 0x83 ? Event::Kind::InterruptIn : Event::Kind::BulkIn, endpoint, *data});
    return data;
}

Bytes Board::next_input_frame_locked()
{
    ++frame_counter_;
    // Bytes 4 to 11 carry what a board reports besides the inputs; they
    // change from frame to frame so that a test can tell frames apart.
    Bytes frame = {0x80, inputs_[0], inputs_[1], inputs_[2]};
    for (int i = 4; i < 16; ++i)
        frame.push_back(static_cast<std::uint8_t>(frame_counter_ + i));
    switch (input_form_) {
    case InputForm::Long12:
        frame.resize(12);
        return frame;
    case InputForm::Long16:
        return frame;
    case InputForm::Packets: {
        const int phase = packet_phase_;
        packet_phase_ = (packet_phase_ + 1) % 3;
        // Three packets make one frame, so phases 1 and 2 undo the increment above. From a counter
        // of 0, phase 0 leaves 1, then both later phases build with 2 and put back 1; their bytes
        // 6 to 13 thus belong together. Phase 0 sends only the lead and inputs, which do not
        // depend on the counter.
        if (phase != 0)
            --frame_counter_;
        return Bytes(frame.begin() + 4 * phase, frame.begin() + 4 * phase + 4);
    }
    default:
        // Not reached from take_in, which deals with Empty and Silent itself.
        return {};
    }
}

Bytes Board::reply_to_locked(const Bytes &packet)
{
    // Sync, length, the packet's own sequence and command, one status byte.
    const std::uint8_t sequence = packet.size() > 2 ? packet[2] : 0;
    const std::uint8_t command = packet.size() > 3 ? packet[3] : 0;
    if (!row_of(config_.model).has_extio_pass_through)
        return {0xAA, 0x03, sequence, command, 0x00};

    // Pass-through commands: AA len seq cmd lead ...
    switch (command) {
    case 0x38:
        pass_through_open_ = true;
        break;
    case 0x3A: {
        // ... lead count byte0 .. byte(count-1)
        if (!pass_through_open_ || packet.size() < 6)
            break;
        const std::size_t count = std::min<std::size_t>(packet[5], packet.size() - 6);
        const Bytes answers = extio_.take(packet.data() + 6, count);
        pass_through_answers_.insert(pass_through_answers_.end(), answers.begin(), answers.end());
        break;
    }
    case 0x3B: {
        // ... lead most; the answer's status byte is the count of bytes behind it.
        const std::size_t most = packet.size() > 5 ? packet[5] : 0;
        const std::size_t count = std::min(most, pass_through_answers_.size());
        Bytes reply = {0xAA, static_cast<std::uint8_t>(3 + count), sequence, command, static_cast<std::uint8_t>(count)};
        reply.insert(reply.end(), pass_through_answers_.begin(),
                     pass_through_answers_.begin() + static_cast<std::ptrdiff_t>(count));
        pass_through_answers_.erase(pass_through_answers_.begin(),
                                    pass_through_answers_.begin() + static_cast<std::ptrdiff_t>(count));
        return reply;
    }
    default:
        break;
    }
    return {0xAA, 0x03, sequence, command, 0x00};
}

Bytes Board::escape(const Bytes &packet)
{
    Bytes wire;
    for (std::size_t i = 0; i < packet.size(); ++i) {
        const std::uint8_t byte = packet[i];
        // The first byte stays bare as the sync mark. Later, 0xAA becomes FF 55 and 0xFF becomes
        // FF 00, so no second 0xAA can appear on the wire.
        if (i > 0 && (byte == 0xAA || byte == 0xFF)) {
            wire.push_back(0xFF);
            wire.push_back(static_cast<std::uint8_t>(~byte));
        } else {
            wire.push_back(byte);
        }
    }
    return wire;
}

Bytes Board::unescape(const Bytes &wire)
{
    Bytes packet;
    for (std::size_t i = 0; i < wire.size(); ++i) {
        // A final 0xFF with nothing behind it is kept as it is; a write limit that splits an
        // escape pair produces this.
        if (i > 0 && wire[i] == 0xFF && i + 1 < wire.size()) {
            packet.push_back(static_cast<std::uint8_t>(~wire[++i]));
        } else {
            packet.push_back(wire[i]);
        }
    }
    return packet;
}

} // namespace sim
