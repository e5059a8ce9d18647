// --report FILE: what the checks found and every problem with its time, for
// the operator's records. Plain text, one fact a line.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "views.h"

namespace testmenu {

namespace {
// Writes the state of a run to a text file, replacing what the file held. write_report goes
// through the head, the pad check, the lamp check and the problems in a fixed order, and a check
// that did not run gets a line saying so. Times come from when, which puts the wall clock time
// beside the seconds since the start. A failure is told by the return value false and a text in
// problem.
std::string when(const Facts::Snapshot &shot, Clock::time_point at, WallClock::time_point wall)
{
    char text[32];
    // An event 12.5 s after the start gives " (+12.50 s)". snprintf cuts a longer text at the
    // buffer's end.
    std::snprintf(text, sizeof text, " (+%.2f s)", std::chrono::duration<double>(at - shot.start).count());
    return wall_time(wall) + text;
}

std::string presses(unsigned count) { return std::to_string(count) + (count == 1 ? " press" : " presses"); }
} // namespace

bool write_report(const std::string &path, const Facts::Snapshot &shot, const WalkState &walk,
                  const ViewSetup &setup, const Labels &labels, std::string &problem)
{
    // Mode "w" empties an existing file at once, so an older report is gone even if a later write
    // fails.
    std::FILE *out = std::fopen(path.c_str(), "w");
    if (out == nullptr) {
        problem = "cannot write " + path + ": " + std::strerror(errno);
        return false;
    }
    // The snapshot has no wall time for this moment, so it is worked out from the start: a start
    // at 10:00:00 and 90 s elapsed give 10:01:30.
    const auto wall_of = [&](Clock::time_point at) {
        return shot.start_wall + std::chrono::duration_cast<WallClock::duration>(at - shot.start);
    };
    std::fprintf(out, "kivio-testmenu %s report\n", KIVIO_VERSION);
    std::fprintf(out, "started: %s\n", wall_time(shot.start_wall).c_str());
    std::fprintf(out, "ended: %s\n", when(shot, shot.taken, wall_of(shot.taken)).c_str());
    std::fprintf(out, "cabinet: %s\n", setup.title.c_str());
    std::fprintf(out, "library: %s\n", setup.library.c_str());
    std::fprintf(out, "labels: %s\n", labels.source.empty() ? "none" : labels.source.c_str());
    std::fprintf(out, "%s\n", init_text(shot).c_str());
    std::fprintf(out, "board: %s; found %u, lost %u, reconnections %u\n", board_text(shot).c_str(), shot.found,
                 shot.losses, shot.reconnections);
    std::fprintf(out, "%s\n", polls_text(shot).c_str());
    std::fprintf(out, "%s\n", period_text(shot).c_str());
    std::fprintf(out, "lamp table: %s\n", table_text(shot).c_str());
    if (const std::string mapping = table_mapping_text(shot); !mapping.empty())
        std::fprintf(out, "lamp table lights: %s\n", mapping.c_str());
    if (const std::string note = table_note(shot); !note.empty())
        std::fprintf(out, "lamp table note: %s\n", note.c_str());

    if (shot.pad_check) {
        const auto entries = shot.pad_check->entries(facts_now(shot));
        std::fprintf(out, "pad check: %s\n", summarize(entries).line().c_str());
        for (const PadCheck::Entry &entry : entries) {
            std::string flags = flag_text(entry);
            // The widths line up the columns. A name longer than eight characters is not cut but
            // pushes the rest of its line to the right.
            std::fprintf(out, "pad check input %2d %-8s %-7s %s%s%s\n", entry.input.bit, entry.input.name.c_str(),
                         entry.done() ? "seen" : "MISSING", presses(entry.presses).c_str(), flags.empty() ? "" : ", ",
                         flags.c_str());
        }
    } else {
        std::fprintf(out, "pad check: not run\n");
    }

    if (walk.stepped > 0) {
        std::fprintf(out, "lamp check: %s\n", walk_text(walk, setup.simulated).c_str());
        for (std::size_t i = 0; i < walk.lamps.size(); ++i) {
            const std::string title = lamp_title(walk.lamps[i]);
            // roads runs parallel to lamps, with an empty place for a lamp that was not reached.
            // It must be tested before the road is read below.
            if (!walk.roads[i]) {
                std::fprintf(out, "lamp check lamp %zu %s: not lit\n", i + 1, title.c_str());
                continue;
            }
            const std::optional<bool> agrees = road_agrees(*walk.roads[i]);
            // agrees has three states: only a definite false prints "WRONG: ", while an empty
            // value leaves the verdict to speak for itself.
            std::fprintf(out, "lamp check lamp %zu %s: %s%s\n", i + 1, title.c_str(),
                         agrees == false ? "WRONG: " : "", road_verdict(*walk.roads[i]).c_str());
        }
    } else {
        std::fprintf(out, "lamp check: not run\n");
    }

    std::fprintf(out, "problems: %zu\n", shot.problems.size());
    for (const Problem &p : shot.problems) {
        // A repeated problem is one entry, shown with its first and last time and its count.
        if (p.count == 1)
            std::fprintf(out, "problem %s %s: %s\n", when(shot, p.first, p.first_wall).c_str(), p.source.c_str(),
                         p.text.c_str());
        else
            std::fprintf(out, "problem %s to %s, %u times: %s: %s\n", when(shot, p.first, p.first_wall).c_str(),
                         when(shot, p.last, p.last_wall).c_str(), p.count, p.source.c_str(), p.text.c_str());
    }
    // The fprintf results above are not looked at one by one. The error flag of the stream keeps
    // an earlier failure, and the flush brings out one that was still waiting in the buffer, such
    // as a full disk.
    const bool written = std::fflush(out) == 0 && !std::ferror(out);
    // fclose stands first in the condition so that the file is closed even when writing has
    // already failed.
    if (std::fclose(out) != 0 || !written) {
        problem = "cannot write " + path + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

} // namespace testmenu
