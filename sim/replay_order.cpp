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

OrderedReplay::OrderedReplay(Recording recording, OrderOptions options)
    : recording_(std::move(recording)), options_(std::move(options))
{
    const auto lane_of = [this](std::uint32_t thread) -> Lane & {
        auto [it, added] = lanes_.try_emplace(thread);
        if (added) {
            it->second.thread = thread;
            thread_order_.push_back(thread);
        }
        return it->second;
    };
    for (std::size_t i = 0; i < recording_.calls.size(); ++i) {
        const HostCall &call = recording_.calls[i];
        lane_of(call.thread).calls.push_back(i);
        steps_.push_back({Step::Entry, call.record, call.time_us, call.time_us, call.thread, i});
        if (call.return_record != 0)
            steps_.push_back({Step::Return, call.return_record, call.returned_us, call.returned_us, call.thread, i});
    }
    for (std::size_t i = 0; i < recording_.usb.size(); ++i) {
        const UsbOp &op = recording_.usb[i];
        steps_.push_back({Step::Usb, op.call_record != 0 ? op.call_record : op.record, op.time_us,
                          std::min(op.started_us, op.time_us), op.thread, i});
    }
    for (std::size_t i = 0; i < recording_.serial.size(); ++i) {
        const SerialOp &op = recording_.serial[i];
        steps_.push_back({Step::Serial, op.record, op.time_us, op.time_us, op.thread, i});
    }
    for (std::size_t i = 0; i < recording_.pauses.size(); ++i) {
        const RecordedPause &pause = recording_.pauses[i];
        steps_.push_back({Step::Pause, pause.record, pause.time_us, pause.time_us, pause.thread, i});
    }
    for (std::size_t i = 0; i < recording_.locks.size(); ++i) {
        const RecordedLock &taken = recording_.locks[i];
        steps_.push_back({Step::Lock, taken.record, taken.time_us, taken.time_us, taken.thread, i});
    }
    // A log line shows where the code that made it ran.
    for (std::size_t i = 0; i < recording_.log.size(); ++i) {
        const RecordedLine &line = recording_.log[i];
        steps_.push_back({Step::Log, line.record, line.time_us, line.time_us, line.thread, i});
    }
    std::sort(steps_.begin(), steps_.end(), [](const Step &a, const Step &b) { return a.record < b.record; });
    for (std::size_t i = 0; i < steps_.size(); ++i)
        lane_of(steps_[i].thread).steps.push_back(i);
    if (!recording_.calls.empty())
        first_time_us_ = recording_.calls.front().time_us;
}

std::unique_ptr<OrderedReplay> OrderedReplay::from_file(const std::string &path, OrderOptions options)
{
    return std::make_unique<OrderedReplay>(read_recording(read_capture(path)), std::move(options));
}

std::optional<std::string> OrderedReplay::settings_text() const
{
    static const char *const keys[] = {"io", "setting", "extio", "hd"};
    if (recording_.settings.empty()) {
        // An older capture: the EXTIO road from what the library did.
        std::string port = "VNONE";
        const auto named = std::find_if(recording_.serial.begin(), recording_.serial.end(), [](const SerialOp &op) {
            return op.kind == SerialOp::Kind::ChangePort || op.kind == SerialOp::Kind::Open;
        });
        if (named != recording_.serial.end())
            port = named->port;
        else if (std::any_of(recording_.usb.begin(), recording_.usb.end(), [](const UsbOp &op) {
                     return op.kind == UsbOp::Kind::BulkOut && op.data.size() >= 4 && op.data[3] == 0x38;
                 }))
            port = "VCOM1"; // the pass-through opens with command 0x38
        return sim::settings_text(port, options_.hd_variant.value_or("0"));
    }
    const RecordedSettings &read = recording_.settings.front();
    if (!read.from_file && !options_.hd_variant)
        return std::nullopt;
    std::string text;
    for (std::size_t i = 0; i < 4 && i < read.values.size(); ++i) {
        const std::string value = i == 3 && options_.hd_variant ? *options_.hd_variant : read.values[i];
        text += std::string(keys[i]) + "=" + value + "\n";
    }
    return text;
}

std::vector<std::uint32_t> OrderedReplay::threads() const { return thread_order_; }

std::string OrderedReplay::describe(const Step &step) const
{
    switch (step.kind) {
    case Step::Entry:
        return std::string("the call of ") + name_of(recording_.calls[step.index].kind);
    case Step::Return:
        return std::string("the return of ") + name_of(recording_.calls[step.index].kind);
    case Step::Usb: {
        const UsbOp &op = recording_.usb[step.index];
        char text[64];
        if (op.endpoint != 0)
            std::snprintf(text, sizeof text, "%s on 0x%02X", name_of(op.kind), op.endpoint);
        else
            std::snprintf(text, sizeof text, "%s", name_of(op.kind));
        return text;
    }
    case Step::Serial:
        return name_of(recording_.serial[step.index].kind);
    case Step::Pause:
        return "a pause of " + std::to_string(recording_.pauses[step.index].ms) + " ms";
    case Step::Lock:
        return "lock " + std::to_string(recording_.locks[step.index].lock) + " taken" +
               (recording_.locks[step.index].by_try ? " by a try" : "");
    case Step::Log: {
        const RecordedLine &line = recording_.log[step.index];
        return "the log line \"" + line.sink + " " + line.tag + ": " + line.text + "\"";
    }
    }
    return "?";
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

bool OrderedReplay::stalled(const Lane &lane, const Step &mine)
{
    // A paced replay waits for the due record's moment as well.
    auto deadline = last_progress_ + options_.stall;
    if (options_.paced && cursor_ < steps_.size()) {
        const auto due = start_ + std::chrono::microseconds(steps_[cursor_].time_us - first_time_us_);
        deadline = std::max(deadline, due + options_.stall);
    }
    if (std::chrono::steady_clock::now() < deadline)
        return false;
    std::string due = "nothing";
    if (cursor_ < steps_.size()) {
        const Step &next = steps_[cursor_];
        due = "record " + std::to_string(next.record) + ", " + describe(next) + " on " + thread_text(next.thread) +
              ", never made";
    }
    diverge({mine.record,
             mine.time_us,
             thread_text(lane.thread) + " waited for its turn at " + describe(mine) + ", which never came",
             due,
             "the library went no further",
             {}});
    run_free_locked();
    return true;
}

bool OrderedReplay::wait_turn(std::unique_lock<std::mutex> &lock, std::size_t step, Lane &lane)
{
    step_aside(lane);
    // A thread whose pause is over goes first: it woke before this record.
    while (!free_ && !(cursor_ == step && first_awake() == nullptr && baton_free(lane))) {
        turn_.wait_for(lock, std::chrono::microseconds(500));
        if (!free_ && !(cursor_ == step && first_awake() == nullptr && baton_free(lane)) && stalled(lane, steps_[step]))
            return false;
    }
    if (free_)
        return false;
    run_here(lane);
    return true;
}

const OrderedReplay::Step *OrderedReplay::take(Step::Kind kind, const char *what,
                                               bool (*fits)(const OrderedReplay &, const Step &, int), int want)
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
    if (lane->next >= lane->steps.size()) {
        diverge({0,
                 steps_.empty() ? 0 : steps_.back().time_us,
                 std::string(what) + " on " + thread_text(lane->thread),
                 "nothing: the thread's records end before",
                 what,
                 {}});
        run_free_locked();
        return nullptr;
    }
    const std::size_t index = lane->steps[lane->next];
    const Step &step = steps_[index];
    if (step.kind != kind || (fits != nullptr && !fits(*this, step, want))) {
        diverge(
            {step.record, step.time_us, "the next record of " + thread_text(lane->thread), describe(step), what, {}});
        run_free_locked();
        return nullptr;
    }
    if (!wait_turn(lock, index, *lane))
        return nullptr;
    ++cursor_;
    ++lane->next;
    last_progress_ = std::chrono::steady_clock::now();
    turn_.notify_all();
    return &step;
}

// A thread that pauses sleeps meanwhile: what the other threads did before
// the pause was over happened before the code after it. The other
// operations return at once, and the thread runs on to its next one, where
// it waits for its turn.
void OrderedReplay::rest(std::unique_lock<std::mutex> &lock, Lane &lane, std::int64_t until_us)
{
    if (free_)
        return;
    std::size_t until = lane.next < lane.steps.size() ? lane.steps[lane.next] : steps_.size();
    for (std::size_t i = cursor_; i < until; ++i) {
        if (steps_[i].time_us >= until_us) {
            until = i;
            break;
        }
    }
    sleepers_.push_back({&lane, until, until_us});
    step_aside(lane);
    while (!free_ && !(first_awake() == &lane && baton_free(lane))) {
        turn_.wait_for(lock, std::chrono::microseconds(500));
        if (cursor_ < until && until < steps_.size() && stalled(lane, steps_[until]))
            break;
    }
    std::erase_if(sleepers_, [&lane](const Sleeper &sleeper) { return sleeper.lane == &lane; });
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
    if (!recording_.locks.empty() && lane != nullptr && !free_) {
        // The capture has every lock taken, in order: each is a turn.
        const std::size_t index = lane->next < lane->steps.size() ? lane->steps[lane->next] : steps_.size();
        const bool recorded = index < steps_.size() && steps_[index].kind == Step::Lock &&
                              recording_.locks[steps_[index].index].lock == which;
        if (!recorded) {
            if (!wait)
                return false; // the try failed as it did
            diverge({index < steps_.size() ? steps_[index].record : 0,
                     index < steps_.size() ? steps_[index].time_us : 0,
                     "the next record of " + thread_text(lane->thread),
                     index < steps_.size() ? describe(steps_[index]) : "nothing",
                     "lock " + std::to_string(which) + " taken",
                     {}});
            run_free_locked();
            return true;
        }
        step_aside(*lane);
        while (!free_ && !(cursor_ == index && first_awake() == nullptr && baton_free(*lane) &&
                           (held.holder == nullptr || held.holder == lane))) {
            turn_.wait_for(lock, std::chrono::microseconds(500));
            if (stalled(*lane, steps_[index]))
                break;
        }
        if (free_)
            return wait;
        ++cursor_;
        ++lane->next;
        last_progress_ = std::chrono::steady_clock::now();
        held.holder = lane;
        ++held.depth;
        run_here(*lane);
        turn_.notify_all();
        return true;
    }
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
        std::size_t first_next = steps_.size() + 1;
        for (const Lane *waiter : held.waiting) {
            const std::size_t next = waiter->next < waiter->steps.size() ? waiter->steps[waiter->next] : steps_.size();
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
        [](const OrderedReplay &replay, const Step &s, int k) {
            return replay.recording_.usb[s.index].kind == static_cast<UsbOp::Kind>(k);
        },
        static_cast<int>(kind));
    return step != nullptr ? &recording_.usb[step->index] : nullptr;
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
        [](const OrderedReplay &replay, const Step &s, int k) {
            const SerialOp &op = replay.recording_.serial[s.index];
            const auto wanted = static_cast<SerialOp::Kind>(k);
            return op.kind == wanted || (op.kind == SerialOp::Kind::Failure && op.failed == wanted);
        },
        static_cast<int>(kind));
    if (step == nullptr)
        return nullptr;
    const SerialOp &op = recording_.serial[step->index];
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
        [](const OrderedReplay &replay, const Step &s, int where) {
            return replay.recording_.pauses[s.index].site == where;
        },
        site);
    if (options_.paced)
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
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
    const RecordedLine &line = recording_.log[step->index];
    if (line.sink != sink || line.tag != tag || line.text != text)
        diverge({line.record, line.time_us, "log line", line.sink + " " + line.tag + ": " + line.text, replayed, {}});
}

void OrderedReplay::host_thread(Lane &lane, const Exports &exports, ReplayObserver *observer)
{
    here = {this, &lane};
    {
        std::lock_guard lock(mutex_);
        lane.kernel_thread = kernel_thread_id();
    }
    for (std::size_t index : lane.calls) {
        const HostCall &call = recording_.calls[index];
        if (options_.paced)
            std::this_thread::sleep_until(start_ + std::chrono::microseconds(call.time_us - first_time_us_));
        const char *what = name_of(call.kind);
        {
            std::lock_guard lock(mutex_);
            lane.answered.clear();
        }
        const bool on_road =
            take(
                Step::Entry, what,
                [](const OrderedReplay &, const Step &s, int i) { return s.index == static_cast<std::size_t>(i); },
                static_cast<int>(index)) != nullptr;
        std::uint32_t result = 0;
        bool compared = false;
        switch (call.kind) {
        case HostCall::Kind::SetLoggers:
            host::set_sinks(exports);
            break;
        case HostCall::Kind::Init:
            result = exports.init(nullptr, nullptr, nullptr) ? 1 : 0;
            compared = true;
            break;
        case HostCall::Kind::ReadPad:
            result = exports.read_pad();
            compared = true;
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
        if (call.return_record != 0) {
            const bool returned =
                take(
                    Step::Return, (std::string("the return of ") + what).c_str(),
                    [](const OrderedReplay &, const Step &s, int i) { return s.index == static_cast<std::size_t>(i); },
                    static_cast<int>(index)) != nullptr;
            if (on_road && returned && compared && result != call.result) {
                std::lock_guard lock(mutex_);
                diverge(
                    {call.return_record, call.time_us, what, word_text(call.result), word_text(result), lane.answered});
            }
        }
        if (observer != nullptr)
            observer->called(call, result);
    }
    std::lock_guard lock(mutex_);
    step_aside(lane);
    here = {};
}

void OrderedReplay::leftovers()
{
    std::lock_guard lock(mutex_);
    if (free_)
        return;
    if (cursor_ < steps_.size()) {
        const Step &step = steps_[cursor_];
        diverge({step.record,
                 step.time_us,
                 describe(step) + " on " + thread_text(step.thread) + ", never made by the library",
                 describe(step),
                 "nothing",
                 {}});
        return;
    }
}

void OrderedReplay::run(const Exports &exports, ReplayObserver *observer)
{
    active = this;
    host::receive_lines(forward, nullptr);
    // The capture starts inside kiv_io_init: the sinks are set before it.
    host::set_sinks(exports);
    {
        std::lock_guard lock(mutex_);
        start_ = last_progress_ = std::chrono::steady_clock::now();
    }
    std::vector<std::thread> threads;
    for (std::uint32_t thread : thread_order_) {
        Lane &lane = lanes_.at(thread);
        if (!lane.calls.empty())
            threads.emplace_back([this, &lane, &exports, observer] { host_thread(lane, exports, observer); });
    }
    for (std::thread &thread : threads)
        thread.join();
    leftovers();
    host::receive_lines(nullptr, nullptr);
    active = nullptr;
}

} // namespace sim
