// The line mode: every fact as a line, for scripts, tests and Windows.
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <map>
#include <thread>

#include "console.h"
#include "controls.h"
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
    if (now.init_end && !before.init_end)
        std::printf("%s\n", init_text(now).c_str());
    const bool lost = now.losses > before.losses;
    if (lost)
        std::printf("board lost\n");
    // Once at start-up or after a loss, not for every search while unplugged.
    if (now.failed_detections > before.failed_detections && (before.failed_detections == 0 || lost))
        std::printf("board: none found\n");
    if (now.reconnections > before.reconnections)
        std::printf("board: %s reconnected (reconnections %u)\n", now.model.c_str(), now.reconnections);
    else if (now.found > before.found && now.reconnections == 0)
        std::printf("board: %s\n", now.model.c_str());
    if (now.found > before.found && now.connected)
        for (const std::string &line : board_info(now))
            std::printf("%s\n", line.c_str());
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

namespace {
// A check's end as a block of its own, set apart from the lines around it.
void print_block(const std::string &what, const Facts::Snapshot &shot, const std::vector<std::string> &lines)
{
    std::printf("\n==== %s ended at %s (+%.2f s) ====\n", what.c_str(), clock_at(shot, facts_now(shot)).c_str(),
                std::chrono::duration<double>(facts_now(shot) - shot.start).count());
    for (const std::string &line : lines)
        std::printf("%s\n", line.c_str());
    std::printf("====\n\n");
}
} // namespace

void run_plain(Facts &facts, Host &host, const Labels &labels, const ViewSetup &setup, const std::atomic<bool> &stop)
{
    std::printf("%s\n", setup.title.c_str());
    std::printf("library: %s\n", setup.library.c_str());
    std::printf("labels: %s\n", labels.source.empty() ? "none: inputs and lamps by bit number" : labels.source.c_str());
    for (const std::string &note : setup.notes)
        std::printf("%s\n", note.c_str());
    std::printf("keys: p pad check, c lamp check (y lit as named, n not lit, w another lamp lit, Enter next), "
                "x dismiss, q quit\n");
    KeyInput input;
    Controls controls(facts, host, setup, setup.pad_check ? Mode::Pads : setup.lamp_check ? Mode::Lamps : Mode::Live);
    CheckEnds ends(facts, host, labels, setup);
    Facts::Snapshot shown;
    std::uint64_t log_shown = 0;
    std::uint64_t problems_shown = 0;
    std::map<std::uint64_t, unsigned> progress_shown; // progress entry serial -> runs printed
    std::size_t losses_shown = 0;
    std::string notice_shown;
    bool walk_announced = false;
    std::size_t walk_stepped = 0;
    std::vector<LampAnswer> answers_shown;
    bool last_round = false;
    bool quit = false;
    while (!last_round) {
        // One more round after the polls end, for what they left behind.
        last_round = stop.load() || host.finished() || quit;
        while (const auto key = input.key())
            controls.key(*key);
        if (!controls.pump())
            quit = true;
        if (controls.notice() != notice_shown) {
            notice_shown = controls.notice();
            if (!notice_shown.empty())
                std::printf("? %s\n", notice_shown.c_str());
        }
        const Facts::Snapshot shot = facts.snapshot();
        for (const LogEntry &entry : shot.log) {
            if (entry.progress) {
                unsigned &runs = progress_shown[entry.serial];
                if (runs < entry.count && (last_round || printable(entry, shot))) {
                    std::printf("log %s %s: %s\n", entry.sink.c_str(), entry.tag.c_str(), entry.text.c_str());
                    runs = entry.count;
                }
            } else if (entry.serial > log_shown) {
                std::printf("log %s %s: %s\n", entry.sink.c_str(), entry.tag.c_str(), entry.text.c_str());
                log_shown = entry.serial;
            }
        }
        print_board(shown, shot);
        // Each loss once it is over (or at the end), with when and how long.
        for (; losses_shown < shot.timeline.size(); ++losses_shown) {
            if (!shot.timeline[losses_shown].back_at && !last_round)
                break;
            std::printf("%s\n", loss_text(shot, losses_shown).c_str());
        }
        // The menu's own problems; the library's are its log lines above.
        for (const Problem &problem : shot.problems) {
            if (problem.serial > problems_shown && !from_log(problem))
                std::printf("problem at %s (+%.1f s): %s: %s\n", clock_at(shot, problem.first).c_str(),
                            std::chrono::duration<double>(problem.first - shot.start).count(),
                            problem.source.c_str(), problem.text.c_str());
        }
        for (const Problem &problem : shot.problems)
            problems_shown = std::max(problems_shown, problem.serial);
        print_pad_check(shown.pad_check, shot);

        const WalkState walk = host.walk();
        if (walk.running && !walk_announced) {
            std::printf("lamp check: %zu lamps, P3IO, EXTIO, then all at once%s; for each: y lit as named, n not lit, "
                        "w another "
                        "lamp lit, Enter steps on\n",
                        walk.lamps.size(),
                        walk.timer ? format(", one every %lld ms", static_cast<long long>(walk.step.count())).c_str()
                                   : ", stepped by key");
            walk_announced = true;
            walk_stepped = 0;
            answers_shown.assign(walk.lamps.size(), LampAnswer::NotChecked);
        }
        const Facts::Events events = facts.drain();
        for (const LampRoad &road : events.roads) {
            print_road(road);
            if (road.walk_step >= 0) {
                const auto step = static_cast<std::size_t>(road.walk_step);
                std::printf("lamp check %zu/%zu: %s: %s%s; lit as named? y, n, w\n", step + 1, walk.lamps.size(),
                            lamp_title(walk.lamps[step]).c_str(), road_agrees(road) == false ? "WRONG: " : "",
                            road_verdict(road).c_str());
            }
        }
        if (walk_announced) {
            // The steps that send nothing, as they come.
            if (walk.stepped != walk_stepped && walk.running) {
                walk_stepped = walk.stepped;
                if (!walk.nothing[walk.index].empty())
                    std::printf("lamp check %zu/%zu: %s: %s; not counted\n", walk.index + 1, walk.lamps.size(),
                                lamp_title(walk.lamps[walk.index]).c_str(), walk.nothing[walk.index].c_str());
            }
            for (std::size_t i = 0; i < walk.answers.size() && i < answers_shown.size(); ++i) {
                if (walk.answers[i] != answers_shown[i]) {
                    answers_shown[i] = walk.answers[i];
                    std::printf("lamp check %zu/%zu: %s: %s\n", i + 1, walk.lamps.size(),
                                lamp_title(walk.lamps[i]).c_str(), name_of(walk.answers[i]));
                }
            }
        }
        if (events.pads_dropped > 0)
            std::printf("pad: %zu changes not shown\n", events.pads_dropped);
        for (const PadChange &change : events.pads)
            std::printf("pad poll %6ld 0x%08" PRIx32 " active: %s\n", change.poll, change.word,
                        pad_bit_list(change.word, labels).c_str());
        const CheckEnds::Ended ended = ends.look(shot, walk);
        if (ended.pads)
            print_block("pad check", shot, pad_check_lines(shot));
        if (ended.lamps) {
            print_block("lamp check", shot, lamp_check_lines(walk, setup));
            walk_announced = false;
        }
        std::fflush(stdout);
        shown = shot;
        // The check the command line asked for is the run: its end ends it.
        if ((ended.pads && setup.pad_check) || (ended.lamps && setup.lamp_check))
            quit = true;
        if (!last_round)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    host.stop();
}

} // namespace testmenu
