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

std::vector<std::string> pad_check_lines(const Facts::Snapshot &shot)
{
    if (!shot.pad_check)
        return {"pad check: not run"};
    const auto entries = shot.pad_check->entries(facts_now(shot));
    std::vector<std::string> lines{"pad check: " + summarize(entries).line()};
    for (const PadCheck::Entry &entry : entries) {
        const std::string flags = flag_text(entry);
        lines.push_back(format("pad check input %2d %-8s %-7s %s%s%s", entry.input.bit, entry.input.name.c_str(),
                               entry.done() ? "seen" : "MISSING", presses(entry.presses).c_str(),
                               flags.empty() ? "" : ", ", flags.c_str()));
    }
    return lines;
}

std::vector<std::string> lamp_check_lines(const WalkState &walk, const ViewSetup &setup)
{
    if (walk.stepped == 0)
        return {"lamp check: not run"};
    std::vector<std::string> lines{"lamp check: " + walk_text(walk, setup.simulated)};
    for (std::size_t i = 0; i < walk.lamps.size(); ++i) {
        const std::string title = lamp_title(walk.lamps[i]);
        if (!walk.nothing[i].empty()) {
            lines.push_back(format("lamp check lamp %zu %s: not counted: ", i + 1, title.c_str()) + walk.nothing[i]);
            continue;
        }
        std::string board;
        if (walk.roads[i] && walk.roads[i]->board_watched)
            board = std::string("; ") + (road_agrees(*walk.roads[i]) == false ? "WRONG: " : "") +
                    road_verdict(*walk.roads[i]);
        else if (!walk.roads[i])
            board = "; never sent";
        lines.push_back(format("lamp check lamp %zu %s: ", i + 1, title.c_str()) + name_of(walk.answers[i]) + board);
    }
    return lines;
}

bool write_report(const std::string &path, const Facts::Snapshot &shot, const WalkState &walk,
                  const ViewSetup &setup, const Labels &labels, std::string &problem)
{
    std::FILE *out = std::fopen(path.c_str(), "w");
    if (out == nullptr) {
        problem = "cannot write " + path + ": " + std::strerror(errno);
        return false;
    }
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
    for (const std::string &line : setup.notes)
        std::fprintf(out, "%s\n", line.c_str());
    for (const std::string &line : board_info(shot))
        std::fprintf(out, "%s\n", line.c_str());
    std::fprintf(out, "%s\n", polls_text(shot).c_str());
    std::fprintf(out, "%s\n", period_text(shot).c_str());
    std::fprintf(out, "%s\n", link_text(shot).c_str());
    std::fprintf(out, "%s\n", timeline_text(shot).c_str());
    for (std::size_t i = 0; i < shot.timeline.size(); ++i)
        std::fprintf(out, "%s\n", loss_text(shot, i).c_str());
    std::fprintf(out, "lamp table: %s\n", table_text(shot).c_str());
    if (const std::string mapping = table_mapping_text(shot); !mapping.empty())
        std::fprintf(out, "lamp table lights: %s\n", mapping.c_str());
    if (const std::string note = table_note(shot); !note.empty())
        std::fprintf(out, "lamp table note: %s\n", note.c_str());

    for (const std::string &line : pad_check_lines(shot))
        std::fprintf(out, "%s\n", line.c_str());
    for (const std::string &line : lamp_check_lines(walk, setup))
        std::fprintf(out, "%s\n", line.c_str());

    std::fprintf(out, "problems: %zu\n", shot.problems.size());
    for (const Problem &p : shot.problems) {
        if (p.count == 1)
            std::fprintf(out, "problem %s %s: %s\n", when(shot, p.first, p.first_wall).c_str(), p.source.c_str(),
                         p.text.c_str());
        else
            std::fprintf(out, "problem %s to %s, %u times: %s: %s\n", when(shot, p.first, p.first_wall).c_str(),
                         when(shot, p.last, p.last_wall).c_str(), p.count, p.source.c_str(), p.text.c_str());
    }
    const bool written = std::fflush(out) == 0 && !std::ferror(out);
    if (std::fclose(out) != 0 || !written) {
        problem = "cannot write " + path + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

void report_now(const Facts &facts, const Host &host, const Labels &labels, const ViewSetup &setup)
{
    if (setup.report.empty())
        return;
    std::string problem;
    static bool told = false;
    if (!write_report(setup.report, facts.snapshot(), host.walk(), setup, labels, problem) && !told) {
        std::fprintf(stderr, "kivio-testmenu: %s\n", problem.c_str());
        told = true;
    }
}

CheckEnds::CheckEnds(const Facts &facts, const Host &host, const Labels &labels, const ViewSetup &setup)
    : facts_(facts), host_(host), labels_(labels), setup_(setup)
{
}

CheckEnds::Ended CheckEnds::look(const Facts::Snapshot &shot, const WalkState &walk)
{
    Ended ended;
    const bool pads = shot.pad_check && shot.pad_check_running;
    if (pad_running_ && !pads)
        ended.pads = true;
    if (walk_running_ && !walk.running)
        ended.lamps = true;
    pad_running_ = pads;
    walk_running_ = walk.running;
    if (ended.pads || ended.lamps)
        report_now(facts_, host_, labels_, setup_);
    return ended;
}

} // namespace testmenu
