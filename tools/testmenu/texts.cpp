// The texts the screen, the line mode and the report share: each figure is
// worded once, from the same snapshot.
#include <algorithm>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>

#include "views.h"

namespace testmenu {

// Formats like printf into a fixed buffer: vsnprintf cuts the result at 511 characters and its
// terminator. Text of open length, such as the list of lamps in walk_text, is therefore joined on
// outside it.
std::string format(const char *pattern, ...)
{
    char text[512];
    va_list args;
    va_start(args, pattern);
    std::vsnprintf(text, sizeof text, pattern, args);
    va_end(args);
    return text;
}

namespace {

// The difference in seconds, negative when to lies before from.
double between(Clock::time_point from, Clock::time_point to) { return std::chrono::duration<double>(to - from).count(); }

std::string searches_text(const Facts::Snapshot &shot)
{
    const double elapsed = between(shot.searches_since, facts_now(shot));
    // Guards the division when no time has passed. 30 searches in 10 s read "30 searches (3/s)".
    const double rate = elapsed > 0 ? shot.searches_in_state / elapsed : 0;
    return format("%ld %s (%.0f/s)", shot.searches_in_state, shot.searches_in_state == 1 ? "search" : "searches", rate);
}
} // namespace

// The present as the figures see it: the last poll, or the snapshot's own time before the first
// one. Rates and durations measured to it do not drift while no polls are made.
Clock::time_point facts_now(const Facts::Snapshot &shot) { return shot.last_poll.value_or(shot.taken); }

std::string seconds(double value) { return format("%.2f s", value); }

std::string at_time(const Facts::Snapshot &shot, Clock::time_point at) { return format("%.1f s", between(shot.start, at)); }

std::string init_text(const Facts::Snapshot &shot)
{
    if (!shot.init_start)
        return "kiv_io_init not called yet";
    // Measured to the snapshot's time, so the figure grows with each new snapshot while the call
    // is running.
    if (!shot.init_end)
        return format("kiv_io_init running for %.1f s", between(*shot.init_start, shot.taken));
    return "kiv_io_init took " + seconds(between(*shot.init_start, *shot.init_end)) + ": " +
           (shot.init_found ? "board found" : "no board");
}

// The order of the tests matters: the start first, then a connected board, then one never found.
// What is left is a board that was found and lost, so its model can be named.
std::string board_text(const Facts::Snapshot &shot)
{
    if (!shot.init_end)
        return "starting: " + init_text(shot);
    if (shot.connected)
        return shot.model + " connected since " + at_time(shot, shot.state_since);
    if (!shot.ever_found)
        return "none found, searching since " + at_time(shot, shot.state_since) + ": " + searches_text(shot);
    // The last poll can lie before the change of state, which would give a negative time; it is
    // shown as 0.0 s.
    return shot.model + format(" disconnected for %.1f s: ", std::max(0.0, between(shot.state_since, facts_now(shot)))) +
           searches_text(shot);
}

std::string polls_text(const Facts::Snapshot &shot)
{
    // Counts from the end of init to the last poll and stays 0 until both are known. 300 polls in
    // 5 s give 60 polls/s.
    const double elapsed = shot.init_end && shot.last_poll ? between(*shot.init_end, *shot.last_poll) : 0;
    const double rate = elapsed > 0 ? shot.polls / elapsed : 0;
    return format("%ld polls in %.2f s (%.0f polls/s), %ld of them searches without a board", shot.polls, elapsed,
                  rate, shot.searches);
}

std::string period_text(const Facts::Snapshot &shot)
{
    if (shot.periods == 0)
        return "no two answered polls in a row";
    return format("last %zu periods between answered polls: %.0f polls/s, p50 %.2f ms, p99 %.2f ms", shot.periods,
                  shot.rate_hz, shot.p50_ms, shot.p99_ms);
}

std::string table_text(const Facts::Snapshot &shot)
{
    std::string text = name_of(shot.table);
    // The time and the word are added for the P2ioHD table alone, and just when a switch to it was
    // noted.
    if (shot.table == LampTable::P2ioHD && shot.table_switched_at)
        text += " since " + at_time(shot, *shot.table_switched_at) +
                format(", set by the P3IO word 0x%08" PRIx32, shot.table_switched_by);
    return text;
}

std::string table_mapping_text(const Facts::Snapshot &shot)
{
    const std::string mapping = table_mapping(shot.table);
    return mapping.empty() ? std::string() : "P3IO bit:outputs " + mapping;
}

std::string table_note(const Facts::Snapshot &shot) { return extio_note(shot.table); }

// Words the lamp check's result. Without simulated boards there is nothing to compare with, so the
// operator is asked to look.
std::string walk_text(const WalkState &walk, bool simulated)
{
    std::size_t lit = 0, agree = 0;
    std::string disagree;
    for (std::size_t i = 0; i < walk.lamps.size(); ++i) {
        // An empty road means that this lamp has not been lit yet.
        if (!walk.roads[i])
            continue;
        ++lit;
        // Three answers are possible: yes, no, and empty when it cannot be told. An empty one
        // counts as lit but neither as agreeing nor as disagreeing, so "5 of 12 lamps lit" can go
        // with "showed 3".
        const std::optional<bool> agrees = road_agrees(*walk.roads[i]);
        if (agrees == true)
            ++agree;
        else if (agrees == false)
            disagree += (disagree.empty() ? "" : ", ") + lamp_title(walk.lamps[i]);
    }
    std::string text = format("%zu of %zu lamps lit", lit, walk.lamps.size());
    if (!simulated)
        return text + "; watch each on the cabinet";
    if (disagree.empty())
        return text + format("; the boards showed %zu as the tables say", agree);
    return text + "; the boards did not show as the tables say: " + disagree;
}

void print_summary(std::FILE *out, const Facts::Snapshot &shot, const WalkState &walk, const ViewSetup &setup)
{
    std::fprintf(out, "%s\n", init_text(shot).c_str());
    std::fprintf(out, "%s\n", polls_text(shot).c_str());
    std::fprintf(out, "%s\n", period_text(shot).c_str());
    std::fprintf(out, "board: %s; found %u, lost %u, reconnections %u\n", board_text(shot).c_str(), shot.found,
                 shot.losses, shot.reconnections);
    if (!shot.ever_found)
        std::fprintf(out, "no board was ever found\n");
    if (shot.pad_check)
        std::fprintf(out, "pad check: %s\n",
                     summarize(shot.pad_check->entries(facts_now(shot))).line().c_str());
    if (walk.stepped > 0)
        std::fprintf(out, "lamp check: %s\n", walk_text(walk, setup.simulated).c_str());
    if (shot.problems.empty()) {
        std::fprintf(out, "problems: none\n");
    } else {
        // The list is not empty in this branch, so front() is valid. The highest serial marks the
        // latest problem, whatever order the list is in.
        const Problem *latest = &shot.problems.front();
        for (const Problem &problem : shot.problems)
            if (problem.serial > latest->serial)
                latest = &problem;
        std::fprintf(out, "problems: %zu, the latest %s: %s (%ux)\n", shot.problems.size(), latest->source.c_str(),
                     latest->text.c_str(), latest->count);
    }
    for (const LogEntry &entry : shot.log) {
        // Lines seen once and progress lines are left out.
        if (entry.count > 1 && !entry.progress)
            std::fprintf(out, "repeated %ux: %s %s: %s\n", entry.count, entry.sink.c_str(), entry.tag.c_str(),
                         entry.text.c_str());
    }
}

// Lists the set bits from 0 up, with the label in brackets where there is one. Word 0x05 with the
// label "P1" on bit 0 alone gives "0(P1) 2", and 0 gives "-". labels must have an entry for each
// of the 32 bits.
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

} // namespace testmenu
