// The line mode: every fact as a line, for scripts, tests and Windows.
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <map>
#include <thread>

#include "host.h"
#include "views.h"

namespace testmenu {

namespace {
// Prints the run to standard output as lines of what changed. run_plain takes a snapshot in each
// round of its loop and hands it, with the one from the round before, to print_board and
// print_pad_check, which print the differences. Log entries and problems are instead told apart by
// serial numbers remembered between rounds. Lamp words and pad changes come as events from
// facts.drain(), and the lamp check's progress from host.walk(). The loop ends one round after the
// stop flag is set or the host has finished.
std::string frame_text(const std::array<std::uint8_t, 4> &frame)
{
    char text[16];
    std::snprintf(text, sizeof text, "%02x %02x %02x %02x", frame[0], frame[1], frame[2], frame[3]);
    return text;
}

// Ends the line at the word itself when the board is not watched. Otherwise a P3IO word is
// followed by the lamps the board lit, and an EXTIO word by the last frame its board took.
void print_road(const LampRoad &road)
{
    if (!road.board_watched) {
        std::printf("%s 0x%08" PRIx32 " set\n", road.which == LampRoad::Word::P3IO ? "p3io" : "extio", road.word);
        return;
    }
    if (road.which == LampRoad::Word::P3IO) {
        std::printf("p3io 0x%08" PRIx32 " -> ", road.word);
        if (!road.board)
            std::printf("board: no lamp command seen");
        else
            std::printf("board lit: %s (lamp commands %zu)", bit_list(road.board->lit).c_str(), road.board->commands);
        // A P3IO word can also lead to an EXTIO frame. That part joins the same line, which is why
        // the newline is printed only after it.
        if (road.override_frame && road.extio)
            std::printf("; EXTIO board frame %s lamps: %s (frames %zu), sent by the library's override",
                        frame_text(road.extio->last_frame).c_str(), bit_list(road.extio->lamps).c_str(),
                        road.extio->frames);
        std::printf("\n");
    } else {
        std::printf("extio 0x%08" PRIx32 " -> ", road.word);
        if (!road.extio_watched)
            std::printf("EXTIO board: not simulated\n");
        else if (!road.extio)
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
    // True in the one round where init_end goes from empty to set, so the result is printed once.
    if (now.init_end && !before.init_end)
        std::printf("%s\n", init_text(now).c_str());
    // Several losses between two snapshots still give one line, since only the rise of the counter
    // is tested.
    const bool lost = now.losses > before.losses;
    if (lost)
        std::printf("board lost\n");
    // Once at start-up or after a loss, not for every search while unplugged.
    if (now.failed_detections > before.failed_detections && (before.failed_detections == 0 || lost))
        std::printf("board: none found\n");
    // A reconnection takes precedence over a plain find, so a round in which both counters rose
    // prints one board line. Once reconnections is above zero, the plain form is not used again.
    if (now.reconnections > before.reconnections)
        std::printf("board: %s reconnected (reconnections %u)\n", now.model.c_str(), now.reconnections);
    else if (now.found > before.found && now.reconnections == 0)
        std::printf("board: %s\n", now.model.c_str());
    if (now.table != before.table) {
        std::printf("lamp table: %s\n", table_text(now).c_str());
        if (const std::string mapping = table_mapping_text(now); !mapping.empty())
            std::printf("lamp table lights: %s\n", mapping.c_str());
        if (const std::string note = table_note(now); !note.empty())
            std::printf("lamp table note: %s\n", note.c_str());
    }
}

// A progress line is printed once its run is complete, or once another
// line came after it.
bool printable(const LogEntry &entry, const Facts::Snapshot &shot)
{
    // The last entry of the log may still be growing, so an unfinished progress line is held back
    // while it stands there. The entry must come from shot.log, as back() needs a log that is not
    // empty.
    return !entry.progress || entry.progress_done || entry.serial != shot.log.back().serial;
}

bool from_log(const Problem &problem)
{
    // rfind with position 0 tests the start alone: "warning x" matches, "a warning x" does not.
    return problem.source.rfind("warning ", 0) == 0 || problem.source.rfind("error ", 0) == 0;
}

void print_pad_check(const std::optional<PadCheck> &before, const Facts::Snapshot &now)
{
    if (!now.pad_check)
        return;
    const auto entries = now.pad_check->entries(facts_now(now));
    // A check started again has another start time. It then counts as new: the inputs are listed
    // again and the ticks of the former check are not compared.
    const bool fresh = !before || before->started() != now.pad_check->started();
    if (fresh) {
        std::string names;
        for (const auto &entry : entries)
            names += (names.empty() ? "" : ", ") + entry.input.name;
        std::printf("pad check: press and release each input, in any order: %zu inputs (%s)\n", entries.size(),
                    names.c_str());
    }
    // The older check is evaluated at the same moment as the new one, so that both lists are
    // judged by one time. A fresh check has an empty list, which the index test in the loop allows
    // for.
    const auto previous = fresh ? std::vector<PadCheck::Entry>{} : before->entries(facts_now(now));
    const PadSummary summary = summarize(entries);
    bool ticked = false;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const bool was_done = i < previous.size() && previous[i].done();
        if (entries[i].done() && !was_done) {
            // The summary already covers the whole round. If two inputs tick at once and bring the
            // total from 3 to 5 of 9, both lines say "5 of 9".
            std::printf("pad check: %s seen, %u %s (%zu of %zu)\n", entries[i].input.name.c_str(), entries[i].presses,
                        entries[i].presses == 1 ? "press" : "presses", summary.seen, summary.inputs);
            ticked = true;
        }
    }
    // Without the ticked test this closing line would come again in each round after the last
    // input was seen.
    if (ticked && summary.seen == summary.inputs)
        std::printf("pad check: %s\n", summary.line().c_str());
}
} // namespace

void run_plain(Facts &facts, Host &host, const Labels &labels, const ViewSetup &setup, const std::atomic<bool> &stop)
{
    std::printf("%s\n", setup.title.c_str());
    std::printf("library: %s\n", setup.library.c_str());
    std::printf("labels: %s\n", labels.source.empty() ? "none: inputs and lamps by bit number" : labels.source.c_str());
    for (const std::string &note : setup.notes)
        std::printf("%s\n", note.c_str());
    // Starts out empty, so the first round prints as changes whatever happened before it.
    Facts::Snapshot shown;
    std::uint64_t log_shown = 0;
    std::uint64_t problems_shown = 0;
    std::map<std::uint64_t, unsigned> progress_shown; // progress entry serial -> runs printed
    bool walk_announced = false;
    bool walk_done_shown = false;
    bool last_round = false;
    while (!last_round) {
        // One more round after the polls end, for what they left behind.
        last_round = stop.load() || host.finished();
        // Taken after last_round is decided. In the other order, something arriving between the
        // snapshot and the decision to stop would be missed.
        const Facts::Snapshot shot = facts.snapshot();
        for (const LogEntry &entry : shot.log) {
            if (entry.progress) {
                unsigned &runs = progress_shown[entry.serial];
                // An entry's count is compared with the count at its last printing. If it goes
                // from 1 to 3 between two rounds, one line is printed, not two. The last round
                // prints unfinished progress too, as no later round could.
                if (runs < entry.count && (last_round || printable(entry, shot))) {
                    std::printf("log %s %s: %s\n", entry.sink.c_str(), entry.tag.c_str(), entry.text.c_str());
                    runs = entry.count;
                }
            } else if (entry.serial > log_shown) {
                // Counts on the log being in rising serial order: an entry standing after one with
                // a higher serial would be passed over.
                std::printf("log %s %s: %s\n", entry.sink.c_str(), entry.tag.c_str(), entry.text.c_str());
                log_shown = entry.serial;
            }
        }
        print_board(shown, shot);
        // The menu's own problems; the library's are its log lines above.
        for (const Problem &problem : shot.problems) {
            if (problem.serial > problems_shown && !from_log(problem))
                std::printf("problem at %s: %s: %s\n", at_time(shot, problem.first).c_str(), problem.source.c_str(),
                            problem.text.c_str());
        }
        // Raised only after the printing loop, so the order of the problems in the snapshot does
        // not matter. Problems left out by from_log raise it as well.
        for (const Problem &problem : shot.problems)
            problems_shown = std::max(problems_shown, problem.serial);
        print_pad_check(shown.pad_check, shot);

        const WalkState walk = host.walk();
        if (walk.running && !walk_announced) {
            std::printf("lamp check: %zu lamps, P3IO then EXTIO, one every %lld ms\n", walk.lamps.size(),
                        static_cast<long long>(walk.step.count()));
            walk_announced = true;
            walk_done_shown = false;
        }
        const Facts::Events events = facts.drain();
        for (const LampRoad &road : events.roads) {
            print_road(road);
            // A negative walk_step marks a word that was not set by the lamp check. Steps count
            // from 0, so step 0 of 16 is printed as 1/16.
            if (road.walk_step >= 0) {
                const auto step = static_cast<std::size_t>(road.walk_step);
                std::printf("lamp check %zu/%zu: %s: %s%s\n", step + 1, walk.lamps.size(),
                            lamp_title(walk.lamps[step]).c_str(), road_agrees(road) == false ? "WRONG: " : "",
                            road_verdict(road).c_str());
            }
        }
        // Clearing walk_announced here lets a later lamp check be announced and summed up again.
        if (walk.finished && walk_announced && !walk_done_shown) {
            std::printf("lamp check: %s\n", walk_text(walk, setup.simulated).c_str());
            walk_done_shown = true;
            walk_announced = false;
        }
        if (events.pads_dropped > 0)
            std::printf("pad: %zu changes not shown\n", events.pads_dropped);
        for (const PadChange &change : events.pads)
            std::printf("pad poll %6ld 0x%08" PRIx32 " active: %s\n", change.poll, change.word,
                        pad_bit_list(change.word, labels).c_str());
        // Output to a pipe or a file is held in a buffer, so a script reading along would
        // otherwise get the lines late.
        std::fflush(stdout);
        shown = shot;
        if (!last_round)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

} // namespace testmenu
