// The line mode: every fact as a line, for scripts and tests.
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <thread>

#include "host.h"
#include "views.h"

namespace testmenu {

std::string pad_bit_list(std::uint32_t word, const Labels &labels)
{
    std::string text;
    for (int bit = 0; bit < 32; ++bit) {
        if (!(word & (1u << bit)))
            continue;
        if (!text.empty())
            text += ' ';
        text += std::to_string(bit);
        if (!labels[bit].empty())
            text += "(" + labels[bit] + ")";
    }
    return text.empty() ? "-" : text;
}

namespace {
std::string frame_text(const std::array<std::uint8_t, 4> &frame)
{
    char text[16];
    std::snprintf(text, sizeof text, "%02x %02x %02x %02x", frame[0], frame[1], frame[2], frame[3]);
    return text;
}

void print_road(const LampRoad &road, bool simulated)
{
    if (!simulated) {
        std::printf("%s 0x%08" PRIx32 " set\n", road.which == LampRoad::Word::P3IO ? "p3io" : "extio", road.word);
        return;
    }
    if (road.which == LampRoad::Word::P3IO) {
        std::printf("p3io 0x%08" PRIx32 " -> ", road.word);
        if (!road.board)
            std::printf("board: no lamp command seen\n");
        else
            std::printf("board lit: %s (lamp commands %zu)\n", bit_list(road.board->lit).c_str(), road.board->commands);
    } else {
        std::printf("extio 0x%08" PRIx32 " -> ", road.word);
        if (!road.extio)
            std::printf("EXTIO board: no frame seen\n");
        else
            std::printf("EXTIO board frame %s lamps: %s (frames %zu)\n", frame_text(road.extio->last_frame).c_str(),
                        bit_list(road.extio->lamps).c_str(), road.extio->frames);
    }
}

// Prints what changed between two snapshots of the detection facts. A loss,
// the searches and the reconnection may all fall between two snapshots, so
// the counters tell, not the connected state.
void print_board(const Facts::Snapshot &before, const Facts::Snapshot &now)
{
    const bool lost = now.losses > before.losses;
    if (lost)
        std::printf("board lost\n");
    // Once at start-up or after a loss, not for every search while unplugged.
    if (now.failed_detections > before.failed_detections && (before.detections == 0 || lost))
        std::printf("board: none found\n");
    if (now.reconnections > before.reconnections)
        std::printf("board: %s reconnected (reconnections %u)\n", now.model.c_str(), now.reconnections);
    else if (now.connected && !before.connected && now.reconnections == 0)
        std::printf("board: %s\n", now.model.c_str());
    if (now.lamps != before.lamps)
        std::printf("lamps: %s\n", name_of(now.lamps));
}
} // namespace

void print_summary(std::FILE *out, const Facts::Snapshot &shot)
{
    const double seconds = std::chrono::duration<double>(shot.taken - shot.start).count();
    std::fprintf(out, "%ld polls in %.2f s (%.0f polls/s), period p50 %.2f ms p99 %.2f ms\n", shot.polls, seconds,
                 shot.rate_hz, shot.p50_ms, shot.p99_ms);
    for (const LogEntry &entry : shot.log) {
        if (entry.count > 1)
            std::fprintf(out, "repeated %ux: %s %s: %s\n", entry.count, entry.sink.c_str(), entry.tag.c_str(),
                         entry.text.c_str());
    }
}

void run_plain(Facts &facts, Host &host, const Labels &labels, const ViewSetup &setup, const std::atomic<bool> &stop)
{
    Facts::Snapshot shown;
    std::uint64_t log_shown = 0;
    bool last_round = false;
    while (!last_round) {
        // One more round after the polls end, for what they left behind.
        last_round = stop.load() || host.finished();
        const Facts::Snapshot shot = facts.snapshot();
        for (const LogEntry &entry : shot.log) {
            if (entry.serial > log_shown) {
                std::printf("log %s %s: %s\n", entry.sink.c_str(), entry.tag.c_str(), entry.text.c_str());
                log_shown = entry.serial;
            }
        }
        print_board(shown, shot);
        const Facts::Events events = facts.drain();
        for (const LampRoad &road : events.roads)
            print_road(road, setup.simulated);
        if (events.pads_dropped > 0)
            std::printf("pad: %zu changes not shown\n", events.pads_dropped);
        for (const PadChange &change : events.pads)
            std::printf("pad poll %6ld 0x%08" PRIx32 " active: %s\n", change.poll, change.word,
                        pad_bit_list(change.word, labels).c_str());
        std::fflush(stdout);
        shown = shot;
        if (!last_round)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

} // namespace testmenu
