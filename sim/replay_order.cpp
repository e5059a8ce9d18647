#include "replay_order.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <thread>

#ifdef __linux__
#  include <unistd.h>
#endif

#include "settings_file.h"

namespace sim {

namespace {
// The lane of the thread a replay runs a recorded host thread on.
struct Here {
    const OrderedReplay *replay = nullptr;
    void *lane = nullptr;
};
thread_local Here here;

// One replay drives the library at a time, as one host does.
OrderedReplay *active = nullptr;

// The host's sinks hand their lines to the replay running.
void forward(void *, const char *sink, const char *tag, const char *format, const char *text)
{
    if (active != nullptr)
        active->logged(sink, tag, format, text);
}

std::string word_text(std::uint32_t word)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", word);
    return text;
}

std::int64_t kernel_thread_id()
{
#ifdef __linux__
    return static_cast<std::int64_t>(gettid());
#else
    return 0;
#endif
}

std::string thread_text(std::uint32_t thread) { return "thread " + std::to_string(thread); }

const char *name_of(SerialOp::Kind kind)
{
    switch (kind) {
    case SerialOp::Kind::Open:
        return "serial open";
    case SerialOp::Kind::Write:
        return "serial write";
    case SerialOp::Kind::Read:
        return "serial read";
    case SerialOp::Kind::Failure:
        return "serial failure";
    case SerialOp::Kind::ChangePort:
        return "serial change port";
    case SerialOp::Kind::SetBaud:
        return "serial set baud";
    case SerialOp::Kind::SetTimeouts:
        return "serial set time-outs";
    case SerialOp::Kind::Close:
        return "serial close";
    }
    return "?";
}
} // namespace

OrderedReplay::OrderedReplay(std::unique_ptr<RecordStream> records, OrderOptions options)
    : options_(std::move(options)), stream_(std::move(records))
{
    summary_ = stream_->summary();
    reading_ = true;
    reader_ = std::thread([this] { read_records(); });
    std::unique_lock lock(mutex_);
    // The settings and the kind of capture (its locks) come with the first
    // detection; a capture without them is looked at as far as is read ahead.
    read_.wait(lock, [this] { return prepared_ || ended_ || !reading_; });
    prepared_ = true;
    if (error_) {
        const std::exception_ptr failed = error_;
        lock.unlock();
        reader_.join();
        std::rethrow_exception(failed);
    }
}

OrderedReplay::OrderedReplay(Recording recording, OrderOptions options)
    : OrderedReplay(stream_records(std::move(recording)), std::move(options))
{
}

OrderedReplay::~OrderedReplay()
{
    {
        std::lock_guard lock(mutex_);
        stop_reading_ = true;
        space_.notify_all();
    }
    if (reader_.joinable())
        reader_.join();
}

std::unique_ptr<OrderedReplay> OrderedReplay::from_file(const std::string &path, OrderOptions options,
                                                        const CaptureOpening &opening)
{
    return std::make_unique<OrderedReplay>(stream_records(open_capture_reader(path, opening)), std::move(options));
}

// Ahead of the replay the reader decodes the records in batches, outside the
// lock, until the read-ahead is full; running free, only the calls are kept.
std::size_t OrderedReplay::read_limit() const
{
    // The first detection's records, at least, for what is known before the
    // replay starts.
    constexpr std::size_t first_records = std::size_t{1} << 16;
    const std::size_t read_ahead = std::max<std::size_t>(options_.read_ahead, 1);
    return prepared_ ? read_ahead : std::max(read_ahead, first_records);
}

namespace {
constexpr std::size_t batch_size = 256;
}

std::size_t OrderedReplay::room_left() const
{
    const std::size_t held = free_ ? queued_calls_ : read_count_ - cursor_;
    return held < read_limit() ? read_limit() - held : 0;
}

// The reader, once full, reads on when there is room for a batch (or half
// the read-ahead): woken once, not at every step taken.
bool OrderedReplay::read_ahead_full() const
{
    return room_left() < std::max<std::size_t>(1, std::min(batch_size, read_limit() / 2));
}

void OrderedReplay::room_made()
{
    if (room_left() == std::max<std::size_t>(1, std::min(batch_size, read_limit() / 2)))
        space_.notify_one();
}

void OrderedReplay::read_records()
{
    std::vector<RecordItem> batch;
    batch.reserve(batch_size);
    std::size_t room = 0;
    for (;;) {
        {
            std::unique_lock lock(mutex_);
            if (!stop_reading_ && read_ahead_full()) {
                // From here on a thread that waits for its turn waits for the
                // replay, not for the reader.
                reading_ = false;
                last_progress_ = std::chrono::steady_clock::now();
                read_.notify_all();
                wake_lanes();
                turn_.notify_all();
                space_.wait(lock, [this] { return stop_reading_ || !read_ahead_full(); });
            }
            if (stop_reading_) {
                reading_ = false;
                read_.notify_all();
                wake_lanes();
                return;
            }
            reading_ = true;
            room = std::min(batch_size, room_left());
        }
        batch.clear();
        bool end = false;
        std::exception_ptr failed;
        const auto began = std::chrono::steady_clock::now();
        try {
            while (batch.size() < room) {
                std::optional<RecordItem> item = stream_->next();
                if (!item) {
                    end = true;
                    break;
                }
                batch.push_back(std::move(*item));
                // A slow source (a FIFO a capture runs into) hands on what it has.
                if (batch.size() % 16 == 0 && std::chrono::steady_clock::now() - began > std::chrono::milliseconds(2))
                    break;
            }
        } catch (...) {
            failed = std::current_exception();
            end = true;
        }
        std::lock_guard lock(mutex_);
        for (RecordItem &item : batch)
            add(std::move(item));
        summary_ = stream_->summary();
        if (end) {
            ended_ = true;
            reading_ = false;
            error_ = failed;
            last_progress_ = std::chrono::steady_clock::now();
            configuring_.known = true;
            for (auto &[thread, lane] : lanes_)
                for (Call &call : lane.calls)
                    call.settled = true;
        }
        for (Sleeper &sleeper : sleepers_)
            look_for_wake(sleeper);
        // What is waited for before the replay, or by it for a new thread.
        const bool preparing = !prepared_;
        if (preparing && first_settings_ && has_locks_ && first_call_)
            prepared_ = true;
        if (end || preparing || !configuring_.known || thread_order_.size() != announced_) {
            announced_ = thread_order_.size();
            read_.notify_all();
        }
        if (end)
            wake_lanes();
        turn_.notify_all();
        if (end)
            return;
    }
}

OrderedReplay::Lane &OrderedReplay::lane_of(std::uint32_t thread)
{
    auto [it, added] = lanes_.try_emplace(thread);
    if (added) {
        it->second.thread = thread;
        seen_order_.push_back(thread);
        ++counts_.threads;
    }
    return it->second;
}

void OrderedReplay::add_step(Step::Kind kind, std::size_t record, std::int64_t time_us, std::uint32_t thread,
                             RecordItem &&item)
{
    Lane &lane = lane_of(thread);
    last_time_us_ = time_us;
    if (free_)
        return;
    window_.push_back({kind, record, time_us, thread, std::move(item)});
    lane.steps.push_back(read_count_++);
    if (lane.waiting)
        lane.read.notify_one();
}

void OrderedReplay::wake_lanes()
{
    for (auto &[thread, lane] : lanes_) {
        if (lane.waiting)
            lane.read.notify_one();
    }
}

void OrderedReplay::add(RecordItem &&item)
{
    if (const auto *call = std::get_if<HostCall>(&item)) {
        Lane &lane = lane_of(call->thread);
        if (!lane.calls_any) {
            lane.calls_any = true;
            thread_order_.push_back(call->thread);
        }
        if (!first_call_) {
            first_call_ = true;
            first_time_us_ = call->time_us;
        }
        // A thread's calls follow one another: one not returned by the next never returns.
        if (!lane.calls.empty())
            lane.calls.back().settled = true;
        lane.calls.push_back({*call, false});
        ++queued_calls_;
        ++counts_.calls;
        add_step(Step::Entry, call->record, call->time_us, call->thread, std::move(item));
    } else if (const auto *done = std::get_if<HostReturn>(&item)) {
        Lane &lane = lane_of(done->thread);
        for (auto it = lane.calls.rbegin(); it != lane.calls.rend(); ++it) {
            if (it->call.record == done->entry) {
                it->call.result = done->result;
                it->call.return_record = done->record;
                it->call.returned_us = done->time_us;
                it->settled = true;
                break;
            }
        }
        add_step(Step::Return, done->record, done->time_us, done->thread, std::move(item));
    } else if (const auto *op = std::get_if<UsbOp>(&item)) {
        ++counts_.usb;
        // The board's configuration: the first one set, with the interfaces
        // claimed after it in its session.
        Configuring &board = configuring_;
        if (!board.known) {
            if (!board.set) {
                if (op->kind == UsbOp::Kind::SetConfiguration) {
                    board.set = true;
                    board.configuration = op->value;
                    board.session = op->session;
                    board.thread = op->thread;
                }
            } else if (op->session != board.session) {
                board.known = true;
            } else if (op->kind == UsbOp::Kind::ClaimInterface) {
                board.interfaces = std::max(board.interfaces, op->value + 1);
            } else if (op->thread == board.thread) {
                board.known = true;
            }
        }
        add_step(Step::Usb, op->call_record != 0 ? op->call_record : op->record, op->time_us, op->thread,
                 std::move(item));
    } else if (const auto *serial = std::get_if<SerialOp>(&item)) {
        ++counts_.serial;
        add_step(Step::Serial, serial->record, serial->time_us, serial->thread, std::move(item));
    } else if (const auto *pause = std::get_if<RecordedPause>(&item)) {
        ++counts_.pauses;
        add_step(Step::Pause, pause->record, pause->time_us, pause->thread, std::move(item));
    } else if (const auto *taken = std::get_if<RecordedLock>(&item)) {
        has_locks_ = true;
        add_step(Step::Lock, taken->record, taken->time_us, taken->thread, std::move(item));
    } else if (const auto *line = std::get_if<RecordedLine>(&item)) {
        // A log line shows where the code that made it ran.
        add_step(Step::Log, line->record, line->time_us, line->thread, std::move(item));
    } else if (auto *read = std::get_if<RecordedSettings>(&item)) {
        if (!first_settings_)
            first_settings_ = std::move(*read);
    }
}

const OrderedReplay::Step *OrderedReplay::step_at(std::size_t index) const
{
    return index >= first_ && index < read_count_ ? &window_[index - first_] : nullptr;
}

RecordSummary OrderedReplay::summary() const
{
    std::lock_guard lock(mutex_);
    return summary_;
}

OrderedReplay::Counts OrderedReplay::counts() const
{
    std::lock_guard lock(mutex_);
    return counts_;
}

OrderedReplay::BoardConfiguration OrderedReplay::board_configuration()
{
    std::unique_lock lock(mutex_);
    read_.wait(lock, [this] { return configuring_.known || ended_ || free_ || !reading_; });
    BoardConfiguration board;
    if (configuring_.set)
        board.configuration = configuring_.configuration;
    if (configuring_.interfaces > 0)
        board.interfaces = configuring_.interfaces;
    return board;
}

std::optional<std::string> OrderedReplay::settings_text() const
{
    static const char *const keys[] = {"io", "setting", "extio", "hd"};
    std::lock_guard lock(mutex_);
    if (!first_settings_) {
        // An older capture: the EXTIO road from what the library did.
        std::string port = "VNONE";
        const auto named = std::find_if(window_.begin(), window_.end(), [](const Step &step) {
            const auto *op = std::get_if<SerialOp>(&step.item);
            return op != nullptr && (op->kind == SerialOp::Kind::ChangePort || op->kind == SerialOp::Kind::Open);
        });
        if (named != window_.end())
            port = std::get<SerialOp>(named->item).port;
        else if (std::any_of(window_.begin(), window_.end(), [](const Step &step) {
                     const auto *op = std::get_if<UsbOp>(&step.item);
                     return op != nullptr && op->kind == UsbOp::Kind::BulkOut && op->data.size() >= 4 &&
                            op->data[3] == 0x38;
                 }))
            port = "VCOM1"; // the pass-through opens with command 0x38
        return sim::settings_text(port, options_.hd_variant.value_or("0"));
    }
    const RecordedSettings &read = *first_settings_;
    if (!read.from_file && !options_.hd_variant)
        return std::nullopt;
    std::string text;
    for (std::size_t i = 0; i < 4 && i < read.values.size(); ++i) {
        const std::string value = i == 3 && options_.hd_variant ? *options_.hd_variant : read.values[i];
        text += std::string(keys[i]) + "=" + value + "\n";
    }
    return text;
}

std::vector<std::uint32_t> OrderedReplay::threads() const
{
    std::lock_guard lock(mutex_);
    std::vector<std::uint32_t> threads = thread_order_;
    for (std::uint32_t thread : seen_order_) {
        if (!lanes_.at(thread).calls_any)
            threads.push_back(thread);
    }
    return threads;
}

std::string OrderedReplay::describe(const Step &step) const
{
    switch (step.kind) {
    case Step::Entry:
        return std::string("the call of ") + name_of(std::get<HostCall>(step.item).kind);
    case Step::Return:
        return std::string("the return of ") + name_of(std::get<HostReturn>(step.item).kind);
    case Step::Usb: {
        const UsbOp &op = std::get<UsbOp>(step.item);
        char text[64];
        if (op.endpoint != 0)
            std::snprintf(text, sizeof text, "%s on 0x%02X", name_of(op.kind), op.endpoint);
        else
            std::snprintf(text, sizeof text, "%s", name_of(op.kind));
        return text;
    }
    case Step::Serial:
        return name_of(std::get<SerialOp>(step.item).kind);
    case Step::Pause:
        return "a pause of " + std::to_string(std::get<RecordedPause>(step.item).ms) + " ms";
    case Step::Lock: {
        const RecordedLock &taken = std::get<RecordedLock>(step.item);
        return "lock " + std::to_string(taken.lock) + " taken" + (taken.by_try ? " by a try" : "");
    }
    case Step::Log: {
        const RecordedLine &line = std::get<RecordedLine>(step.item);
        return "the log line \"" + line.sink + " " + line.tag + ": " + line.text + "\"";
    }
    }
    return "?";
}

// The record due, as a stall names it.
std::string OrderedReplay::due_text() const
{
    if (const Step *next = step_at(cursor_))
        return "record " + std::to_string(next->record) + ", " + describe(*next) + " on " + thread_text(next->thread) +
               ", never made";
    return ended_ ? "nothing" : "a record not yet read";
}

OrderedReplay::Lane *OrderedReplay::lane_here()
{
    return here.replay == this ? static_cast<Lane *>(here.lane) : nullptr;
}

void OrderedReplay::diverge(Divergence divergence) { divergences_.add(std::move(divergence)); }

void OrderedReplay::run_free_locked()
{
    free_ = true;
    turn_.notify_all();
    read_.notify_all();
    wake_lanes();
    space_.notify_all();
}

bool OrderedReplay::running_free() const
{
    std::lock_guard lock(mutex_);
    return free_;
}

// One thread runs the library's code at a time: the one that took the last
// record, until it asks for its next one, pauses, or blocks on one of the
// library's locks (another thread holds it: the next one goes on). So the
// code between two records runs where it ran, whatever the scheduler does.
bool OrderedReplay::baton_free(const Lane &lane) const
{
    if (runner_ == nullptr || runner_ == &lane)
        return true;
    const auto held = std::chrono::steady_clock::now() - runner_since_;
#ifdef __linux__
    // Asleep in the kernel, and not in the replay's own wait: on a lock.
    if (held < std::chrono::microseconds(500))
        return false;
    char path[64];
    std::snprintf(path, sizeof path, "/proc/self/task/%d/stat", static_cast<int>(runner_->kernel_thread));
    if (FILE *stat = std::fopen(path, "r")) {
        char line[512] = {};
        const bool got = std::fgets(line, sizeof line, stat) != nullptr;
        std::fclose(stat);
        const char *state = got ? std::strrchr(line, ')') : nullptr;
        if (state != nullptr && state[1] == ' ' && (state[2] == 'S' || state[2] == 'D'))
            return true;
        return false;
    }
    return true;
#else
    return held > std::chrono::milliseconds(20);
#endif
}

void OrderedReplay::run_here(Lane &lane)
{
    runner_ = &lane;
    runner_since_ = std::chrono::steady_clock::now();
}

void OrderedReplay::step_aside(const Lane &lane)
{
    if (runner_ == &lane) {
        runner_ = nullptr;
        turn_.notify_all();
    }
}

std::chrono::steady_clock::time_point OrderedReplay::deadline() const
{
    // A paced replay waits for the due record's moment as well.
    auto deadline = last_progress_ + options_.stall;
    if (options_.paced) {
        if (const Step *due = step_at(cursor_))
            deadline =
                std::max(deadline, start_ + std::chrono::microseconds(due->time_us - first_time_us_) + options_.stall);
    }
    return deadline;
}

bool OrderedReplay::stalled(const Lane &lane, const Step &mine)
{
    // Waiting for the records to be read is no stall.
    if (reading_) {
        last_progress_ = std::chrono::steady_clock::now();
        return false;
    }
    if (std::chrono::steady_clock::now() < deadline())
        return false;
    diverge({mine.record,
             mine.time_us,
             thread_text(lane.thread) + " waited for its turn at " + describe(mine) + ", which never came",
             due_text(),
             "the library went no further",
             {}});
    run_free_locked();
    return true;
}

// Waits until ready() or the end of the records; a thread that waits for
// the reader lets the others run meanwhile. True when it stepped aside.
template <typename Ready>
bool OrderedReplay::wait_read(std::unique_lock<std::mutex> &lock, Lane &lane, Ready ready)
{
    bool aside = false;
    while (!ready() && !ended_ && !stopped_) {
        if (!aside) {
            step_aside(lane);
            aside = true;
        }
        lane.waiting = true;
        lane.read.wait(lock);
        lane.waiting = false;
    }
    return aside;
}

// A thread that stepped aside without taking a record runs on once the
// thread running now lets it.
void OrderedReplay::retake(std::unique_lock<std::mutex> &lock, Lane &lane)
{
    while (!free_ && !baton_free(lane))
        turn_.wait_for(lock, std::chrono::microseconds(500));
    if (!free_)
        run_here(lane);
}

bool OrderedReplay::wait_turn(std::unique_lock<std::mutex> &lock, std::size_t step, Lane &lane)
{
    step_aside(lane);
    // A thread whose pause is over goes first: it woke before this record.
    while (!free_ && !(cursor_ == step && first_awake() == nullptr && baton_free(lane))) {
        turn_.wait_for(lock, std::chrono::microseconds(500));
        if (!free_ && !(cursor_ == step && first_awake() == nullptr && baton_free(lane)) &&
            stalled(lane, *step_at(step)))
            return false;
    }
    if (free_)
        return false;
    run_here(lane);
    return true;
}

// The step due taken by its thread: it keeps it (the seam reads the op
// after), and what is behind the cursor is dropped.
void OrderedReplay::advance(Lane &lane)
{
    lane.taken = std::move(window_.front());
    window_.pop_front();
    ++first_;
    lane.steps.pop_front();
    ++cursor_;
    last_progress_ = std::chrono::steady_clock::now();
    turn_.notify_all();
    room_made();
}

const OrderedReplay::Step *OrderedReplay::take(Step::Kind kind, const char *what, Fits fits, std::size_t want)
{
    Lane *lane = lane_here();
    std::unique_lock lock(mutex_);
    if (free_)
        return nullptr;
    if (lane == nullptr) {
        diverge({0, 0, what, "a host thread of the capture", "a thread the capture has none of", {}});
        run_free_locked();
        return nullptr;
    }
    // The thread's records end where none is read by the end of the capture.
    wait_read(lock, *lane, [this, lane] { return free_ || !lane->steps.empty(); });
    if (free_)
        return nullptr;
    if (lane->steps.empty()) {
        diverge({0,
                 last_time_us_,
                 std::string(what) + " on " + thread_text(lane->thread),
                 "nothing: the thread's records end before",
                 what,
                 {}});
        run_free_locked();
        return nullptr;
    }
    const std::size_t index = lane->steps.front();
    const Step &step = *step_at(index);
    if (step.kind != kind || (fits != nullptr && !fits(step, want))) {
        diverge(
            {step.record, step.time_us, "the next record of " + thread_text(lane->thread), describe(step), what, {}});
        run_free_locked();
        return nullptr;
    }
    if (!wait_turn(lock, index, *lane))
        return nullptr;
    advance(*lane);
    return &lane->taken;
}

// Whether the call under way on the thread returns in the capture: its next
// record is its return, or the capture shows none.
bool OrderedReplay::return_recorded(std::unique_lock<std::mutex> &lock, Lane &lane)
{
    if (free_)
        return false;
    wait_read(lock, lane, [this, &lane] { return free_ || !lane.steps.empty(); });
    if (free_)
        return false;
    if (!lane.steps.empty()) {
        const Step &next = *step_at(lane.steps.front());
        if (next.kind == Step::Return)
            return true;
        if (next.kind == Step::Entry)
            return false;
        // The library made less of the call than the capture holds: what is
        // due next (its return or its next call) says how it went otherwise.
        wait_read(lock, lane, [this, &lane] { return free_ || lane.calls.front().settled || !reading_; });
        if (free_)
            return false;
    }
    return lane.calls.front().call.return_record != 0;
}

// A pause is over at the first record made at or after its end, and at the
// thread's own next record at the latest: looked for as the records are read.
void OrderedReplay::look_for_wake(Sleeper &sleeper)
{
    if (sleeper.until != none)
        return;
    for (std::size_t i = std::max(sleeper.scanned, first_); i < read_count_; ++i) {
        const Step &step = window_[i - first_];
        if (step.thread == sleeper.lane->thread || step.time_us >= sleeper.end_us) {
            sleeper.until = i;
            return;
        }
    }
    sleeper.scanned = read_count_;
    if (ended_)
        sleeper.until = read_count_;
}

// A thread that pauses sleeps meanwhile: what the other threads did before
// the pause was over happened before the code after it. The other
// operations return at once, and the thread runs on to its next one, where
// it waits for its turn.
void OrderedReplay::rest(std::unique_lock<std::mutex> &lock, Lane &lane, std::int64_t until_us)
{
    if (free_)
        return;
    sleepers_.push_back({&lane, none, until_us, cursor_});
    look_for_wake(sleepers_.back());
    step_aside(lane);
    const auto mine = [this, &lane] {
        return std::find_if(sleepers_.begin(), sleepers_.end(),
                            [&lane](const Sleeper &sleeper) { return sleeper.lane == &lane; });
    };
    while (!free_ && !(first_awake() == &lane && baton_free(lane))) {
        turn_.wait_for(lock, std::chrono::microseconds(500));
        const std::size_t until = mine()->until;
        if (!free_ && until != none && cursor_ < until && until < read_count_ && stalled(lane, *step_at(until)))
            break;
    }
    sleepers_.erase(mine());
    if (!free_)
        run_here(lane);
    turn_.notify_all();
}

// Threads waiting for a lock that is held take it, once it is left, in the
// order of their next records: the order they took it in.
bool OrderedReplay::acquire(const void *section, std::uint8_t which, bool wait)
{
    Lane *lane = lane_here();
    std::unique_lock lock(mutex_);
    Section &held = sections_[section];
    // Whether the capture records the locks taken is known by the thread's
    // next record: its first lock taken is one.
    const bool aside =
        lane != nullptr && !free_ && wait_read(lock, *lane, [this, lane] { return free_ || !lane->steps.empty(); });
    if (has_locks_ && lane != nullptr && !free_) {
        // The capture has every lock taken, in order: each is a turn.
        const std::size_t index = lane->steps.empty() ? none : lane->steps.front();
        const Step *next = index != none ? step_at(index) : nullptr;
        const bool recorded =
            next != nullptr && next->kind == Step::Lock && std::get<RecordedLock>(next->item).lock == which;
        if (!recorded) {
            if (!wait) {
                if (aside)
                    retake(lock, *lane);
                return false; // the try failed as it did
            }
            diverge({next != nullptr ? next->record : 0,
                     next != nullptr ? next->time_us : 0,
                     "the next record of " + thread_text(lane->thread),
                     next != nullptr ? describe(*next) : "nothing",
                     "lock " + std::to_string(which) + " taken",
                     {}});
            run_free_locked();
            return true;
        }
        step_aside(*lane);
        while (!free_ && !(cursor_ == index && first_awake() == nullptr && baton_free(*lane) &&
                           (held.holder == nullptr || held.holder == lane))) {
            turn_.wait_for(lock, std::chrono::microseconds(500));
            if (!free_ && stalled(*lane, *step_at(index)))
                break;
        }
        if (free_)
            return wait;
        advance(*lane);
        held.holder = lane;
        ++held.depth;
        run_here(*lane);
        return true;
    }
    if (aside)
        retake(lock, *lane);
    if (held.holder == nullptr || held.holder == lane || lane == nullptr || free_) {
        if (held.holder == nullptr || held.holder == lane) {
            held.holder = lane;
            ++held.depth;
        }
        return true;
    }
    if (!wait)
        return false;
    held.waiting.push_back(lane);
    step_aside(*lane);
    const auto first_waiting = [&]() {
        const Lane *first = nullptr;
        std::size_t first_next = none;
        for (const Lane *waiter : held.waiting) {
            const std::size_t next = waiter->steps.empty() ? none : waiter->steps.front();
            if (first == nullptr || next < first_next) {
                first = waiter;
                first_next = next;
            }
        }
        return first;
    };
    while (!free_ && !(held.holder == nullptr && first_waiting() == lane && baton_free(*lane)))
        turn_.wait_for(lock, std::chrono::microseconds(500));
    std::erase(held.waiting, lane);
    if (held.holder == nullptr) {
        held.holder = lane;
        held.depth = 1;
    }
    if (!free_)
        run_here(*lane);
    turn_.notify_all();
    return true;
}

void OrderedReplay::release(const void *section)
{
    Lane *lane = lane_here();
    std::lock_guard lock(mutex_);
    Section &held = sections_[section];
    if (held.holder != lane || held.depth == 0)
        return;
    if (--held.depth == 0) {
        held.holder = nullptr;
        turn_.notify_all();
    }
}

// Of the threads whose pause is over, the one whose pause ended first.
const OrderedReplay::Lane *OrderedReplay::first_awake() const
{
    const Sleeper *first = nullptr;
    for (const Sleeper &sleeper : sleepers_) {
        if (sleeper.until <= cursor_ && (first == nullptr || sleeper.end_us < first->end_us))
            first = &sleeper;
    }
    return first != nullptr ? first->lane : nullptr;
}

const UsbOp *OrderedReplay::usb(UsbOp::Kind kind, const char *what)
{
    const Step *step = take(
        Step::Usb, what,
        [](const Step &s, std::size_t k) { return std::get<UsbOp>(s.item).kind == static_cast<UsbOp::Kind>(k); },
        static_cast<std::size_t>(kind));
    return step != nullptr ? &std::get<UsbOp>(step->item) : nullptr;
}

const UsbOp *OrderedReplay::transfer(UsbOp::Kind kind, std::uint8_t endpoint, const std::uint8_t *out, std::size_t size)
{
    char what[64];
    std::snprintf(what, sizeof what, "%s on 0x%02X", name_of(kind), endpoint);
    const UsbOp *op = usb(kind, what);
    if (op != nullptr && kind != UsbOp::Kind::BulkOut) {
        // The board's answers the call acts on, named with a divergence.
        if (Lane *lane = lane_here()) {
            std::lock_guard lock(mutex_);
            lane->answered.push_back(op->record);
        }
    }
    if (op != nullptr && kind == UsbOp::Kind::BulkOut) {
        const RecordBytes wire(out, out + size);
        if (wire != op->data)
            diverge({op->record, op->time_us, what, hex_of(op->data), hex_of(wire), {}});
    }
    return op;
}

const UsbOp *OrderedReplay::control(UsbOp::Kind kind, unsigned value, const char *what)
{
    const UsbOp *op = usb(kind, what);
    if (op != nullptr && op->value != value)
        diverge({op->call_record, op->time_us, what, std::to_string(op->value), std::to_string(value), {}});
    return op;
}

const SerialOp *OrderedReplay::serial(SerialOp::Kind kind, const std::uint8_t *out, std::size_t size, const char *what)
{
    const Step *step = take(
        Step::Serial, what,
        [](const Step &s, std::size_t k) {
            const SerialOp &op = std::get<SerialOp>(s.item);
            const auto wanted = static_cast<SerialOp::Kind>(k);
            return op.kind == wanted || (op.kind == SerialOp::Kind::Failure && op.failed == wanted);
        },
        static_cast<std::size_t>(kind));
    if (step == nullptr)
        return nullptr;
    const SerialOp &op = std::get<SerialOp>(step->item);
    if (kind == SerialOp::Kind::Write && out != nullptr) {
        const RecordBytes bytes(out, out + size);
        if (op.kind == SerialOp::Kind::Write && bytes != op.data)
            diverge({op.record, op.time_us, what, hex_of(op.data), hex_of(bytes), {}});
    }
    return &op;
}

void OrderedReplay::pause(std::uint8_t site, std::uint32_t ms)
{
    const Step *step = take(
        Step::Pause, "a pause",
        [](const Step &s, std::size_t where) { return std::get<RecordedPause>(s.item).site == where; }, site);
    if (options_.paced)
        pace_until(std::chrono::steady_clock::now() + std::chrono::milliseconds(ms));
    Lane *lane = lane_here();
    if (step != nullptr && lane != nullptr) {
        std::unique_lock lock(mutex_);
        rest(lock, *lane, step->time_us + std::int64_t{ms} * 1000);
    }
}

void OrderedReplay::logged(const char *sink, const char *tag, const char *format, const char *text)
{
    // A replay that is itself captured, or a machine without the host's input
    // library: not the cabinet's line, and the recording keeps none of them.
    if (machine_line(format))
        return;
    const std::string replayed = std::string(sink) + " " + tag + ": " + text;
    const Step *step = take(Step::Log, ("the log line \"" + replayed + "\"").c_str(), nullptr, 0);
    if (step == nullptr)
        return;
    const RecordedLine &line = std::get<RecordedLine>(step->item);
    if (line.sink != sink || line.tag != tag || line.text != text)
        diverge({line.record, line.time_us, "log line", line.sink + " " + line.tag + ": " + line.text, replayed, {}});
}

// A paced wait, cut short by a stop.
void OrderedReplay::pace_until(std::chrono::steady_clock::time_point until) const
{
    while (std::chrono::steady_clock::now() < until && (options_.stop == nullptr || !options_.stop->load()))
        std::this_thread::sleep_until(
            std::min(until, std::chrono::steady_clock::now() + std::chrono::milliseconds(20)));
}

void OrderedReplay::host_thread(Lane &lane, const Exports &exports, ReplayObserver *observer)
{
    here = {this, &lane};
    {
        std::lock_guard lock(mutex_);
        lane.kernel_thread = kernel_thread_id();
    }
    for (;;) {
        HostCall call;
        std::int64_t first_us = 0;
        {
            // The thread's next call, once it is read; none at the end of the capture.
            std::unique_lock lock(mutex_);
            wait_read(lock, lane, [&lane] { return !lane.calls.empty(); });
            if (lane.calls.empty() || stopped_)
                break;
            call = lane.calls.front().call;
            first_us = first_time_us_;
            lane.answered.clear();
        }
        if (options_.paced)
            pace_until(start_ + std::chrono::microseconds(call.time_us - first_us));
        const char *what = name_of(call.kind);
        const bool on_road =
            take(
                Step::Entry, what, [](const Step &s, std::size_t record) { return s.record == record; }, call.record) !=
            nullptr;
        const std::optional<std::uint32_t> compared = make_call(exports, call);
        const std::uint32_t result = compared.value_or(0);
        bool has_return = false;
        {
            std::unique_lock lock(mutex_);
            has_return = return_recorded(lock, lane);
        }
        if (has_return) {
            const Step *returned = take(
                Step::Return, (std::string("the return of ") + what).c_str(),
                [](const Step &s, std::size_t entry) { return std::get<HostReturn>(s.item).entry == entry; },
                call.record);
            if (returned != nullptr) {
                const HostReturn &done = std::get<HostReturn>(returned->item);
                if (on_road && compared && *compared != done.result) {
                    std::lock_guard lock(mutex_);
                    diverge(
                        {done.record, call.time_us, what, word_text(done.result), word_text(result), lane.answered});
                }
            }
        }
        HostCall recorded;
        {
            std::unique_lock lock(mutex_);
            // The observer is told how the call ended in the capture.
            if (observer != nullptr)
                wait_read(lock, lane, [this, &lane] { return lane.calls.front().settled || !reading_; });
            recorded = lane.calls.front().call;
            lane.calls.pop_front();
            --queued_calls_;
            room_made();
        }
        if (observer != nullptr)
            observer->called(recorded, result);
    }
    std::lock_guard lock(mutex_);
    step_aside(lane);
    ++finished_threads_;
    read_.notify_all();
    here = {};
}

void OrderedReplay::leftovers()
{
    std::lock_guard lock(mutex_);
    if (free_)
        return;
    if (const Step *step = step_at(cursor_)) {
        diverge({step->record,
                 step->time_us,
                 describe(*step) + " on " + thread_text(step->thread) + ", never made by the library",
                 describe(*step),
                 "nothing",
                 {}});
    }
}

void OrderedReplay::run(const Exports &exports, ReplayObserver *observer)
{
    active = this;
    host::receive_lines(forward, nullptr);
    // The capture starts inside kiv_io_init: the sinks are set before it.
    host::set_sinks(exports);
    std::vector<std::thread> threads;
    {
        std::unique_lock lock(mutex_);
        start_ = last_progress_ = std::chrono::steady_clock::now();
        for (;;) {
            // A thread for each recorded host thread, from its first call read.
            while (threads.size() < thread_order_.size()) {
                Lane &lane = lanes_.at(thread_order_[threads.size()]);
                threads.emplace_back([this, &lane, &exports, observer] { host_thread(lane, exports, observer); });
            }
            if ((ended_ || stopped_) && finished_threads_ == threads.size())
                break;
            if (options_.stop != nullptr && options_.stop->load() && !stopped_) {
                stopped_ = stop_reading_ = true;
                run_free_locked();
            }
            // Nothing is read further and no thread takes the record due: no
            // thread waits for a turn that would say so, so it is said here.
            if (!free_ && !ended_ && !reading_ && std::chrono::steady_clock::now() > deadline() + options_.stall) {
                if (const Step *due = step_at(cursor_))
                    diverge({due->record,
                             due->time_us,
                             describe(*due) + " on " + thread_text(due->thread) + ", never made by the library",
                             describe(*due),
                             "nothing",
                             {}});
                run_free_locked();
            }
            read_.wait_for(lock, std::chrono::milliseconds(10));
        }
    }
    for (std::thread &thread : threads)
        thread.join();
    leftovers();
    host::receive_lines(nullptr, nullptr);
    active = nullptr;
    std::lock_guard lock(mutex_);
    if (error_)
        std::rethrow_exception(error_);
}

} // namespace sim
