#include "host.h"

#include <array>
#include <cstdarg>
#include <cstdio>

#include "simulation.h"

namespace testmenu {

namespace {
Facts *log_target = nullptr;

void forward(const char *sink, const char *tag, const char *format, va_list args)
{
    char text[1024];
    std::vsnprintf(text, sizeof text, format, args);
    if (log_target != nullptr)
        log_target->logged(sink, tag, text);
}

#define TESTMENU_SINK(name)                                                                                            \
  void sink_##name(const char *tag, const char *format, ...)                                                           \
  {                                                                                                                    \
    va_list args;                                                                                                      \
    va_start(args, format);                                                                                            \
    forward(#name, tag, format, args);                                                                                 \
    va_end(args);                                                                                                      \
  }
TESTMENU_SINK(verbose)
TESTMENU_SINK(info)
TESTMENU_SINK(warning)
TESTMENU_SINK(error)
#undef TESTMENU_SINK

// A lamp step every so often while cycling, slow enough to watch.
constexpr auto cycle_period = std::chrono::milliseconds(250);
// How often the lamp thread looks at what the boards show when nothing is set.
constexpr auto sample_period = std::chrono::milliseconds(50);

// Searches that find nothing before a scripted unplug ends.
constexpr unsigned searches_unplugged = 5;

// The P3IO bits an SD cabinet's host uses; bits 2 and 3 would mark it HD.
constexpr std::array<int, 6> sd_p3io_bits{0, 1, 4, 5, 6, 7};
constexpr std::array<int, 4> hd_p3io_bits{0, 1, 2, 3};
} // namespace

void install_log_sinks(const Library &library, Facts &facts)
{
    log_target = &facts;
    library.set_loggers(sink_verbose, sink_info, sink_warning, sink_error);
}

Host::Host(const Library &library, Facts &facts, Simulation *simulation, const HostOptions &options)
    : library_(library), facts_(facts), simulation_(simulation), options_(options), cycling_(options.cycle_lamps)
{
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

bool Host::scripted() const { return simulation_ != nullptr && simulation_->replaying(); }

void Host::poll_loop()
{
    if (scripted()) {
        // A replay's calls stand in for the poll and the lamp words: the
        // capture's, in its order, on this one thread.
        simulation_->replay_calls(library_, facts_, stop_);
        finished_.store(true);
        return;
    }
    bool replug_due = false;
    unsigned failed_at_unplug = 0;
    for (long polls = 0; !stop_.load() && (options_.frames < 0 || polls < options_.frames);) {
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
    finished_.store(true);
}

void Host::lamp_loop()
{
    auto next_cycle = Clock::now() + cycle_period;
    std::unique_lock lock(mutex_);
    while (!stop_.load()) {
        const auto send = [&](std::optional<std::uint32_t> &want, std::optional<std::uint32_t> &sent,
                              LampRoad::Word which) {
            if (!want || want == sent)
                return false;
            const std::uint32_t word = *want;
            sent = word;
            lock.unlock();
            if (which == LampRoad::Word::P3IO)
                library_.set_lights_p3io(word);
            else
                library_.set_lights_extio(word);
            // The setter has returned: the boards have taken what it sent.
            if (simulation_ != nullptr)
                facts_.lamp_set(which, word, simulation_->board_lamps(), simulation_->extio_lamps());
            else
                facts_.lamp_set(which, word, std::nullopt, std::nullopt);
            lock.lock();
            return true;
        };
        if (send(want_extio_, sent_extio_, LampRoad::Word::EXTIO) || send(want_p3io_, sent_p3io_, LampRoad::Word::P3IO))
            continue;
        if (simulation_ != nullptr) {
            lock.unlock();
            facts_.boards_seen(simulation_->board_lamps(), simulation_->extio_lamps());
            lock.lock();
        }
        auto until = Clock::now() + sample_period;
        if (cycling_ && next_cycle < until)
            until = next_cycle;
        wake_.wait_until(lock, until);
        if (cycling_ && Clock::now() >= next_cycle) {
            cycle_step();
            next_cycle = Clock::now() + cycle_period;
        }
    }
}

void Host::cycle_step()
{
    const std::size_t step = cycle_index_++;
    if (options_.hd)
        want_p3io_ = 1u << hd_p3io_bits[step % hd_p3io_bits.size()];
    else
        want_p3io_ = 1u << sd_p3io_bits[step % sd_p3io_bits.size()];
    want_extio_ = 1u << extio_bits[step % extio_bits.size()];
}

void Host::toggle_p3io(int bit)
{
    if (scripted())
        return;
    {
        std::lock_guard lock(mutex_);
        cycling_ = false;
        want_p3io_ = want_p3io_.value_or(0) ^ (1u << bit);
    }
    wake_.notify_all();
}

void Host::toggle_extio(int bit)
{
    if (scripted())
        return;
    {
        std::lock_guard lock(mutex_);
        cycling_ = false;
        want_extio_ = want_extio_.value_or(0) ^ (1u << bit);
    }
    wake_.notify_all();
}

void Host::toggle_cycle()
{
    if (scripted())
        return;
    {
        std::lock_guard lock(mutex_);
        cycling_ = !cycling_;
    }
    wake_.notify_all();
}

bool Host::cycling() const
{
    std::lock_guard lock(mutex_);
    return cycling_;
}

void Host::toggle_plug()
{
    if (simulation_ != nullptr)
        plug_toggle_due_.store(true);
}

} // namespace testmenu
