// The texts the screen, the line mode and the report share: each figure is
// worded once, from the same snapshot.
#include <algorithm>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>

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

std::string clock_at(const Facts::Snapshot &shot, Clock::time_point at)
{
    return wall_time(shot.start_wall + std::chrono::duration_cast<WallClock::duration>(at - shot.start)).substr(11, 10);
}

std::string board_text(const Facts::Snapshot &shot)
{
    if (!shot.init_end)
        return "starting: " + init_text(shot);
    const double lasted = std::max(0.0, between(shot.state_since, facts_now(shot)));
    if (shot.connected)
        return shot.model + " connected since " + clock_at(shot, shot.state_since) + format(" (%.1f s)", lasted);
    if (!shot.ever_found)
        return "none found, searching since " + clock_at(shot, shot.state_since) + format(" (%.1f s): ", lasted) +
               searches_text(shot);
    return shot.model + " disconnected since " + clock_at(shot, shot.state_since) + format(" (%.1f s): ", lasted) +
           searches_text(shot);
}

std::string polls_text(const Facts::Snapshot &shot)
{
    const double elapsed = shot.init_end && shot.last_poll ? between(*shot.init_end, *shot.last_poll) : 0;
    const double rate = shot.connected_s > 0 ? shot.answered / shot.connected_s : 0;
    std::string text = format("%ld polls in %.2f s: %ld answered in %.2f s connected (%.0f polls/s)", shot.polls,
                              elapsed, shot.answered, shot.connected_s, rate);
    if (shot.searches > 0)
        text += format(", %ld searches in %.2f s without a board", shot.searches, shot.disconnected_s);
    else
        text += ", 0 searches";
    return text;
}

std::string period_text(const Facts::Snapshot &shot)
{
    if (shot.periods == 0)
        return "no two answered polls in a row";
    return format("last %zu periods between answered polls: %.0f polls/s, p50 %.2f ms, p99 %.2f ms", shot.periods,
                  shot.window_rate_hz, shot.p50_ms, shot.p99_ms);
}

std::string link_text(const Facts::Snapshot &shot)
{
    const LinkCounts &link = shot.link;
    return format("link: %u short reads, %u second attempts, %u give-ups, %u short writes, %u reconnections, "
                  "%u EXTIO failures",
                  link.short_reads, link.second_attempts, link.give_ups, link.short_writes, shot.reconnections,
                  link.extio_failures);
}

std::string loss_text(const Facts::Snapshot &shot, std::size_t index)
{
    const Loss &loss = shot.timeline[index];
    std::string text = format("loss %zu: %s gone at ", index + 1, loss.model.c_str()) + clock_at(shot, loss.at) +
                       format(" (+%.2f s)", between(shot.start, loss.at));
    if (loss.back_at)
        text += format(" for %.2f s, back at ", between(loss.at, *loss.back_at)) + clock_at(shot, *loss.back_at) +
                format(" (+%.2f s), found by the library's search %ld", between(shot.start, *loss.back_at),
                       loss.searches) +
                (loss.back_model != loss.model ? " as " + loss.back_model : std::string());
    else
        text += format(", not back: %.2f s so far", std::max(0.0, between(loss.at, facts_now(shot))));
    return text;
}

std::string timeline_text(const Facts::Snapshot &shot)
{
    if (shot.timeline.empty())
        return "losses: none";
    double away = 0;
    for (const Loss &loss : shot.timeline)
        away += between(loss.at, loss.back_at.value_or(facts_now(shot)));
    return format("losses: %zu, %.2f s away in all", shot.timeline.size(), away);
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

WalkSummary summarize(const WalkState &walk)
{
    WalkSummary summary;
    summary.lamps = walk.lamps.size();
    for (std::size_t i = 0; i < walk.lamps.size(); ++i) {
        if (!walk.nothing[i].empty()) {
            ++summary.nothing;
            continue;
        }
        ++summary.counted;
        switch (walk.answers[i]) {
        case LampAnswer::Confirmed:
            ++summary.confirmed;
            break;
        case LampAnswer::NotLit:
        case LampAnswer::OtherLit:
            ++summary.failed;
            summary.failures.push_back(lamp_title(walk.lamps[i]) + ": " +
                                       std::string(name_of(walk.answers[i])).substr(std::strlen("failed: ")));
            break;
        case LampAnswer::NotChecked:
            ++summary.unchecked;
            break;
        }
        if (walk.roads[i]) {
            const std::optional<bool> agrees = road_agrees(*walk.roads[i]);
            if (agrees == true)
                ++summary.boards_agree;
            else if (agrees == false)
                summary.boards_disagree.push_back(lamp_title(walk.lamps[i]));
        }
    }
    return summary;
}

std::string walk_text(const WalkState &walk, bool simulated)
{
    const WalkSummary summary = summarize(walk);
    std::string text = format("%zu lamps: %zu confirmed, %zu failed", summary.counted, summary.confirmed,
                              summary.failed);
    for (std::size_t i = 0; i < summary.failures.size(); ++i)
        text += (i == 0 ? " (" : ", ") + summary.failures[i] + (i + 1 == summary.failures.size() ? ")" : "");
    text += format(", %zu not checked", summary.unchecked);
    if (summary.nothing > 0)
        text += format("; %zu %s nothing on this cabinet, not counted", summary.nothing,
                       summary.nothing == 1 ? "lights" : "light");
    if (simulated) {
        if (summary.boards_disagree.empty())
            text += format("; the simulated boards took %zu as the tables say", summary.boards_agree);
        else {
            text += "; the simulated boards did not take as the tables say: ";
            for (std::size_t i = 0; i < summary.boards_disagree.size(); ++i)
                text += (i == 0 ? "" : ", ") + summary.boards_disagree[i];
        }
    }
    return text;
}

void print_summary(std::FILE *out, const Facts::Snapshot &shot, const WalkState &walk, const ViewSetup &setup)
{
    std::fprintf(out, "%s\n", init_text(shot).c_str());
    std::fprintf(out, "%s\n", polls_text(shot).c_str());
    std::fprintf(out, "%s\n", period_text(shot).c_str());
    std::fprintf(out, "board: %s; found %u, lost %u, reconnections %u\n", board_text(shot).c_str(), shot.found,
                 shot.losses, shot.reconnections);
    std::fprintf(out, "%s\n", link_text(shot).c_str());
    std::fprintf(out, "%s\n", timeline_text(shot).c_str());
    for (std::size_t i = 0; i < shot.timeline.size(); ++i)
        std::fprintf(out, "%s\n", loss_text(shot, i).c_str());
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
        const Problem *latest = &shot.problems.front();
        for (const Problem &problem : shot.problems)
            if (problem.serial > latest->serial)
                latest = &problem;
        std::fprintf(out, "problems: %zu, the latest %s: %s (%ux)\n", shot.problems.size(), latest->source.c_str(),
                     latest->text.c_str(), latest->count);
    }
    for (const LogEntry &entry : shot.log) {
        if (entry.count > 1 && !entry.progress)
            std::fprintf(out, "repeated %ux: %s %s: %s\n", entry.count, entry.sink.c_str(), entry.tag.c_str(),
                         entry.text.c_str());
    }
}

std::string usb_place(std::uint16_t vendor, std::uint16_t product)
{
#ifdef _WIN32
    (void)vendor;
    (void)product;
    return {};
#else
    // The bus as the kernel lists it (under the simulation, umockdev's).
    namespace fs = std::filesystem;
    std::error_code error;
    const auto read = [](const fs::path &file) {
        std::ifstream in(file);
        std::string value;
        in >> value;
        return value;
    };
    const auto place_of = [&](const fs::path &device) -> std::string {
        if (read(device / "idVendor") != format("%04x", vendor) || read(device / "idProduct") != format("%04x", product))
            return {};
        const std::string bus = read(device / "busnum"), number = read(device / "devnum");
        return bus.empty() || number.empty() ? std::string() : "bus " + bus + " device " + number;
    };
    for (fs::directory_iterator it("/sys/bus/usb/devices", error), end; !error && it != end; it.increment(error))
        if (std::string place = place_of(it->path()); !place.empty())
            return place;
    // A bus without the class links (umockdev's) lists its devices below /sys/devices.
    error.clear();
    for (fs::recursive_directory_iterator it("/sys/devices", error), end; !error && it != end; it.increment(error)) {
        if (it.depth() > 4)
            it.disable_recursion_pending();
        if (it->is_directory(error) && !it->is_symlink(error))
            if (std::string place = place_of(it->path()); !place.empty())
                return place;
    }
    return {};
#endif
}

std::vector<std::string> board_info(const Facts::Snapshot &shot)
{
    std::vector<std::string> lines;
    const BoardProfile *profile = profile_of(shot.board_type);
    const std::string place = profile != nullptr ? usb_place(profile->vendor_id, profile->product_id) : std::string();
    if (profile == nullptr) {
        lines.push_back(shot.ever_found ? "board: " + shot.model + " (gone)" : std::string("board: none found"));
    } else {
        lines.push_back(format("board: %s, USB ids %04x:%04x, ", shot.model.c_str(), profile->vendor_id,
                               profile->product_id) +
                        (place.empty() ? std::string("bus address not read") : place));
    }
    if (shot.ever_found) {
        const std::string &port = shot.extio_port;
        std::string text = "EXTIO port: " + (port.empty() ? std::string("none set") : port);
        const bool pass_through = profile != nullptr && profile->has_extio_pass_through;
        if (!port.empty() && (port[0] == 'V' || port[0] == 'v'))
            text += pass_through ? ", the P2IO pass-through" : ", leads nowhere on this board (no pass-through)";
        else if (shot.extio_failure && shot.extio_failure->rfind("EXTIO port ", 0) == 0)
            text += ", not open: " + *shot.extio_failure;
        else if (shot.extio_failure)
            text += ", open; " + *shot.extio_failure;
        else
            text += ", open (serial)";
        lines.push_back(text);
    }
    return lines;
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
