#include "facts.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string_view>

namespace testmenu {

const char *name_of(LampDecision decision)
{
    switch (decision) {
    case LampDecision::Undecided:
        return "undecided";
    case LampDecision::Detecting:
        return "detecting";
    case LampDecision::SD:
        return "SD";
    case LampDecision::HD:
        return "HD";
    }
    return "?";
}

// Lists the set bits from the lowest up: 0x00010001 gives "0 16", and 0 gives "-".
std::string bit_list(std::uint32_t word)
{
    std::string text;
    for (int bit = 0; bit < 32; ++bit) {
        if ((word & (1u << bit)) == 0)
            continue;
        if (!text.empty())
            text += ' ';
        text += std::to_string(bit);
    }
    return text.empty() ? "-" : text;
}

std::string wall_time(WallClock::time_point at)
{
    const std::time_t seconds = WallClock::to_time_t(at);
    const auto millis =
        std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count() % 1000;
    std::tm local{};
#ifdef _WIN32
    // The two functions take their arguments in opposite order.
    localtime_s(&local, &seconds);
#else
    localtime_r(&seconds, &local);
#endif
    char text[48];
    const std::size_t length = std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
    // Written over the terminator strftime left at `length`, so the milliseconds join the seconds:
    // ".007" for 7.
    std::snprintf(text + length, sizeof text - length, ".%03d", static_cast<int>(millis));
    return text;
}

namespace {
// "Sending watchdog and initialize packets 3/21": the text before the count,
// the count and its end.
struct Progress {
    std::string key;
    long done = 0, total = 0;
};

// Accepts only text that ends in a space, digits, a slash and digits. "packets 3/21" gives the key
// "packets", done 3 and total 21; "a/b" or "packets 3/" gives nullopt and is logged as an ordinary
// line.
std::optional<Progress> progress_of(const std::string &text)
{
    const auto space = text.rfind(' ');
    const auto slash = text.rfind('/');
    if (space == std::string::npos || slash == std::string::npos || slash < space + 2 || slash + 1 >= text.size())
        return std::nullopt;
    const auto digits = [&](std::size_t from, std::size_t to) {
        for (std::size_t i = from; i < to; ++i)
            if (!std::isdigit(static_cast<unsigned char>(text[i])))
                return false;
        return to > from;
    };
    if (!digits(space + 1, slash) || !digits(slash + 1, text.size()))
        return std::nullopt;
    return Progress{text.substr(0, space), std::atol(text.c_str() + space + 1), std::atol(text.c_str() + slash + 1)};
}
} // namespace

// The two start times form a pair: add_problem() turns a steady clock time into wall time by its
// distance from start_. `start` should therefore be taken just before this object is made.
Facts::Facts(Clock::time_point start) : start_(start), start_wall_(WallClock::now()), state_since_(start) {}

void Facts::init_started(Clock::time_point at)
{
    std::lock_guard lock(mutex_);
    init_start_ = at;
    state_since_ = at;
}

void Facts::init_finished(bool found, Clock::time_point at)
{
    unsigned detections = 0;
    {
        std::lock_guard lock(mutex_);
        init_end_ = at;
        init_found_ = found;
        detections = detections_;
        // The detections made so far belong to the start-up. Kept here and in detections_seen_,
        // they are not counted as searches by snapshot() or by the next poll.
        init_detections_ = detections_;
    }
    std::lock_guard lock(poll_mutex_);
    detections_seen_ = detections;
}

void Facts::polled(std::uint32_t word, Clock::time_point at)
{
    unsigned detections = 0;
    {
        std::lock_guard lock(mutex_);
        detections = detections_;
    }
    std::vector<std::pair<std::string, Clock::time_point>> flags;
    std::unique_lock lock(poll_mutex_);
    ++polls_;
    last_any_poll_ = at;
    // A poll that ran a detection found no board open: a search, whose time
    // is the detection's, not a poll period.
    if (detections != detections_seen_) {
        detections_seen_ = detections;
        ++searches_;
        last_poll_.reset();
    } else {
        if (last_poll_) {
            const auto period = std::chrono::duration<float, std::micro>(at - *last_poll_).count();
            periods_us_[periods_ % period_window] = period;
            ++periods_;
        }
        last_poll_ = at;
        last_answered_ = at;
    }
    if (word != pad_ || polls_ == 1) {
        if (word != pad_) {
            last_change_ = at;
            if (pad_check_running_)
                for (std::size_t index : pad_check_->changed(word, at))
                    flags.emplace_back(pad_check_->flag_problem(index), at);
        }
        pad_ = word;
        if (changes_size_ == change_capacity) {
            changes_begin_ = (changes_begin_ + 1) % change_capacity;
            --changes_size_;
            ++changes_dropped_;
        }
        changes_[(changes_begin_ + changes_size_) % change_capacity] = {polls_, word};
        ++changes_size_;
    }
    if (pad_check_running_) {
        for (std::size_t index : pad_check_->advance(at))
            flags.emplace_back(pad_check_->flag_problem(index), pad_check_->entries(at)[index].stuck_at.value_or(at));
        // Every input seen: the check is done.
        if (pad_check_->complete())
            pad_check_running_ = false;
    }
    lock.unlock();
    for (const auto &[text, when] : flags)
        problem("pad check", text, when);
}

void Facts::logged(const char *sink, const char *tag, const char *text)
{
    const Clock::time_point now = Clock::now();
    std::lock_guard lock(mutex_);
    const std::string sink_text = sink;
    // Each detection tries the three models in turn, and each model not on
    // the bus logs a warning even when another is found: those are steps of
    // the search, whose failure is its own error line.
    static const std::string no_match = "Libusb: no match for ";
    // A search that finds nothing is part of a loss, or of the start without
    // a board: each of those is one problem of its own, not one a search.
    static const std::string none_found = "No supported boards found!";
    if ((sink_text == "warning" && std::string_view(text).substr(0, no_match.size()) != no_match) ||
        (sink_text == "error" && text != none_found))
        add_problem(sink_text + " " + tag, text, now);
    link_line(sink_text, text, now);

    const std::size_t recent = std::min(log_.size(), log_window);
    const auto window = log_.end() - static_cast<std::ptrdiff_t>(recent);
    if (const auto progress = progress_of(text)) {
        // One line for a run of progress lines; a run that starts again
        // counts on the same line.
        for (auto it = log_.end(); it != window;) {
            --it;
            if (!it->progress || it->tag != tag || it->sink != sink_text)
                continue;
            const auto before = progress_of(it->text);
            if (!before || before->key != progress->key)
                continue;
            if (progress->done <= before->done)
                ++it->count;
            it->text = text;
            it->progress_done = progress->done >= progress->total;
            detection_line(it->text);
            return;
        }
    }
    // A disconnected cabinet repeats the same few lines on every poll: match
    // a new line against the last few entries, not only the very last.
    for (auto it = window; it != log_.end(); ++it) {
        if (!it->progress && it->text == text && it->tag == tag && it->sink == sink_text) {
            ++it->count;
            detection_line(it->text);
            return;
        }
    }
    if (log_.size() == log_capacity)
        log_.pop_front();
    LogEntry entry{++log_serial_, sink_text, tag, text, 1};
    if (const auto progress = progress_of(text)) {
        entry.progress = true;
        entry.progress_done = progress->done >= progress->total;
    }
    log_.push_back(std::move(entry));
    detection_line(log_.back().text);
}

void Facts::link_line(const std::string &sink, const std::string &text, Clock::time_point at)
{
    const auto starts = [&](const char *lead) { return text.rfind(lead, 0) == 0; };
    if (starts("Python23IO Flushing Read buffer")) {
        flush_expected_ = true;
    } else if (starts("Python23IO must have given up sending data we need")) {
        if (flush_expected_) {
            flush_expected_ = false;
            return;
        }
        ++link_.short_reads;
        add_problem("link", "short read: " + text, at);
    } else if (starts("Something is fishy, asking again")) {
        ++link_.second_attempts;
        add_problem("link", "second attempt: the response came short, the library asks again", at);
    } else if (starts("2nd attempt full response is ")) {
        int received = 0, expected = 0;
        if (std::sscanf(text.c_str(), "2nd attempt full response is %d/%d", &received, &expected) == 2 &&
            received < expected) {
            ++link_.give_ups;
            add_problem("link", "give-up: " + text, at);
        }
    } else if (starts("Python23IO message to send was truncated")) {
        ++link_.short_writes;
        add_problem("link", "short write: " + text, at);
    } else if (sink == "warning" && (starts("EXTIO port ") || starts("EXTIO frame dropped"))) {
        ++link_.extio_failures;
        extio_failure_ = text;
    } else if (sink == "error" && text == "No supported boards found!" && successes_ == 0 && failed_ == 1) {
        add_problem("board", "no board found by kiv_io_init; the polls go on searching", at);
    }
}

void Facts::detection_line(const std::string &text)
{
    // Each detection ends in the board type it found, -1 for none: the
    // model is that row of the library's board table.
    static const std::string board_type = "Board type is ";
    const Clock::time_point now = Clock::now();
    if (text.rfind(board_type, 0) == 0) {
        ++detections_;
        if (connected_) {
            ++losses_;
            state_since_ = now;
            // The detection of the poll that lost it is the first search.
            searches_at_state_ = static_cast<long>(detections_) - 1;
            // The board went after the last poll it answered.
            Loss loss;
            loss.model = model_;
            {
                std::lock_guard poll_lock(poll_mutex_);
                loss.at = last_answered_.value_or(now);
            }
            loss.at = std::max(loss.at, connected_since_);
            loss.wall = start_wall_ + std::chrono::duration_cast<WallClock::duration>(loss.at - start_);
            connected_before_ += loss.at - std::max(connected_since_, init_end_.value_or(connected_since_));
            if (timeline_.size() == timeline_capacity)
                timeline_.erase(timeline_.begin());
            timeline_.push_back(loss);
            loss_first_detection_ = static_cast<long>(detections_);
            add_problem("board", model_ + " lost at " + wall_time(loss.wall) + ": the poll gave up", loss.at);
        }
        connected_ = false;
        const BoardType type = board_type_of(std::atol(text.c_str() + board_type.size()));
        board_type_ = type;
        if (type == BoardType::NoBoard) {
            ++failed_;
            lamp_model_.detected(BoardType::NoBoard, hd_variant_, now);
            return;
        }
        model_ = model_name(type);
        connected_since_ = now;
        extio_failure_.reset();
        if (!timeline_.empty() && !timeline_.back().back_at) {
            timeline_.back().back_at = now;
            timeline_.back().searches = static_cast<long>(detections_) - loss_first_detection_ + 1;
            timeline_.back().back_model = model_;
        }
        connected_ = true;
        state_since_ = now;
        ++successes_;
        // The library reads the settings in the same detection.
        hd_variant_ = read_hd_variant(hd_variant_);
        extio_port_ = read_extio_port();
        lamp_model_.detected(type, hd_variant_, now);
    } else if (text == "detecting lights...") {
        if (lamps_ == LampDecision::Undecided)
            lamps_ = LampDecision::Detecting;
    } else if (text == "detected sd lights") {
        lamps_ = LampDecision::SD;
        lamp_model_.decided_sd();
    } else if (text == "detected hd lights") {
        lamps_ = LampDecision::HD;
        lamp_model_.decided_hd();
    }
}

// The caller holds mutex_. A problem with the same source and text is counted up in place and
// given a new serial, so the order in the list is that of first appearance and only the serial
// tells which is latest.
void Facts::add_problem(const std::string &source, const std::string &text, Clock::time_point at)
{
    const WallClock::time_point wall = start_wall_ + std::chrono::duration_cast<WallClock::duration>(at - start_);
    for (auto it = problems_.rbegin(); it != problems_.rend(); ++it) {
        if (it->text == text && it->source == source) {
            it->serial = ++problem_serial_;
            ++it->count;
            it->last = at;
            it->last_wall = wall;
            return;
        }
    }
    if (problems_.size() == problem_capacity)
        problems_.pop_front();
    problems_.push_back(Problem{++problem_serial_, source, text, 1, at, at, wall, wall});
}

void Facts::problem(const std::string &source, const std::string &text, Clock::time_point at)
{
    std::lock_guard lock(mutex_);
    add_problem(source, text, at);
}

void Facts::dismiss_problem()
{
    std::lock_guard lock(mutex_);
    // Hides the problems up to this serial. One that happens again gets a higher serial and shows
    // once more.
    dismissed_ = problem_serial_;
}

// Moves the lamp model on as well as answering, so it must be called once for each word sent,
// before the word goes out.
LampModel::P3io Facts::will_set_p3io(std::uint32_t word)
{
    std::lock_guard lock(mutex_);
    return lamp_model_.set_p3io(word, Clock::now());
}

LampModel::Extio Facts::will_set_extio(std::uint32_t word)
{
    std::lock_guard lock(mutex_);
    return lamp_model_.set_extio(word);
}

void Facts::lamp_set(LampRoad road)
{
    std::lock_guard lock(mutex_);
    (road.which == LampRoad::Word::P3IO ? p3io_ : extio_) = road.word;
    board_ = road.board;
    extio_board_ = road.extio;
    if (road.override_frame)
        ++override_frames_;
    if (roads_.size() == road_capacity)
        roads_.pop_front();
    // The serials run on through drain(), so a road keeps a unique number.
    road.serial = ++road_serial_;
    roads_.push_back(std::move(road));
}

void Facts::boards_seen(std::optional<BoardLamps> board, std::optional<ExtioLamps> extio)
{
    std::lock_guard lock(mutex_);
    // Replaces both readings, also with nullopt, so an old reading doesn't linger.
    board_ = board;
    extio_board_ = extio;
}

void Facts::start_pad_check(std::vector<Input> inputs)
{
    std::lock_guard lock(poll_mutex_);
    // Replaces any earlier check. Under the poll lock no poll can slip in between reading pad_ and
    // starting the check.
    pad_check_.emplace(std::move(inputs), pad_, Clock::now());
    pad_check_running_ = true;
}

void Facts::stop_pad_check()
{
    std::lock_guard lock(poll_mutex_);
    // The check itself is kept, so snapshot() can still show its results.
    pad_check_running_ = false;
}

unsigned Facts::failed_detections() const
{
    std::lock_guard lock(mutex_);
    return failed_;
}

unsigned Facts::boards_found() const
{
    std::lock_guard lock(mutex_);
    return successes_;
}

bool Facts::pad_check_running() const
{
    std::lock_guard lock(poll_mutex_);
    return pad_check_running_;
}

LampTable Facts::lamp_table() const
{
    std::lock_guard lock(mutex_);
    return lamp_model_.table();
}

bool Facts::hd_lamps() const
{
    std::lock_guard lock(mutex_);
    return lamp_model_.hd_cabinet();
}

long Facts::answered_polls() const
{
    std::lock_guard lock(poll_mutex_);
    // Polls that ran a detection got no answer from a board, so they are taken off.
    return polls_ - searches_;
}

Facts::Snapshot Facts::snapshot() const
{
    Snapshot shot;
    shot.start = start_;
    shot.start_wall = start_wall_;
    std::vector<float> periods;
    {
        std::lock_guard lock(poll_mutex_);
        shot.taken = Clock::now();
        shot.polls = polls_;
        shot.searches = searches_;
        shot.last_poll = last_any_poll_;
        shot.pad = pad_;
        shot.last_change = last_change_;
        const std::size_t stored = std::min(periods_, period_window);
        periods.assign(periods_us_.begin(), periods_us_.begin() + static_cast<std::ptrdiff_t>(stored));
        shot.pad_check = pad_check_;
        shot.pad_check_running = pad_check_running_;
        shot.answered = polls_ - searches_;
        if (last_answered_)
            shot.silent_s = std::max(0.0, std::chrono::duration<double>(shot.taken - *last_answered_).count());
    }
    shot.periods = periods.size();
    if (!periods.empty()) {
        double sum = 0;
        for (float p : periods)
            sum += p;
        // Live: the time since the last answered poll counts as a period
        // under way, so that the rate falls as soon as the polls stop.
        shot.window_rate_hz = sum > 0 ? periods.size() * 1e6 / sum : 0;
        sum += shot.silent_s * 1e6;
        shot.rate_hz = sum > 0 ? periods.size() * 1e6 / sum : 0;
        std::sort(periods.begin(), periods.end());
        const auto at = [&](double q) {
            const auto index = std::min(periods.size() - 1, static_cast<std::size_t>(q * periods.size()));
            return periods[index] / 1000.0;
        };
        shot.p50_ms = at(0.50);
        shot.p99_ms = at(0.99);
    }
    std::lock_guard lock(mutex_);
    shot.init_start = init_start_;
    shot.init_end = init_end_;
    shot.init_found = init_found_;
    shot.model = model_;
    shot.connected = connected_;
    shot.ever_found = successes_ > 0;
    shot.found = successes_;
    shot.failed_detections = failed_;
    shot.losses = losses_;
    shot.reconnections = successes_ > 0 ? successes_ - 1 : 0;
    shot.state_since = state_since_;
    // Searches are the detections of polls: those after kiv_io_init's own,
    // counted from the loss that began this state.
    if (!connected_ && init_end_) {
        shot.searches_in_state = static_cast<long>(detections_) - std::max(searches_at_state_, init_detections_);
        shot.searches_since = std::max(state_since_, *init_end_);
    }
    shot.lamps = lamps_;
    shot.board_type = board_type_;
    shot.timeline = timeline_;
    shot.link = link_;
    shot.extio_port = extio_port_;
    shot.extio_failure = extio_failure_;
    if (!connected_)
        shot.silent_s = 0;
    if (init_end_) {
        const Clock::time_point end = std::max(shot.last_poll.value_or(shot.taken), *init_end_);
        Clock::duration connected = connected_before_;
        if (connected_)
            connected += end - std::max(connected_since_, *init_end_);
        shot.connected_s = std::chrono::duration<double>(connected).count();
        shot.disconnected_s = std::max(0.0, std::chrono::duration<double>(end - *init_end_).count() - shot.connected_s);
    }
    shot.table = lamp_model_.table();
    shot.table_switched_at = lamp_model_.switched_at();
    shot.table_switched_by = lamp_model_.switched_by();
    shot.p3io = p3io_;
    shot.extio = extio_;
    shot.extio_sent = lamp_model_.extio_sent();
    shot.board = board_;
    shot.extio_board = extio_board_;
    shot.override_frames = override_frames_;
    shot.log.assign(log_.begin(), log_.end());
    shot.problems.assign(problems_.begin(), problems_.end());
    for (const Problem &problem : problems_)
        if (problem.serial > dismissed_ && (!shot.status || problem.serial > shot.status->serial))
            shot.status = problem;
    return shot;
}

// Each event is handed out once, so there should be a single reader. Pad changes come out oldest
// first, and pads_dropped covers the time since the last call.
Facts::Events Facts::drain()
{
    Events events;
    {
        std::lock_guard lock(poll_mutex_);
        events.pads.reserve(changes_size_);
        for (std::size_t i = 0; i < changes_size_; ++i)
            events.pads.push_back(changes_[(changes_begin_ + i) % change_capacity]);
        events.pads_dropped = changes_dropped_;
        changes_begin_ = changes_size_ = changes_dropped_ = 0;
    }
    std::lock_guard lock(mutex_);
    events.roads.assign(roads_.begin(), roads_.end());
    roads_.clear();
    return events;
}

} // namespace testmenu
