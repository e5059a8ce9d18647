#include "host.h"

#include <array>
#include <cstdio>

namespace testmenu {

namespace {
// The host's sinks hand their lines to the facts.
void to_facts(void *facts, const char *sink, const char *tag, const char *, const char *text)
{
    static_cast<Facts *>(facts)->logged(sink, tag, text);
}

// How often the lamp thread looks at what the boards show when nothing is set.
constexpr auto sample_period = std::chrono::milliseconds(50);

// The library re-sends the last P3IO word every this many answered polls;
// the host waits that long after a change of table, but no longer than the
// limit (a board that stopped answering).
constexpr long refresh_every = 16;
constexpr auto refresh_wait_limit = std::chrono::milliseconds(500);
constexpr auto refresh_poll_period = std::chrono::milliseconds(2);

// Searches that find nothing before a scripted unplug ends.
constexpr unsigned searches_unplugged = 5;

constexpr std::uint32_t extio_mask = (1u << 14) | (0xFu << 19) | (0xFu << 27);

std::string outputs_text(std::uint8_t lit) { return bit_list(lit); }
} // namespace

void install_log_sinks(const Library &library, Facts &facts)
{
    host::receive_lines(to_facts, &facts);
    host::set_sinks(library);
}

std::vector<WalkLamp> walk_lamps(const Labels &labels)
{
    std::vector<WalkLamp> lamps;
    for (int bit = 0; bit < 8; ++bit)
        lamps.push_back({LampRoad::Word::P3IO, bit, labels.p3io_lamps[static_cast<std::size_t>(bit)]});
    for (int bit : extio_bits)
        lamps.push_back({LampRoad::Word::EXTIO, bit, labels.extio_lamps[static_cast<std::size_t>(bit)]});
    lamps.push_back({LampRoad::Word::P3IO, -1, {}});
    return lamps;
}

std::string lamp_title(const WalkLamp &lamp)
{
    if (lamp.bit < 0)
        return "all lamps at once";
    std::string title = std::string(lamp.which == LampRoad::Word::P3IO ? "P3IO" : "EXTIO") + " bit " +
                        std::to_string(lamp.bit);
    if (!lamp.name.empty())
        title += " \"" + lamp.name + "\"";
    return title;
}

const char *name_of(LampAnswer answer)
{
    switch (answer) {
    case LampAnswer::NotChecked:
        return "not checked";
    case LampAnswer::Confirmed:
        return "confirmed: lit as named";
    case LampAnswer::NotLit:
        return "failed: not lit";
    case LampAnswer::OtherLit:
        return "failed: another lamp lit";
    }
    return "?";
}

std::optional<bool> road_agrees(const LampRoad &road)
{
    if (road.which == LampRoad::Word::P3IO) {
        if (!road.board_watched)
            return std::nullopt;
        bool agrees = true;
        bool compared = false;
        if (road.expected_outputs) {
            compared = true;
            agrees = road.board && road.board->lit == *road.expected_outputs;
        }
        // A frame due to a change of table comes with the refresh after it.
        if (road.override_frame && road.extio_watched && !road.table_switched) {
            compared = true;
            agrees = agrees && road.extio && road.extio->lamps == (road.expected_extio & extio_mask);
        }
        return compared ? std::optional<bool>(agrees) : std::nullopt;
    }
    if (!road.extio_watched)
        return std::nullopt;
    const std::uint32_t lit = road.extio ? road.extio->lamps : 0;
    return lit == (road.expected_extio & extio_mask);
}

std::string road_verdict(const LampRoad &road)
{
    const std::optional<bool> agrees = road_agrees(road);
    std::string text;
    if (road.which == LampRoad::Word::P3IO) {
        const std::string table = name_of(road.table);
        if (!road.expected_outputs) {
            if (road.table == LampTable::None)
                text = "nothing sent: no board";
            else if (road.table == LampTable::P2io)
                text = "nothing sent: the word switches the P2IO board to its HD table";
            else
                text = "nothing sent: the library is deciding SD or HD";
        } else if (!road.board_watched) {
            text = "sent: the " + table + " gives outputs " + outputs_text(*road.expected_outputs);
        } else {
            const std::string lit = road.board ? outputs_text(road.board->lit) : std::string("nothing");
            text = "the simulated board took outputs " + lit + (*agrees ? " as the " : " where the ") + table +
                   " gives " + outputs_text(*road.expected_outputs);
        }
        if (road.override_frame) {
            text += "; the library sent the EXTIO frame again with bit 14 " +
                    std::string(road.expected_extio & (1u << 14) ? "on" : "off");
            if (road.extio_watched)
                text += ": EXTIO board lamps " + (road.extio ? bit_list(road.extio->lamps) : std::string("-"));
        }
        return text;
    }
    const std::uint32_t expected = road.expected_extio & extio_mask;
    if (!road.extio_watched)
        text = road.extio_sent ? "sent: lamps " + bit_list(expected) : "not sent: the same word as before";
    else
        text = "the simulated EXTIO board took lamps " + (road.extio ? bit_list(road.extio->lamps) : std::string("-")) +
               (*agrees ? " as sent" : " where the library sent " + bit_list(expected));
    if (road.bit14_library && ((road.word ^ road.expected_extio) & (1u << 14)))
        text += std::string("; bit 14 is the library's on this HD cabinet, ") +
                (road.table == LampTable::HD ? "on since the detection" : "following P3IO bits 2 and 3");
    return text;
}

Host::Host(const Library &library, Facts &facts, Simulation *simulation, const Labels &labels,
           const HostOptions &options)
    : library_(library), facts_(facts), simulation_(simulation), options_(options)
{
    walk_.lamps = walk_lamps(labels);
    walk_.roads.resize(walk_.lamps.size());
    walk_.answers.resize(walk_.lamps.size());
    walk_.nothing.resize(walk_.lamps.size());
    walk_.step = options.lamp_step;
    walk_.timer = true;
    walk_.loop = options.lamp_loop;
    if (scripted())
        return;
    // What the host of each cabinet sends first: an HD cabinet's lamp word
    // carries bits 2 and 3, an SD cabinet's EXTIO word bit 14.
    if (options.hd)
        want_p3io_ = 0x0C;
    else
        want_extio_ = 1u << 14;
}

Host::~Host() { stop(); }

void Host::start()
{
    poll_thread_ = std::thread([this] { poll_loop(); });
    lamp_thread_ = std::thread([this] { lamp_loop(); });
}

void Host::stop()
{
    {
        std::lock_guard lock(mutex_);
        stop_.store(true);
    }
    wake_.notify_all();
    if (poll_thread_.joinable())
        poll_thread_.join();
    if (lamp_thread_.joinable())
        lamp_thread_.join();
}

bool Host::finished() const { return polls_done_.load(); }

bool Host::scripted() const { return simulation_ != nullptr && simulation_->replaying(); }

void Host::poll_loop()
{
    if (scripted()) {
        // A replay's calls stand in for kiv_io_init, the poll and the lamp
        // words: the capture's, in its order, on this one thread.
        facts_.init_started();
        {
            std::lock_guard lock(mutex_);
            init_done_.store(true);
        }
        wake_.notify_all();
        simulation_->replay_calls(library_, facts_, stop_);
        polls_done_.store(true);
        return;
    }
    facts_.init_started();
    const bool found = library_.init(nullptr, nullptr, nullptr);
    facts_.init_finished(found);
    {
        std::lock_guard lock(mutex_);
        init_done_.store(true);
    }
    wake_.notify_all();

    bool replug_due = false;
    unsigned failed_at_unplug = 0;
    for (long polls = 0; !stop_.load() && !end_due_.load() && (options_.frames < 0 || polls < options_.frames);) {
        // The plug is pulled between polls, on this thread: umockdev's bus
        // changes and libusb's scans of it do not run side by side.
        if (plug_toggle_due_.exchange(false)) {
            if (simulation_->plugged())
                simulation_->unplug();
            else
                simulation_->replug();
        }
        if (simulation_ != nullptr && polls == options_.unplug_after) {
            failed_at_unplug = facts_.failed_detections();
            simulation_->unplug();
            replug_due = true;
        }
        const std::uint32_t word = library_.read_pad();
        ++polls;
        facts_.polled(word);
        // Back in once the library has looked for the board a few times.
        if (replug_due && facts_.failed_detections() >= failed_at_unplug + searches_unplugged) {
            simulation_->replug();
            replug_due = false;
        }
    }
    polls_done_.store(true);
}

void Host::send(std::unique_lock<std::mutex> &lock, LampRoad::Word which, std::uint32_t word)
{
    // The all-lamps step's road is its P3IO word's, which goes out last.
    const WalkLamp *current = walk_.running ? &walk_.lamps[walk_.index] : nullptr;
    const bool walk_word = current != nullptr && current->which == which &&
                           (current->bit < 0 ? word == walk_.all_p3io : word == (1u << current->bit));
    const int step = walk_word ? static_cast<int>(walk_.index) : -1;
    const std::string title = walk_word ? lamp_title(walk_.lamps[walk_.index]) : std::string();
    lock.unlock();

    LampRoad road;
    road.which = which;
    road.word = word;
    road.walk_step = step;
    if (which == LampRoad::Word::P3IO) {
        const LampModel::P3io outcome = facts_.will_set_p3io(word);
        library_.set_lights_p3io(word);
        road.table = outcome.table;
        road.expected_outputs = outcome.outputs;
        road.table_switched = outcome.switches;
        road.override_frame = outcome.override_frame;
        road.expected_extio = outcome.extio_after;
    } else {
        const LampModel::Extio outcome = facts_.will_set_extio(word);
        library_.set_lights_extio(word);
        road.table = outcome.table;
        road.table_switched = outcome.switches;
        road.expected_extio = outcome.word;
        road.extio_sent = outcome.sent;
        road.bit14_library = outcome.bit14_library;
    }
    road.at = Clock::now();
    // The setter has returned: the boards have taken what it sent.
    if (simulation_ != nullptr) {
        road.board_watched = true;
        road.extio_watched = simulation_->watches_extio();
        road.board = simulation_->board_lamps();
        road.extio = simulation_->extio_lamps();
    }
    if (step >= 0 && road_agrees(road) == false)
        facts_.problem("lamp check", title + ": " + road_verdict(road), road.at);
    facts_.lamp_set(road);

    lock.lock();
    if (step >= 0 && static_cast<std::size_t>(step) < walk_.roads.size()) {
        walk_.roads[static_cast<std::size_t>(step)] = road;
        if (walk_.running && walk_.index == static_cast<std::size_t>(step))
            walk_.shown = true;
    }
    if (road.table_switched) {
        refresh_polls_ = facts_.answered_polls() + refresh_every + 1;
        refresh_deadline_ = Clock::now() + refresh_wait_limit;
    }
}

bool Host::refresh_due() const
{
    return refresh_polls_ && Clock::now() < refresh_deadline_ && facts_.answered_polls() < *refresh_polls_;
}

void Host::lamp_loop()
{
    std::unique_lock lock(mutex_);
    wake_.wait(lock, [this] { return stop_.load() || init_done_.load(); });
    bool player_started = false;
    // The first words go out before the walk: they tell the library the
    // cabinet's type.
    bool walk_due = options_.lamp_check;
    while (!stop_.load()) {
        const auto pending = [](const std::optional<std::uint32_t> &want, const std::optional<std::uint32_t> &sent) {
            return want && want != sent;
        };
        // A new table, and a new detection, take the library's refresh of
        // the last word before the next word: the lamps it lit and EXTIO
        // bit 14 then are known.
        if (const unsigned found = facts_.boards_found(); found != boards_found_) {
            boards_found_ = found;
            refresh_polls_ = facts_.answered_polls() + refresh_every + 1;
            refresh_deadline_ = Clock::now() + refresh_wait_limit;
        }
        if (refresh_due()) {
            wake_.wait_for(lock, refresh_poll_period);
            continue;
        }
        refresh_polls_.reset();
        const bool extio_pending = pending(want_extio_, sent_extio_);
        const bool p3io_pending = pending(want_p3io_, sent_p3io_);
        if (extio_pending && (extio_first_ || !p3io_pending)) {
            sent_extio_ = want_extio_;
            send(lock, LampRoad::Word::EXTIO, *want_extio_);
            continue;
        }
        if (p3io_pending) {
            sent_p3io_ = want_p3io_;
            send(lock, LampRoad::Word::P3IO, *want_p3io_);
            continue;
        }
        if (simulation_ != nullptr)
            simulation_->idle(walk_.running || facts_.pad_check_running());
        if (!player_started) {
            // The player steps on the pads once the library knows the
            // cabinet: an HD cabinet's own inputs count only from then on.
            player_started = true;
            if (simulation_ != nullptr)
                simulation_->start_player(options_.player);
        }
        if (walk_due) {
            walk_due = false;
            begin_walk();
            continue;
        }
        if (simulation_ != nullptr) {
            // The player's script asks for the end once a lamp check under
            // way is done: the polls end there.
            if (simulation_->script_ended() && !walk_.running)
                end_due_.store(true);
            lock.unlock();
            facts_.boards_seen(simulation_->board_lamps(), simulation_->extio_lamps());
            lock.lock();
        }
        auto until = Clock::now() + sample_period;
        if (walk_.running && walk_.timer && walk_.next_at && *walk_.next_at < until)
            until = *walk_.next_at;
        wake_.wait_until(lock, until);
        if (walk_.running && walk_.timer && walk_.next_at && Clock::now() >= *walk_.next_at) {
            if (walk_.index + 1 == walk_.lamps.size() && walk_.loop) {
                walk_.index = 0;
                show_walk_lamp();
            } else {
                walk_on();
            }
        }
    }
}

namespace {
// Why a lamp lights nothing on this cabinet, or empty where it lights something.
std::string lights_nothing_here(const WalkLamp &lamp, LampTable table, bool hd)
{
    if (table == LampTable::None)
        return "nothing is sent: no board";
    if (lamp.bit >= 0 && lamp.which == LampRoad::Word::P3IO && lights_nothing(table, lamp.bit))
        return std::string("lights nothing on this cabinet: the ") + name_of(table) + " has no output for it";
    if (lamp.which == LampRoad::Word::EXTIO && lamp.bit == 14 && hd)
        return "lights nothing of its own on this HD cabinet: bit 14 is the library's";
    return {};
}
} // namespace

void Host::begin_walk()
{
    walk_.roads.assign(walk_.lamps.size(), std::nullopt);
    walk_.answers.assign(walk_.lamps.size(), LampAnswer::NotChecked);
    // Known from the table now; each step looks again when it comes.
    const LampTable table = facts_.lamp_table();
    const bool hd = facts_.hd_lamps();
    walk_.nothing.clear();
    for (const WalkLamp &lamp : walk_.lamps)
        walk_.nothing.push_back(lights_nothing_here(lamp, table, hd));
    walk_.running = true;
    walk_.finished = false;
    walk_.index = 0;
    walk_.stepped = 0;
    show_walk_lamp();
}

void Host::show_walk_lamp()
{
    const WalkLamp &lamp = walk_.lamps[walk_.index];
    ++walk_.stepped;
    walk_.next_at = Clock::now() + walk_.step;
    walk_.shown = false;
    // A lamp this cabinet's table lights nothing for is named and passed
    // over, all dark: on a P2IO board an SD cabinet's bit 2 would change the
    // table for the rest of the run.
    const LampTable table = facts_.lamp_table();
    std::string &nothing = walk_.nothing[walk_.index];
    nothing = lights_nothing_here(lamp, table, facts_.hd_lamps());
    if (nothing.empty() && lamp.bit < 0) {
        // Every lamp this cabinet lights, at once: the EXTIO word first.
        std::uint32_t p3io = 0;
        for (int bit = 0; bit < 8; ++bit)
            if (!lights_nothing(table, bit))
                p3io |= 1u << bit;
        std::uint32_t extio = 0;
        for (int bit : extio_bits)
            extio |= 1u << bit;
        walk_.all_p3io = p3io;
        want_extio_ = extio;
        want_p3io_ = p3io;
        sent_extio_.reset();
        sent_p3io_.reset();
        extio_first_ = true;
        wake_.notify_all();
        return;
    }
    if (!nothing.empty()) {
        want_p3io_ = 0;
        want_extio_ = 0;
        walk_.shown = true;
        wake_.notify_all();
        return;
    }
    // The other word goes dark first, so that the lamp lit is the one asked
    // for even where the library links the two (the HD override).
    // The lamp's own word goes out even when it is the word last sent: each
    // lamp of the walk has its road.
    if (lamp.which == LampRoad::Word::P3IO) {
        want_extio_ = 0;
        want_p3io_ = 1u << lamp.bit;
        sent_p3io_.reset();
        extio_first_ = true;
    } else {
        want_p3io_ = 0;
        want_extio_ = 1u << lamp.bit;
        sent_extio_.reset();
        extio_first_ = false;
    }
    wake_.notify_all();
}

void Host::walk_on()
{
    if (walk_.index + 1 < walk_.lamps.size()) {
        ++walk_.index;
        show_walk_lamp();
        return;
    }
    // Through every lamp: all off again.
    walk_.running = false;
    walk_.finished = true;
    walk_.next_at.reset();
    want_p3io_ = 0;
    want_extio_ = 0;
}

void Host::start_walk(bool timer)
{
    if (scripted())
        return;
    {
        std::lock_guard lock(mutex_);
        walk_.timer = timer;
        begin_walk();
    }
    wake_.notify_all();
}

void Host::stop_walk()
{
    if (scripted())
        return;
    {
        std::lock_guard lock(mutex_);
        if (!walk_.running)
            return;
        walk_.running = false;
        walk_.next_at.reset();
        want_p3io_ = 0;
        want_extio_ = 0;
    }
    wake_.notify_all();
}

void Host::step_walk(int by)
{
    if (scripted())
        return;
    {
        std::lock_guard lock(mutex_);
        if (!walk_.running)
            return;
        const long index = static_cast<long>(walk_.index) + by;
        if (index < 0)
            return;
        if (by > 0) {
            walk_on();
        } else {
            walk_.index = static_cast<std::size_t>(index);
            show_walk_lamp();
        }
    }
    wake_.notify_all();
}

void Host::answer_walk(LampAnswer answer)
{
    if (scripted())
        return;
    {
        std::lock_guard lock(mutex_);
        if (!walk_.running || !walk_.nothing[walk_.index].empty())
            return;
        walk_.answers[walk_.index] = answer;
        walk_on();
    }
    wake_.notify_all();
}

void Host::toggle_walk_timer()
{
    if (scripted())
        return;
    {
        std::lock_guard lock(mutex_);
        walk_.timer = !walk_.timer;
        if (walk_.timer)
            walk_.next_at = Clock::now() + walk_.step;
    }
    wake_.notify_all();
}

void Host::toggle_walk_loop()
{
    std::lock_guard lock(mutex_);
    walk_.loop = !walk_.loop;
}

void Host::press_panel(int bit)
{
    if (simulation_ != nullptr && !scripted())
        simulation_->press(bit);
}

WalkState Host::walk() const
{
    std::lock_guard lock(mutex_);
    return walk_;
}

void Host::toggle_p3io(int bit)
{
    if (scripted())
        return;
    {
        std::lock_guard lock(mutex_);
        walk_.running = false;
        want_p3io_ = want_p3io_.value_or(0) ^ (1u << bit);
        extio_first_ = true;
    }
    wake_.notify_all();
}

void Host::toggle_extio(int bit)
{
    if (scripted())
        return;
    {
        std::lock_guard lock(mutex_);
        walk_.running = false;
        want_extio_ = want_extio_.value_or(0) ^ (1u << bit);
        extio_first_ = true;
    }
    wake_.notify_all();
}

void Host::toggle_plug()
{
    if (simulation_ != nullptr)
        plug_toggle_due_.store(true);
}

} // namespace testmenu
