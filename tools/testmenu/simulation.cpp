#include "simulation.h"

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>

#include "cabinet.h"
#ifndef _WIN32
#  include "extio_board.h"
#endif

namespace testmenu {

std::optional<sim::Model> simulated_model(const std::string &name)
{
    if (name == "dragon")
        return sim::Model::Dragon;
    if (name == "chimera")
        return sim::Model::Chimera;
    if (name == "p2io")
        return sim::Model::P2IO;
    return std::nullopt;
}

const char *name_of(sim::Model model)
{
    switch (model) {
    case sim::Model::Dragon:
        return "dragon";
    case sim::Model::Chimera:
        return "chimera";
    case sim::Model::P2IO:
        return "p2io";
    }
    return "?";
}

struct Simulation::Parts {
    // First, so that it goes last: the board and the line answer from it.
    std::unique_ptr<sim::Replay> replay;
    sim::Cabinet cabinet;
    sim::Board *board = nullptr;
#ifndef _WIN32
    // Dragon and Chimera cabinets reach their EXTIO board over a serial line;
    // a P2IO board passes the frames through to the one behind it.
    std::unique_ptr<sim::ExtioBoard> extio_board;
#endif
    std::filesystem::path settings_dir;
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

Simulation::Simulation(sim::Model model, bool hd) : parts_(std::make_unique<Parts>()), hd_(hd)
{
    parts_->board = &parts_->cabinet.plug(model);
    std::string extio_port = "VCOM1"; // the pass-through
#ifndef _WIN32
    if (model != sim::Model::P2IO) {
        parts_->extio_board = std::make_unique<sim::ExtioBoard>();
        extio_port = parts_->extio_board->path();
    }
#endif

    // The cabinet's own settings file: the EXTIO port is the simulated
    // board's pty, or the pass-through on a P2IO board.
    make_settings("io=VCOM4\nsetting=3\nextio=" + extio_port + "\nhd=0\n");
}

Simulation::Simulation(const std::string &capture) : parts_(std::make_unique<Parts>()), hd_(false), replaying_(true)
{
    parts_->replay = std::make_unique<sim::Replay>(sim::read_recording(sim::read_capture(capture)));
    sim::Replay &replay = *parts_->replay;
    if (replay.recording().calls.empty())
        throw std::runtime_error("the capture holds the board's transfers alone, no host calls to make: a test "
                                 "names the calls that replay it");
    parts_->board = &parts_->cabinet.plug(replay.make_board());
    std::string serial_port;
    if (replay.extio_road() == sim::Replay::ExtioRoad::Serial) {
#ifndef _WIN32
        parts_->extio_board = std::make_unique<sim::ExtioBoard>(
            std::string{}, [&replay](const std::uint8_t *bytes, std::size_t count) { return replay.line().take(bytes, count); });
        serial_port = parts_->extio_board->path();
#else
        throw std::runtime_error("the capture's EXTIO board is on a serial line; this build replays the "
                                 "P2IO pass-through only");
#endif
    }
    make_settings(replay.settings_text(serial_port));
}

void Simulation::make_settings(const std::string &contents)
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

Simulation::~Simulation()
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
}

void Simulation::start_player()
{
    if (!replaying_)
        player_ = std::thread([this] { play(); });
}

sim::Model Simulation::model() const { return parts_->board->config().model; }

namespace {
// What the replayed host does, told to the facts as the menu's own host tells them.
class FactsObserver : public sim::ReplayObserver {
public:
    FactsObserver(Facts &facts, const Simulation &simulation) : facts_(facts), simulation_(simulation) {}

    void logged(const char *sink, const char *tag, const char *text) override { facts_.logged(sink, tag, text); }
    void called(const sim::HostCall &call, std::uint32_t result) override
    {
        switch (call.kind) {
        case sim::HostCall::Kind::ReadPad:
            facts_.polled(result);
            break;
        case sim::HostCall::Kind::SetLightsP3io:
        case sim::HostCall::Kind::SetLightsExtio:
            facts_.lamp_set(call.kind == sim::HostCall::Kind::SetLightsP3io ? LampRoad::Word::P3IO
                                                                            : LampRoad::Word::EXTIO,
                            call.argument, simulation_.board_lamps(), simulation_.extio_lamps());
            break;
        default:
            break;
        }
    }

private:
    Facts &facts_;
    const Simulation &simulation_;
};
} // namespace

void Simulation::replay_calls(const Library &library, Facts &facts, const std::atomic<bool> &stop)
{
    FactsObserver observer(facts, *this);
    const sim::Exports exports = {library.set_loggers,     library.init,
                                  library.read_pad,        library.set_lights_p3io,
                                  library.set_lights_extio, library.fini};
    parts_->replay->run_calls(exports, &observer, true, &stop);
    // Cut short by the operator, the rest was never meant to come.
    if (!stop.load())
        parts_->replay->finish();
}

std::vector<sim::Divergence> Simulation::divergences() const
{
    return parts_->replay ? parts_->replay->divergences() : std::vector<sim::Divergence>{};
}

std::size_t Simulation::recorded_calls() const { return parts_->replay ? parts_->replay->recording().calls.size() : 0; }

void Simulation::play()
{
    // An HD cabinet starts with the inputs only it has.
    std::size_t step = 0;
    while (hd_ && !pad_bits[step].hd_only)
        ++step;
    std::unique_lock lock(parts_->mutex);
    for (; !stop_.load(); ++step) {
        const PadBit pad = pad_bits[step % pad_bits.size()];
        if (pad.hd_only && !hd_)
            continue; // an SD cabinet has no such input
        // Frame byte 1 carries pad bits 16-23, byte 2 8-15, byte 3 0-7; low is pressed.
        std::uint8_t bytes[3] = {0xFF, 0xFF, 0xFF};
        bytes[2 - pad.bit / 8] = static_cast<std::uint8_t>(~(1u << (pad.bit % 8)));
        parts_->board->set_inputs(bytes[0], bytes[1], bytes[2]);
        if (parts_->wake.wait_for(lock, step_held, [this] { return stop_.load(); }))
            break;
        parts_->board->set_inputs(0xFF, 0xFF, 0xFF);
        parts_->wake.wait_for(lock, step_released, [this] { return stop_.load(); });
    }
}

void Simulation::unplug()
{
    if (replaying_)
        return; // the capture says when the board goes
    std::lock_guard lock(parts_->plug_mutex);
    if (plugged_.exchange(false))
        parts_->cabinet.unplug(*parts_->board);
}

void Simulation::replug()
{
    if (replaying_)
        return;
    std::lock_guard lock(parts_->plug_mutex);
    if (!plugged_.exchange(true))
        parts_->cabinet.replug(*parts_->board);
}

std::optional<BoardLamps> Simulation::board_lamps() const
{
    const auto last = parts_->board->lamps();
    if (!last)
        return std::nullopt;
    return BoardLamps{last->lit, parts_->board->lamp_commands()};
}

std::optional<ExtioLamps> Simulation::extio_lamps() const
{
#ifndef _WIN32
    const sim::ExtioBoardModel &board =
        parts_->extio_board ? parts_->extio_board->model() : parts_->board->pass_through();
#else
    const sim::ExtioBoardModel &board = parts_->board->pass_through();
#endif
    const auto frames = board.frames();
    if (frames.empty())
        return std::nullopt;
    ExtioLamps seen;
    seen.frames = frames.size();
    seen.last_frame = frames.back().bytes;
    seen.lamps = board.lamps().value_or(0);
    return seen;
}

const std::string &Simulation::settings_dir() const { return parts_->settings_dir_text; }

} // namespace testmenu
