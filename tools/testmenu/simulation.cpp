#include "simulation.h"

#include <algorithm>
#include <chrono>
#include <array>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <stdexcept>

#include "cabinet.h"
#include "capture_open.h"
#include "host_calls.h"
#include "settings_file.h"
#ifndef _WIN32
#  include "extio_board.h"
#endif

namespace testmenu {

// The simulated cabinet: its boards on umockdev's bus (a stand-in
// libusb0.dll's on Windows), the EXTIO board on a pty, the player's thread.
class SimulatedCabinet final : public Simulation {
public:
    // Build before the library first scans the bus; without a model, the
    // bus has no board on it.
    SimulatedCabinet(std::optional<sim::Model> model, bool hd);
    // A cabinet that answers from a capture (--replay): its board, and its
    // EXTIO line when the capture used one. Throws std::exception when the
    // capture cannot be read or replayed here.
    SimulatedCabinet(const std::string &capture, const std::string &calls, const std::atomic<bool> *stop);
    ~SimulatedCabinet() override;
    SimulatedCabinet(const SimulatedCabinet &) = delete;
    SimulatedCabinet &operator=(const SimulatedCabinet &) = delete;

    void start_player(std::optional<PlayerScript> script) override;
    bool script_ended() const override { return script_ended_.load(); }
    void idle(bool idle) override;
    void press(int bit) override;

    bool replaying() const override { return replaying_; }
    sim::Model model() const override;
    void replay_calls(const Library &library, Facts &facts, const std::atomic<bool> &stop) override;
    std::vector<sim::Divergence> divergences() const override;
    std::size_t recorded_calls() const override;
    bool read_whole() const override;
    std::size_t host_threads() const override;
    std::vector<std::string> replay_notes() const override;
    std::optional<sim::CaptureDamage> damage() const override;
    std::size_t records() const override;

    void unplug() override;
    void replug() override;
    bool plugged() const override { return plugged_.load(); }

    const std::string &settings_dir() const override;

    std::optional<BoardLamps> board_lamps() const override;
    std::optional<ExtioLamps> extio_lamps() const override;
    bool watches_extio() const override;

private:
    void make_settings(const std::string &contents);
    void play();
    void play_script(const PlayerScript &script);
    void set_pads(std::uint32_t down); // the player's panels
    void show_pads();                  // with pads_mutex_ held
    void release_keys();

    struct Parts;
    std::unique_ptr<Parts> parts_;
    const bool hd_;
    const bool replaying_ = false;
    std::atomic<bool> plugged_{true};
    std::atomic<bool> stop_{false};
    std::atomic<bool> script_ended_{false};
    std::atomic<bool> idle_{false};
    std::thread player_;
    std::mutex pads_mutex_; // the panels down, the player's and the keys'
    std::uint32_t player_down_ = 0, keys_down_ = 0;
    std::array<std::chrono::steady_clock::time_point, 24> key_up_at_{};
    std::condition_variable keys_wake_;
    std::thread keys_;
};

struct SimulatedCabinet::Parts {
    // First, so that it goes last: the board and the line answer from it.
    std::unique_ptr<sim::Replay> replay;
    sim::Cabinet cabinet;
    // Refers to what cabinet.plug returned and is not freed here. Null stands for a cabinet
    // without a board, which the pad, plug and lamp methods test for.
    sim::Board *board = nullptr;
#ifndef _WIN32
    // Dragon and Chimera cabinets reach their EXTIO board over a serial line;
    // a P2IO board passes the frames through to the one behind it.
    std::unique_ptr<sim::ExtioBoard> extio_board;
#endif
    std::filesystem::path settings_dir;
    // The folder once more as a string, kept so that settings_dir() can hand out a reference that
    // lives as long as the simulation.
    std::string settings_dir_text;
    std::mutex mutex; // the player's pause
    std::condition_variable wake;
    std::mutex plug_mutex; // an unplug and a replug never cross
};

namespace {
// A player stands on a pad long enough for an operator to see the cell.
constexpr auto step_held = std::chrono::milliseconds(200);
constexpr auto step_released = std::chrono::milliseconds(50);
} // namespace

SimulatedCabinet::SimulatedCabinet(std::optional<sim::Model> model, bool hd)
    : parts_(std::make_unique<Parts>()), hd_(hd)
{
    std::string extio_port = "VCOM1"; // the pass-through
    if (!model) {
        // A cabinet whose board is not plugged in: the bus alone.
        make_settings(sim::settings_text(extio_port));
        return;
    }
    parts_->board = &parts_->cabinet.plug(*model);
#ifndef _WIN32
    if (!sim::row_of(*model).has_extio_pass_through) {
        parts_->extio_board = std::make_unique<sim::ExtioBoard>();
        extio_port = parts_->extio_board->path();
    }
#endif

    // The cabinet's own settings file: the EXTIO port is the simulated
    // board's pty, or the pass-through on a P2IO board.
    make_settings(sim::settings_text(extio_port));
}

SimulatedCabinet::SimulatedCabinet(const std::string &capture, const std::string &calls, const std::atomic<bool> *stop)
    : parts_(std::make_unique<Parts>()), hd_(false), replaying_(true)
{
    sim::CaptureOpening opening;
    opening.stop = stop;
    opening.say = [](const std::string &text) { std::fprintf(stderr, "kivio-testmenu: %s\n", text.c_str()); };
    std::unique_ptr<sim::RecordStream> records = sim::stream_records(sim::open_capture_reader(capture, opening));
    std::optional<sim::Model> model;
    std::string hd_variant = "0";
    std::optional<std::vector<sim::HostCall>> named_calls;
    if (!calls.empty()) {
        sim::HostCalls named = sim::read_host_calls(calls);
        named_calls = std::move(named.calls);
        model = named.model;
        hd_variant = named.hd_variant;
    }
    parts_->replay = std::make_unique<sim::Replay>(std::move(records), model, std::move(named_calls));
    if (!calls.empty()) {
        if (parts_->replay->calls_ahead() > 0)
            throw std::runtime_error("the capture holds the host's calls itself: --calls is for a capture of the "
                                     "board alone");
        if (!model && !parts_->replay->summary().vendor)
            throw std::runtime_error("the capture shows no device descriptor: name the board's model in " + calls);
    } else if (parts_->replay->calls_ahead() == 0) {
        throw std::runtime_error("the capture holds the board's transfers alone, no host calls to make: name them "
                                 "with --calls FILE");
    }
    sim::Replay &replay = *parts_->replay;
    parts_->board = &parts_->cabinet.plug(replay.make_board());
    std::string serial_port;
    if (replay.extio_road() == sim::Replay::ExtioRoad::Serial) {
#ifndef _WIN32
        parts_->extio_board =
            std::make_unique<sim::ExtioBoard>(std::string{}, [&replay](const std::uint8_t *bytes, std::size_t count) {
                return replay.line().take(bytes, count);
            });
        serial_port = parts_->extio_board->path();
#else
        throw std::runtime_error("the capture's EXTIO board is on a serial line; this build replays the "
                                 "P2IO pass-through only");
#endif
    }
    make_settings(replay.settings_text(serial_port, hd_variant));
}

void SimulatedCabinet::make_settings(const std::string &contents)
{
    namespace fs = std::filesystem;
    const fs::path base = fs::temp_directory_path();
    for (unsigned attempt = 0;; ++attempt) {
        const auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
        fs::path dir = base / ("kivio-testmenu-" + std::to_string(stamp) + "-" + std::to_string(attempt));
        if (fs::create_directory(dir)) {
            parts_->settings_dir = dir;
            break;
        }
        if (attempt == 100)
            throw std::runtime_error("cannot make a folder for the simulated cabinet's settings");
    }
    parts_->settings_dir_text = parts_->settings_dir.string();
    std::ofstream settings(parts_->settings_dir / "zorvane.ini");
    settings << contents;
}

SimulatedCabinet::~SimulatedCabinet()
{
    std::error_code ignored;
    std::filesystem::remove_all(parts_->settings_dir, ignored);
    {
        std::lock_guard lock(parts_->mutex);
        stop_.store(true);
    }
    parts_->wake.notify_all();
    if (player_.joinable())
        player_.join();
    {
        // The key thread looks at stop_ under this lock before it waits.
        std::lock_guard lock(pads_mutex_);
    }
    keys_wake_.notify_all();
    if (keys_.joinable())
        keys_.join();
}

void SimulatedCabinet::start_player(std::optional<PlayerScript> script)
{
    if (replaying_)
        return;
    if (script)
        player_ = std::thread([this, script = std::move(*script)] { play_script(script); });
    else
        player_ = std::thread([this] { play(); });
}

sim::Model SimulatedCabinet::model() const { return parts_->board->config().model; }

namespace {
// What the replayed host does, told to the facts as the menu's own host tells them.
class FactsObserver : public sim::ReplayObserver {
public:
    FactsObserver(Facts &facts, const Simulation &simulation) : facts_(facts), simulation_(simulation) {}

    void logged(const char *sink, const char *tag, const char *text) override { facts_.logged(sink, tag, text); }
    void called(const sim::HostCall &call, std::uint32_t result) override
    {
        switch (call.kind) {
        case sim::HostCall::Kind::Init:
            facts_.init_finished(result != 0);
            break;
        case sim::HostCall::Kind::ReadPad:
            facts_.polled(result);
            break;
        case sim::HostCall::Kind::SetLightsP3io:
        case sim::HostCall::Kind::SetLightsExtio: {
            // Told once the call is made: what the library did with the word
            // is what its lines said and the boards show.
            LampRoad road;
            road.at = Clock::now();
            road.which = call.kind == sim::HostCall::Kind::SetLightsP3io ? LampRoad::Word::P3IO : LampRoad::Word::EXTIO;
            road.word = call.argument;
            if (road.which == LampRoad::Word::P3IO) {
                // Facts is asked what the word should light before the boards are read below, so
                // that lamp_set receives the expected and the shown lamps in one record.
                const auto outcome = facts_.will_set_p3io(call.argument);
                road.table = outcome.table;
                road.expected_outputs = outcome.outputs;
            } else {
                const auto outcome = facts_.will_set_extio(call.argument);
                road.table = outcome.table;
                road.expected_extio = outcome.word;
                road.extio_sent = outcome.sent;
            }
            road.board_watched = true;
            road.extio_watched = simulation_.watches_extio();
            road.board = simulation_.board_lamps();
            road.extio = simulation_.extio_lamps();
            facts_.lamp_set(road);
            break;
        }
        default:
            break;
        }
    }

private:
    Facts &facts_;
    const Simulation &simulation_;
};
} // namespace

void SimulatedCabinet::replay_calls(const Library &library, Facts &facts, const std::atomic<bool> &stop)
{
    FactsObserver observer(facts, *this);
    const sim::Exports &exports = library;
    parts_->replay->run_calls(exports, &observer, true, &stop);
    // Cut short by the operator, the rest was never meant to come.
    if (!stop.load())
        parts_->replay->finish();
}

std::vector<sim::Divergence> SimulatedCabinet::divergences() const
{
    return parts_->replay ? parts_->replay->divergences() : std::vector<sim::Divergence>{};
}

std::vector<std::string> SimulatedCabinet::replay_notes() const
{
    std::vector<std::string> notes;
    if (!parts_->replay)
        return notes;
    // As far as the capture has been read: whole once the replay has ended.
    const sim::RecordSummary summary = parts_->replay->summary();
    if (summary.unpaired > 0)
        notes.push_back("dropped " + std::to_string(summary.unpaired) +
                        " transfers with one of their two halves missing");
    notes.insert(notes.end(), summary.unshown.begin(), summary.unshown.end());
    return notes;
}

std::optional<sim::CaptureDamage> SimulatedCabinet::damage() const
{
    return parts_->replay ? parts_->replay->summary().damage : std::nullopt;
}

std::size_t SimulatedCabinet::records() const { return parts_->replay ? parts_->replay->summary().records : 0; }

std::size_t SimulatedCabinet::recorded_calls() const { return parts_->replay ? parts_->replay->calls_ahead() : 0; }

bool SimulatedCabinet::read_whole() const { return parts_->replay && parts_->replay->read_whole_ahead(); }

std::size_t SimulatedCabinet::host_threads() const { return parts_->replay ? parts_->replay->threads_ahead() : 0; }

namespace {
// A key press holds its panel this long: longer than a terminal's key
// repeat, so that a key held down holds the panel down; about a foot's tap.
constexpr auto key_held = std::chrono::milliseconds(200);
} // namespace

void SimulatedCabinet::idle(bool idle)
{
    if (idle_.exchange(idle) == idle)
        return;
    {
        // The player looks at the flag under this lock before it waits.
        std::lock_guard lock(parts_->mutex);
    }
    parts_->wake.notify_all();
}

void SimulatedCabinet::press(int bit)
{
    if (bit < 0 || bit >= 24 || replaying_)
        return;
    std::lock_guard lock(pads_mutex_);
    keys_down_ |= 1u << bit;
    key_up_at_[static_cast<std::size_t>(bit)] = std::chrono::steady_clock::now() + key_held;
    show_pads();
    if (!keys_.joinable())
        keys_ = std::thread([this] { release_keys(); });
    keys_wake_.notify_all();
}

void SimulatedCabinet::release_keys()
{
    std::unique_lock lock(pads_mutex_);
    while (!stop_.load()) {
        const auto now = std::chrono::steady_clock::now();
        auto next = now + std::chrono::seconds(1);
        for (int bit = 0; bit < 24; ++bit) {
            if (!(keys_down_ & (1u << bit)))
                continue;
            const auto up_at = key_up_at_[static_cast<std::size_t>(bit)];
            if (up_at <= now) {
                keys_down_ &= ~(1u << bit);
                show_pads();
            } else if (up_at < next) {
                next = up_at;
            }
        }
        keys_wake_.wait_until(lock, next);
    }
}

void SimulatedCabinet::set_pads(std::uint32_t down)
{
    std::lock_guard lock(pads_mutex_);
    player_down_ = down;
    show_pads();
}

void SimulatedCabinet::show_pads()
{
    const std::uint32_t down = player_down_ | keys_down_;
    // Frame byte 1 carries pad bits 16-23, byte 2 8-15, byte 3 0-7; low is pressed.
    std::uint8_t bytes[3] = {0xFF, 0xFF, 0xFF};
    for (int bit = 0; bit < 24; ++bit)
        if (down & (1u << bit))
            bytes[2 - bit / 8] = static_cast<std::uint8_t>(bytes[2 - bit / 8] & ~(1u << (bit % 8)));
    if (parts_->board != nullptr)
        parts_->board->set_inputs(bytes[0], bytes[1], bytes[2]);
}

void SimulatedCabinet::play_script(const PlayerScript &script)
{
    std::unique_lock lock(parts_->mutex);
    // Steps are timed from the script's start, so that the waits do not add
    // up their lateness.
    auto at = std::chrono::steady_clock::now();
    for (const PlayerStep &step : script.steps) {
        if (step.end) {
            script_ended_.store(true);
            break;
        }
        set_pads(step.down);
        at += step.lasts;
        if (parts_->wake.wait_until(lock, at, [this] { return stop_.load(); }))
            return;
    }
    set_pads(0);
}

void SimulatedCabinet::play()
{
    // An HD cabinet starts with the inputs only it has.
    std::size_t step = 0;
    while (hd_ && !pad_bits[step].hd_only)
        ++step;
    std::unique_lock lock(parts_->mutex);
    for (; !stop_.load(); ++step) {
        if (idle_.load()) {
            set_pads(0);
            parts_->wake.wait(lock, [this] { return stop_.load() || !idle_.load(); });
            continue;
        }
        const PadBit pad = pad_bits[step % pad_bits.size()];
        if (pad.hd_only && !hd_)
            continue; // an SD cabinet has no such input
        set_pads(1u << pad.bit);
        if (parts_->wake.wait_for(lock, step_held, [this] { return stop_.load(); }))
            break;
        set_pads(0);
        parts_->wake.wait_for(lock, step_released, [this] { return stop_.load(); });
    }
}

void SimulatedCabinet::unplug()
{
    if (replaying_)
        return; // the capture says when the board goes
    std::lock_guard lock(parts_->plug_mutex);
    if (parts_->board != nullptr && plugged_.exchange(false))
        parts_->cabinet.unplug(*parts_->board);
}

void SimulatedCabinet::replug()
{
    if (replaying_)
        return;
    std::lock_guard lock(parts_->plug_mutex);
    if (parts_->board != nullptr && !plugged_.exchange(true))
        parts_->cabinet.replug(*parts_->board);
}

std::optional<BoardLamps> SimulatedCabinet::board_lamps() const
{
    if (parts_->board == nullptr)
        return std::nullopt;
    const auto last = parts_->board->lamps();
    if (!last)
        return std::nullopt;
    return BoardLamps{last->lit, parts_->board->lamp_commands()};
}

std::optional<ExtioLamps> SimulatedCabinet::extio_lamps() const
{
    if (parts_->board == nullptr)
        return std::nullopt;
#ifndef _WIN32
    const sim::ExtioBoardModel &board =
        parts_->extio_board ? parts_->extio_board->model() : parts_->board->pass_through();
#else
    const sim::ExtioBoardModel &board = parts_->board->pass_through();
#endif
    const std::optional<sim::ExtioFrame> last = board.last_frame();
    if (!last)
        return std::nullopt;
    ExtioLamps seen;
    seen.frames = board.frame_count();
    seen.last_frame = last->bytes;
    seen.lamps = board.lamps().value_or(0);
    return seen;
}

bool SimulatedCabinet::watches_extio() const
{
#ifndef _WIN32
    return true;
#else
    return parts_->board != nullptr && sim::row_of(parts_->board->config().model).has_extio_pass_through;
#endif
}

const std::string &SimulatedCabinet::settings_dir() const { return parts_->settings_dir_text; }

std::unique_ptr<Simulation> make_simulation(std::optional<sim::Model> model, bool hd)
{
    return std::make_unique<SimulatedCabinet>(model, hd);
}

std::unique_ptr<Simulation> make_replay(const std::string &capture, const std::string &calls,
                                        const std::atomic<bool> *stop)
{
    return std::make_unique<SimulatedCabinet>(capture, calls, stop);
}

} // namespace testmenu
