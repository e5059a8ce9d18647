#include "facts.h"

#include <algorithm>
#include <cstdlib>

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

Facts::Facts(Clock::time_point start) : start_(start) {}

void Facts::polled(std::uint32_t word, Clock::time_point at)
{
    std::lock_guard lock(poll_mutex_);
    ++polls_;
    if (last_poll_) {
        const auto period = std::chrono::duration<float, std::micro>(at - *last_poll_).count();
        periods_us_[periods_ % period_window] = period;
        ++periods_;
    }
    last_poll_ = at;
    if (word != pad_ || polls_ == 1) {
        if (word != pad_)
            last_change_ = at;
        pad_ = word;
        if (changes_size_ == change_capacity) {
            changes_begin_ = (changes_begin_ + 1) % change_capacity;
            --changes_size_;
            ++changes_dropped_;
        }
        changes_[(changes_begin_ + changes_size_) % change_capacity] = {polls_, word};
        ++changes_size_;
    }
}

void Facts::logged(const char *sink, const char *tag, const char *text)
{
    std::lock_guard lock(mutex_);
    // A disconnected cabinet repeats the same few lines on every poll: match
    // a new line against the last few entries, not only the very last.
    const std::size_t recent = std::min(log_.size(), log_window);
    for (auto it = log_.end() - static_cast<std::ptrdiff_t>(recent); it != log_.end(); ++it) {
        if (it->text == text && it->tag == tag && it->sink == sink) {
            ++it->count;
            detection_line(it->text);
            return;
        }
    }
    if (log_.size() == log_capacity)
        log_.pop_front();
    log_.push_back(LogEntry{++log_serial_, sink, tag, text, 1});
    detection_line(log_.back().text);
}

void Facts::detection_line(const std::string &text)
{
    static const std::string board_type = "Board type is ";
    static const std::string detected = "Detected ";
    if (text.rfind(board_type, 0) == 0) {
        ++detections_;
        if (connected_)
            ++losses_;
        connected_ = false;
        if (std::atoi(text.c_str() + board_type.size()) < 0)
            ++failed_;
    } else if (text.rfind(detected, 0) == 0) {
        // "Detected Dragon IO Board", "Detected P2IO Board"
        const std::string rest = text.substr(detected.size());
        model_ = rest.substr(0, rest.find(' '));
        connected_ = true;
        ++successes_;
    } else if (text == "detecting lights...") {
        if (lamps_ == LampDecision::Undecided)
            lamps_ = LampDecision::Detecting;
    } else if (text == "detected sd lights") {
        lamps_ = LampDecision::SD;
    } else if (text == "detected hd lights") {
        lamps_ = LampDecision::HD;
    }
}

void Facts::lamp_set(LampRoad::Word which, std::uint32_t word, std::optional<BoardLamps> board,
                     std::optional<ExtioLamps> extio)
{
    std::lock_guard lock(mutex_);
    (which == LampRoad::Word::P3IO ? p3io_ : extio_) = word;
    board_ = board;
    extio_board_ = extio;
    if (roads_.size() == road_capacity)
        roads_.pop_front();
    roads_.push_back(LampRoad{++road_serial_, which, word, board, extio});
}

void Facts::boards_seen(std::optional<BoardLamps> board, std::optional<ExtioLamps> extio)
{
    std::lock_guard lock(mutex_);
    board_ = board;
    extio_board_ = extio;
}

unsigned Facts::failed_detections() const
{
    std::lock_guard lock(mutex_);
    return failed_;
}

Facts::Snapshot Facts::snapshot() const
{
    Snapshot shot;
    shot.start = start_;
    std::vector<float> periods;
    {
        std::lock_guard lock(poll_mutex_);
        shot.taken = Clock::now();
        shot.polls = polls_;
        shot.pad = pad_;
        shot.last_change = last_change_;
        const std::size_t stored = std::min(periods_, period_window);
        periods.assign(periods_us_.begin(), periods_us_.begin() + static_cast<std::ptrdiff_t>(stored));
    }
    if (!periods.empty()) {
        double sum = 0;
        for (float p : periods)
            sum += p;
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
    shot.model = model_;
    shot.connected = connected_;
    shot.detections = detections_;
    shot.failed_detections = failed_;
    shot.losses = losses_;
    shot.reconnections = successes_ > 0 ? successes_ - 1 : 0;
    shot.lamps = lamps_;
    shot.p3io = p3io_;
    shot.extio = extio_;
    shot.board = board_;
    shot.extio_board = extio_board_;
    shot.log.assign(log_.begin(), log_.end());
    return shot;
}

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
