// What a capture writes into, tried as a hostile local user and as a careless
// operator would: another user's FIFO, links and terminals in a sticky
// folder; a capture left on that would fill the disk; a host that calls init
// and fini in a loop, or polls through a detection.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <grp.h>
#include <pty.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "capture_records.h"
#include "kivio.h"
#include "recording.h"
#include "cabinet_test.h"

namespace {
using namespace capture_file;
namespace fs = std::filesystem;

// Sets an environment variable for the test, and unsets it at the end.
class Setting {
public:
    Setting(const char *name, const std::string &value) : name_(name) { setenv(name, value.c_str(), 1); }
    ~Setting() { unsetenv(name_); }
    Setting(const Setting &) = delete;
    Setting &operator=(const Setting &) = delete;

private:
    const char *name_;
};

class CaptureFiles : public CabinetTest {
protected:
    static std::vector<LogLine> capture_lines()
    {
        std::vector<LogLine> selected;
        for (const LogLine &line : logged())
            if (line.text.rfind("Capture to ", 0) == 0)
                selected.push_back(line);
        return selected;
    }
    static std::string here(const std::string &name) { return (fs::current_path() / name).string(); }

    // The files of the folder whose names start so, by name.
    static std::vector<fs::path> files_named(const fs::path &folder, const std::string &start)
    {
        std::vector<fs::path> found;
        for (const fs::directory_entry &entry : fs::directory_iterator(folder))
            if (entry.path().filename().string().rfind(start, 0) == 0)
                found.push_back(entry.path());
        std::sort(found.begin(), found.end());
        return found;
    }
};

// --- a hostile user's paths -----------------------------------------------------

// Another user, made for the test where the test may (as root, as CI runs);
// nullopt where it may not.
std::optional<uid_t> other_user(std::string &why)
{
    constexpr const char *name = "kivio-other";
    if (geteuid() != 0) {
        why = "not root: no other user's files can be made";
        return std::nullopt;
    }
    if (getpwnam(name) == nullptr &&
        std::system("useradd --system --no-create-home --shell /usr/sbin/nologin kivio-other >/dev/null 2>&1") != 0 &&
        getpwnam(name) == nullptr) {
        why = "useradd was refused";
        return std::nullopt;
    }
    const passwd *user = getpwnam(name);
    if (user == nullptr) {
        why = "no user kivio-other after useradd";
        return std::nullopt;
    }
    return user->pw_uid;
}

struct Hostile {
    fs::path folder; // world-writable and sticky, as /tmp
    uid_t other = 0;
    int reader = -1;   // the other user's end, where there is one
    int terminal = -1; // a terminal's master
    ~Hostile()
    {
        if (reader >= 0)
            close(reader);
        if (terminal >= 0)
            close(terminal);
    }
    std::size_t waiting() const
    {
        char buffer[4096];
        std::size_t total = 0;
        for (int end : {reader, terminal}) {
            if (end < 0)
                continue;
            fcntl(end, F_SETFL, fcntl(end, F_GETFL) | O_NONBLOCK);
            for (ssize_t n; (n = read(end, buffer, sizeof buffer)) > 0;)
                total += static_cast<std::size_t>(n);
        }
        return total;
    }
};

struct HostileCase {
    const char *name;
    // Sets the folder up; returns the name the operator gives KIVIO_CAPTURE.
    std::string (*set_up)(Hostile &);
    const char *refused; // the path named in the warning, relative to the folder
    const char *reason;
};

std::string fifo_of_other(Hostile &h, const fs::path &at)
{
    mkfifo(at.c_str(), 0666);
    chown(at.c_str(), h.other, static_cast<gid_t>(-1));
    // The other user's reader, waiting for what the capture writes.
    h.reader = open(at.c_str(), O_RDONLY | O_NONBLOCK);
    return at.string();
}

std::string link_of_other(Hostile &h, const fs::path &target, const fs::path &at)
{
    symlink(target.c_str(), at.c_str());
    lchown(at.c_str(), h.other, static_cast<gid_t>(-1));
    return at.string();
}

std::string terminal(Hostile &h, uid_t owner)
{
    int slave = -1;
    char name[256];
    if (openpty(&h.terminal, &slave, name, nullptr, nullptr) != 0)
        return {};
    chown(name, owner, static_cast<gid_t>(-1));
    close(slave);
    return name;
}

const HostileCase hostile_cases[] = {
    {"FifoOfAnotherUser", [](Hostile &h) { return fifo_of_other(h, h.folder / "cabinet.pcapng"); }, "cabinet.pcapng",
     "a FIFO of another user"},
    {"LinkToAFifoOfAnotherUser",
     [](Hostile &h) {
         fifo_of_other(h, h.folder / "their-fifo");
         return link_of_other(h, h.folder / "their-fifo", h.folder / "cabinet.pcapng");
     },
     "cabinet.pcapng", "a symbolic link, which a capture never follows"},
    // The name beside a file already there is a link into nothing.
    {"LinkBesideAnExistingFileToDevNull",
     [](Hostile &h) {
         std::ofstream(h.folder / "cabinet.pcapng") << "theirs";
         chown((h.folder / "cabinet.pcapng").c_str(), h.other, static_cast<gid_t>(-1));
         link_of_other(h, "/dev/null", h.folder / "cabinet-1.pcapng");
         return (h.folder / "cabinet.pcapng").string();
     },
     "cabinet-1.pcapng", "a symbolic link, which a capture never follows"},
    {"LinkToATerminal",
     [](Hostile &h) { return link_of_other(h, terminal(h, geteuid()), h.folder / "cabinet.pcapng"); }, "cabinet.pcapng",
     "a symbolic link, which a capture never follows"},
    {"TerminalOfAnotherUser", [](Hostile &h) { return terminal(h, h.other); }, nullptr,
     "a character device of another user"},
    {"DanglingLink",
     [](Hostile &h) { return link_of_other(h, h.folder / "made-through-the-link", h.folder / "cabinet.pcapng"); },
     "cabinet.pcapng", "a symbolic link, which a capture never follows"},
    {"Socket",
     [](Hostile &h) {
         const std::string at = (h.folder / "cabinet.pcapng").string();
         std::system(("python3 -c \"import socket; socket.socket(socket.AF_UNIX).bind('" + at + "')\"").c_str());
         chown(at.c_str(), h.other, static_cast<gid_t>(-1));
         return at;
     },
     "cabinet.pcapng", "neither a regular file, a FIFO nor a character device"},
};

class CaptureRefused : public CaptureFiles, public ::testing::WithParamInterface<HostileCase> {};

TEST_P(CaptureRefused, WithOneWarningSayingWhyAndNothingWritten)
{
    const HostileCase &c = GetParam();
    Hostile h;
    std::string why;
    const std::optional<uid_t> other = other_user(why);
    if (!other)
        GTEST_SKIP() << why;
    h.other = *other;
    h.folder = fs::current_path() / "shared";
    fs::create_directory(h.folder);
    chmod(h.folder.c_str(), 01777);
    const std::string wanted = c.set_up(h);
    ASSERT_FALSE(wanted.empty());
    const std::string refused = c.refused != nullptr ? (h.folder / c.refused).string() : wanted;

    cabinet.plug(sim::Model::P2IO);
    {
        Variable variable(wanted);
        ASSERT_TRUE(kiv_io_init(nullptr, nullptr, nullptr));
    }
    for (int i = 0; i < 20; ++i)
        kiv_io_read_pad();
    kiv_io_fini();
    EXPECT_EQ(capture_lines(), std::vector<LogLine>{at_warning("Capture to " + refused + " not started: " + c.reason)});
    EXPECT_EQ(h.waiting(), 0u) << "bytes reached the other user's end";
    EXPECT_FALSE(fs::exists(h.folder / "made-through-the-link"));
    // Nothing was made in the folder under the operator's name.
    for (const fs::directory_entry &entry : fs::directory_iterator(h.folder)) {
        struct stat status;
        ASSERT_EQ(lstat(entry.path().c_str(), &status), 0);
        EXPECT_NE(status.st_uid, geteuid()) << entry.path();
    }
}

INSTANTIATE_TEST_SUITE_P(StickyFolder, CaptureRefused, ::testing::ValuesIn(hostile_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// What the operator's own user made is written to: a FIFO (tshark -i -)
// and a terminal; a new file is the user's alone, whatever the umask.
TEST_F(CaptureFiles, OwnTerminalIsWrittenTo)
{
    Hostile h;
    const std::string wanted = terminal(h, geteuid());
    ASSERT_FALSE(wanted.empty());
    cabinet.plug(sim::Model::P2IO);
    {
        Variable variable(wanted);
        ASSERT_TRUE(kiv_io_init(nullptr, nullptr, nullptr));
    }
    ASSERT_FALSE(capture_lines().empty());
    EXPECT_EQ(capture_lines().front(), at_info("Capture to " + wanted));
    // The line discipline may change the bytes on their way: only their
    // arrival counts here.
    EXPECT_GT(h.waiting(), 0u);
    kiv_io_fini();
}

TEST_F(CaptureFiles, NewFileIsTheUsersAloneWhateverTheUmask)
{
    const mode_t before = umask(0);
    cabinet.plug(sim::Model::P2IO);
    {
        Variable variable(here("cabinet.pcapng"));
        ASSERT_TRUE(kiv_io_init(nullptr, nullptr, nullptr));
    }
    kiv_io_fini();
    umask(before);
    struct stat status;
    ASSERT_EQ(stat(here("cabinet.pcapng").c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0600u);
}

// --- the ring of files ----------------------------------------------------------

// The start record's place of the file in its ring.
std::uint32_t file_index(const pcapng::File &file)
{
    const std::vector<pcapng::Packet> own = file.on(capture_records);
    return own.empty() ? 0 : cf::get32(&own.front().data[cf::capture::start_record::file]);
}

// The capture's own records of a kind: start, settings, end.
std::vector<pcapng::Packet> own_of_kind(const pcapng::File &file, std::uint8_t kind)
{
    std::vector<pcapng::Packet> found;
    for (const pcapng::Packet &packet : file.on(capture_records))
        if (packet.data[cf::header::kind] == kind)
            found.push_back(packet);
    return found;
}

TEST_F(CaptureFiles, RingKeepsTheNewestFilesEachWithinItsSizeAndWholeOnItsOwn)
{
    const fs::path folder = fs::current_path() / "ring";
    fs::create_directory(folder);
    const std::string wanted = (folder / "cabinet.pcapng").string();
    Setting size("KIVIO_CAPTURE_MAX_MB", "1");
    Setting files("KIVIO_CAPTURE_FILES", "3");
    // A Dragon with no EXTIO port: an EXTIO word costs a lock and no I/O, so
    // records come as fast as the writer takes them.
    cabinet.plug(sim::Model::Dragon);
    {
        Variable variable(wanted);
        ASSERT_TRUE(kiv_io_init(nullptr, nullptr, nullptr));
    }
    // Until the sixth file is begun.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    std::uint32_t word = 0;
    while (!fs::exists(folder / "cabinet-5.pcapng") && std::chrono::steady_clock::now() < deadline)
        for (int i = 0; i < 1000; ++i)
            kiv_io_set_lights_extio(++word & 0x3FFF);
    kiv_io_fini();
    EXPECT_EQ(capture_lines(), std::vector<LogLine>{at_info("Capture to " + wanted)});

    const std::vector<fs::path> kept = files_named(folder, "cabinet");
    ASSERT_EQ(kept.size(), 3u);
    ASSERT_GE(kept.back().filename().string(), "cabinet-5.pcapng");
    std::uint32_t last_index = 0;
    for (std::size_t i = 0; i < kept.size(); ++i) {
        SCOPED_TRACE(kept[i].string());
        const std::string path = kept[i].string();
        const std::uintmax_t bytes = fs::file_size(kept[i]);
        EXPECT_LE(bytes, 1'000'000u);
        if (i + 1 < kept.size()) {
            EXPECT_GE(bytes, 900'000u) << "a file is ended only when the next batch would not fit";
        }
        EXPECT_EQ(fs::status(kept[i]).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

        const pcapng::File file = pcapng::read(path);
        EXPECT_TRUE(file.section_header);
        EXPECT_TRUE(file.ends_whole);
        EXPECT_EQ(file.interfaces.size(), 7u);
        ASSERT_EQ(own_of_kind(file, cf::capture::start).size(), 1u);
        const std::vector<pcapng::Packet> ends = own_of_kind(file, cf::capture::end);
        ASSERT_EQ(ends.size(), 1u);
        EXPECT_EQ(file.packets.back().data, ends[0].data) << "the end is the last record";
        EXPECT_GT(file_index(file), last_index);
        last_index = file_index(file);
        EXPECT_EQ(as_end(ends[0].data).written, file.packets.size() - 1);
        EXPECT_EQ(file.statistics.size(), 7u);

        // tshark and the replay's reader take each on its own.
        const capture_file::Run frames = run("tshark -r '" + path + "' -T fields -e frame.number");
        EXPECT_EQ(frames.status, 0);
        EXPECT_EQ(frames.lines.size(), file.packets.size());
        const sim::Recording recording = sim::read_recording(sim::read_capture(path));
        EXPECT_EQ(recording.dropped, as_end(ends[0].data).dropped);
        EXPECT_FALSE(recording.cut_short);
    }
    EXPECT_GE(last_index, 6u);
}

// A host that calls init and fini in a loop makes a capture each time: the
// ring holds across them.
TEST_F(CaptureFiles, InitAndFiniInALoopKeepTheRingsCount)
{
    const std::string wanted = here("loop.pcapng");
    Setting files("KIVIO_CAPTURE_FILES", "2");
    cabinet.plug(sim::Model::P2IO);
    for (int round = 0; round < 6; ++round) {
        Variable variable(wanted);
        ASSERT_TRUE(kiv_io_init(nullptr, nullptr, nullptr));
        kiv_io_read_pad();
        kiv_io_fini();
    }
    std::vector<std::string> names;
    for (const fs::path &path : files_named(fs::current_path(), "loop"))
        names.push_back(path.filename().string());
    EXPECT_EQ(names, (std::vector<std::string>{"loop-4.pcapng", "loop-5.pcapng"}));
}

// Polls turned away while an init detects a board are counted in the end
// record, not recorded.
TEST_F(CaptureFiles, PollsTurnedAwayDuringADetectionAreCounted)
{
    const std::string wanted = here("detection.pcapng");
    cabinet.plug(sim::Model::Dragon); // its detection takes two seconds
    std::atomic<bool> init_done{false};
    std::atomic<std::uint64_t> polls{0};
    std::thread host([&] {
        while (!fs::exists(wanted))
            std::this_thread::yield();
        while (!init_done.load()) {
            kiv_io_read_pad();
            polls.fetch_add(1);
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    {
        Variable variable(wanted);
        EXPECT_TRUE(kiv_io_init(nullptr, nullptr, nullptr));
    }
    init_done.store(true);
    host.join();
    kiv_io_fini();
    const pcapng::File file = pcapng::read(wanted);
    const std::vector<pcapng::Packet> ends = own_of_kind(file, cf::capture::end);
    ASSERT_EQ(ends.size(), 1u);
    const End end = as_end(ends[0].data);
    EXPECT_GT(end.turned_away, polls.load() / 2);
    EXPECT_LE(end.turned_away, polls.load());
    // A poll may slip in between init's return and the host's flag.
    std::size_t recorded = 0;
    for (const pcapng::Packet &packet : file.on(export_records))
        recorded += as_export_call(packet.data).kind == cf::exports::read_pad ? 1 : 0;
    EXPECT_LE(recorded, 2u);
}

// The bounds as the operator may write them.
struct BoundCase {
    const char *name;
    const char *variable;
    const char *value;
    const char *reason; // nullptr: the capture starts
};

class CaptureBounds : public CaptureFiles, public ::testing::WithParamInterface<BoundCase> {};

TEST_P(CaptureBounds, AreWholeNumbersOrTheCaptureDoesNotStart)
{
    const BoundCase &c = GetParam();
    Setting bound(c.variable, c.value);
    cabinet.plug(sim::Model::P2IO);
    {
        Variable variable(here("bounds.pcapng"));
        ASSERT_TRUE(kiv_io_init(nullptr, nullptr, nullptr));
    }
    kiv_io_fini();
    if (c.reason == nullptr) {
        EXPECT_EQ(capture_lines(), std::vector<LogLine>{at_info("Capture to " + here("bounds.pcapng"))});
        EXPECT_TRUE(pcapng::read(here("bounds.pcapng")).ends_whole);
    } else {
        EXPECT_EQ(capture_lines(), std::vector<LogLine>{at_warning("Capture to " + here("bounds.pcapng") +
                                                                   " not started: " + c.reason)});
        EXPECT_FALSE(fs::exists(here("bounds.pcapng")));
    }
}

const BoundCase bound_cases[] = {
    {"NoSizeLimit", "KIVIO_CAPTURE_MAX_MB", "0", nullptr},
    {"NoCountLimit", "KIVIO_CAPTURE_FILES", "0", nullptr},
    {"EmptyIsTheDefault", "KIVIO_CAPTURE_MAX_MB", "", nullptr},
    {"SizeInWords", "KIVIO_CAPTURE_MAX_MB", "lots",
     "KIVIO_CAPTURE_MAX_MB is \"lots\", not a whole number up to 1000000"},
    {"NegativeCount", "KIVIO_CAPTURE_FILES", "-1", "KIVIO_CAPTURE_FILES is \"-1\", not a whole number up to 10000"},
    {"CountPastItsLimit", "KIVIO_CAPTURE_FILES", "10001",
     "KIVIO_CAPTURE_FILES is \"10001\", not a whole number up to 10000"},
    {"SizeWithAUnit", "KIVIO_CAPTURE_MAX_MB", "256MB",
     "KIVIO_CAPTURE_MAX_MB is \"256MB\", not a whole number up to 1000000"},
};

INSTANTIATE_TEST_SUITE_P(Environment, CaptureBounds, ::testing::ValuesIn(bound_cases),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
