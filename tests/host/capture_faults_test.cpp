// Captures that cannot be made or cannot go on: a path that cannot be
// opened, an existing file, a full disk, a reader that goes away, a writer
// that falls behind, a host that exits without kiv_io_fini. Each gives at
// most one warning, and the pads answer as without a capture.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>
#ifndef _WIN32
#  include <fcntl.h>
#  include <sys/mount.h>
#  include <sys/stat.h>
#  include <unistd.h>
#endif

#include "capture_records.h"
#include "kivio.h"
#include "cabinet_test.h"
#include "in_time.h"

namespace {
using namespace capture_file;
namespace fs = std::filesystem;

// Pads pressed on the simulated board and the word they give.
constexpr std::uint8_t pressed[3] = {0xFE, 0x7F, 0xEF};
constexpr std::uint32_t pressed_word = 0x018010;

class CaptureFaults : public CabinetTest {
protected:
    // A P2IO board with pads pressed, the library started with KIVIO_CAPTURE
    // set to wanted.
    void start_captured(const std::string &wanted)
    {
        write_settings();
        sim::Board &board = cabinet.plug(sim::Model::P2IO);
        board.set_inputs(pressed[0], pressed[1], pressed[2]);
        Variable variable(wanted);
        ASSERT_TRUE(kiv_io_init(nullptr, nullptr, nullptr));
    }

    // The lines that speak of the capture.
    static std::vector<LogLine> capture_lines()
    {
        std::vector<LogLine> selected;
        for (const LogLine &line : logged())
            if (line.text.rfind("Capture to ", 0) == 0)
                selected.push_back(line);
        return selected;
    }

    // Polls as a host does; each answer is the pads' word.
    static void polls_answer(int count)
    {
        for (int i = 0; i < count; ++i)
            ASSERT_EQ(kiv_io_read_pad(), pressed_word) << "poll " << i;
    }

    static std::string here(const std::string &name) { return (fs::current_path() / name).string(); }
};

// --- a capture that does not start ------------------------------------------

struct NotStartedCase {
    const char *name;
    std::string (*make)(); // sets the path up, returns it
    int error;             // the reason, as strerror gives it
};

class CaptureNotStarted : public CaptureFaults, public ::testing::WithParamInterface<NotStartedCase> {};

TEST_P(CaptureNotStarted, OneWarningWithTheReasonAndThePadsAnswer)
{
    const NotStartedCase &c = GetParam();
    const std::string wanted = c.make();
    start_captured(wanted);
    EXPECT_EQ(capture_lines(),
              std::vector<LogLine>{at_warning("Capture to " + wanted + " not started: " + std::strerror(c.error))});
    polls_answer(20);
    kiv_io_set_lights_p3io(0x4);
    kiv_io_fini();
    EXPECT_EQ(capture_lines().size(), 1u);
    // Nothing was made beside it.
    EXPECT_FALSE(fs::exists(here("no-such-folder")));
    for (const fs::directory_entry &entry : fs::directory_iterator(fs::current_path()))
        EXPECT_EQ(entry.path().filename().string().find("pcapng"), std::string::npos) << entry.path();
}

const NotStartedCase not_started_cases[] = {
    {"missingFolder", [] { return (fs::current_path() / "no-such-folder" / "cabinet.pcapng").string(); }, ENOENT},
#ifndef _WIN32
    {"aFolder",
     [] {
         fs::create_directory("folder");
         return (fs::current_path() / "folder").string();
     },
     EISDIR},
    // The library does not wait for a reader that may never come.
    {"pipeNobodyReads",
     [] {
         const std::string path = (fs::current_path() / "pipe").string();
         mkfifo(path.c_str(), 0600);
         return path;
     },
     ENXIO},
    // Its first write, the header, fails as on a full disk.
    {"fullDevice", [] { return std::string("/dev/full"); }, ENOSPC},
#endif
};

INSTANTIATE_TEST_SUITE_P(Paths, CaptureNotStarted, ::testing::ValuesIn(not_started_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// --- an existing file ---------------------------------------------------------

struct ExistingCase {
    const char *name;
    std::vector<std::string> existing;
    const char *wanted;
    const char *taken;
};

class CaptureBesideExisting : public CaptureFaults, public ::testing::WithParamInterface<ExistingCase> {};

TEST_P(CaptureBesideExisting, IsNeverOverwrittenAndTheCaptureTakesTheNextFreeName)
{
    const ExistingCase &c = GetParam();
    for (const std::string &name : c.existing)
        std::ofstream(name, std::ios::binary) << "kept: " << name;
    start_captured(here(c.wanted));
    EXPECT_EQ(capture_lines(), std::vector<LogLine>{at_info("Capture to " + here(c.taken))});
    polls_answer(5);
    kiv_io_fini();

    for (const std::string &name : c.existing) {
        std::ifstream in(name, std::ios::binary);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "kept: " + name);
    }
    const pcapng::File file = pcapng::read(here(c.taken));
    EXPECT_TRUE(file.section_header);
    EXPECT_EQ(file.on(export_records).size(), 2u * (1 + 5 + 1));
}

const ExistingCase existing_cases[] = {
    {"first", {"cabinet.pcapng"}, "cabinet.pcapng", "cabinet-1.pcapng"},
    {"third", {"cabinet.pcapng", "cabinet-1.pcapng", "cabinet-2.pcapng"}, "cabinet.pcapng", "cabinet-3.pcapng"},
    {"gapIsTaken", {"cabinet.pcapng", "cabinet-2.pcapng"}, "cabinet.pcapng", "cabinet-1.pcapng"},
    {"noExtension", {"cabinet"}, "cabinet", "cabinet-1"},
    {"lastDotOnly", {"cabinet.day.pcapng"}, "cabinet.day.pcapng", "cabinet.day-1.pcapng"},
    {"leadingDotIsNoExtension", {".cabinet"}, ".cabinet", ".cabinet-1"},
};

INSTANTIATE_TEST_SUITE_P(Names, CaptureBesideExisting, ::testing::ValuesIn(existing_cases),
                         [](const auto &info) { return std::string(info.param.name); });

#ifndef _WIN32
// --- faults while writing -----------------------------------------------------

// Polls (and lamp words, which make more records) until the capture's
// warning comes or the count runs out; every poll still answers.
void poll_until_a_capture_warning(int limit)
{
    for (int i = 0; i < limit; ++i) {
        ASSERT_EQ(kiv_io_read_pad(), pressed_word) << "poll " << i;
        kiv_io_set_lights_p3io(static_cast<std::uint32_t>(i));
        for (const LogLine &line : logged())
            if (line.sink == "warning" && line.text.rfind("Capture to ", 0) == 0)
                return;
    }
}

// A folder with a small file system of its own, mounted for the test: needs
// root, as CI runs.
class SmallDisk {
public:
    explicit SmallDisk(const fs::path &at) : at_(at)
    {
        fs::create_directory(at_);
        mounted_ = mount("tmpfs", at_.c_str(), "tmpfs", 0, "size=64k") == 0;
        error_ = errno;
    }
    ~SmallDisk()
    {
        if (mounted_)
            umount2(at_.c_str(), MNT_DETACH);
    }
    bool mounted() const { return mounted_; }
    int error() const { return error_; }

private:
    fs::path at_;
    bool mounted_ = false;
    int error_ = 0;
};

TEST_F(CaptureFaults, FullDiskStopsTheCaptureWithOneWarningAndLeavesAFileTsharkReads)
{
    SmallDisk disk(fs::current_path() / "small");
    if (!disk.mounted())
        GTEST_SKIP() << "no tmpfs could be mounted here: " << std::strerror(disk.error());
    const std::string path = here("small/cabinet.pcapng");
    start_captured(path);
    ASSERT_EQ(capture_lines(), std::vector<LogLine>{at_info("Capture to " + path)});
    poll_until_a_capture_warning(20000);
    EXPECT_EQ(capture_lines(),
              (std::vector<LogLine>{at_info("Capture to " + path),
                                    at_warning("Capture to " + path + " stopped: " + std::strerror(ENOSPC))}));
    polls_answer(50);
    kiv_io_fini();
    EXPECT_EQ(capture_lines().size(), 2u) << "one warning, at the first export after the fault";

    const pcapng::File file = pcapng::read(path);
    EXPECT_TRUE(file.ends_whole) << "cut back to its last whole block";
    EXPECT_GT(file.on(usb_records).size(), 100u);
    EXPECT_TRUE(file.statistics.empty()) << "no room was left for the end";
    int status = -1;
    EXPECT_EQ(tshark_transfers(path, &status).size(), file.on(usb_records).size());
    EXPECT_EQ(status, 0);
}

TEST_F(CaptureFaults, ReaderThatGoesAwayStopsTheCaptureWithOneWarning)
{
    const std::string path = here("pipe");
    ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
    const int reader = open(path.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    start_captured(path);
    ASSERT_EQ(capture_lines(), std::vector<LogLine>{at_info("Capture to " + path)});
    char header[4];
    ASSERT_EQ(read(reader, header, sizeof header), 4);
    close(reader);
    poll_until_a_capture_warning(2000);
    EXPECT_EQ(capture_lines(),
              (std::vector<LogLine>{at_info("Capture to " + path),
                                    at_warning("Capture to " + path + " stopped: " + std::strerror(EPIPE))}));
    polls_answer(20);
    kiv_io_fini();
    EXPECT_EQ(capture_lines().size(), 2u);
}

// The writer held up by a reader that reads nothing for a while: records
// are dropped, never waited for, and counted at the end.
TEST_F(CaptureFaults, RecordsDroppedWhileTheWriterIsHeldUpAreCountedAtTheEnd)
{
    const std::string path = here("pipe");
    ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
    const int reader = open(path.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    start_captured(path);

    // More records than the pipe and the ring hold together.
    constexpr int polls = 600;
    for (int i = 0; i < polls; ++i) {
        ASSERT_EQ(kiv_io_read_pad(), pressed_word);
        kiv_io_set_lights_p3io(static_cast<std::uint32_t>(i));
    }

    std::vector<char> bytes;
    std::thread drain([&] {
        fcntl(reader, F_SETFL, fcntl(reader, F_GETFL) & ~O_NONBLOCK);
        char buffer[65536];
        for (ssize_t n; (n = read(reader, buffer, sizeof buffer)) > 0;)
            bytes.insert(bytes.end(), buffer, buffer + n);
    });
    kiv_io_fini();
    drain.join();
    close(reader);
    EXPECT_EQ(capture_lines().size(), 1u);

    const std::string copy = here("copy.pcapng");
    std::ofstream(copy, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    const pcapng::File file = pcapng::read(copy);
    EXPECT_TRUE(file.ends_whole);
    const std::vector<pcapng::Packet> own = file.on(capture_records);
    ASSERT_GE(own.size(), 2u);
    const End end = as_end(own.back().data);
    EXPECT_GT(end.dropped, 0u);
    EXPECT_EQ(end.written, file.packets.size() - 1);
    std::uint64_t sum = 0;
    for (std::uint32_t i = 0; i < 7; ++i) {
        SCOPED_TRACE(i);
        sum += end.dropped_on[i];
        EXPECT_EQ(file.statistics.at(i).dropped, end.dropped_on[i]);
        EXPECT_EQ(file.statistics.at(i).received, file.on(i).size() + end.dropped_on[i]);
    }
    EXPECT_EQ(sum, end.dropped);
    // Every export call made a record, written or dropped.
    EXPECT_EQ(file.statistics.at(export_records).received, 2u * (1 + 2 * polls + 1));
}

// A reader that stays but stops reading: the writer waits for it, but
// kiv_io_fini waits for the writer a second at most.
TEST_F(CaptureFaults, ReaderThatStopsReadingDoesNotHoldFini)
{
    const std::string path = here("pipe");
    ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
    const int reader = open(path.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    start_captured(path);
    // More than the pipe holds, so that the writer is left waiting.
    for (int i = 0; i < 300; ++i) {
        ASSERT_EQ(kiv_io_read_pad(), pressed_word);
        kiv_io_set_lights_p3io(static_cast<std::uint32_t>(i));
    }
    finishes_in_time([] { kiv_io_fini(); }, "kiv_io_fini");
    EXPECT_EQ(capture_lines(),
              (std::vector<LogLine>{at_info("Capture to " + path),
                                    at_warning("Capture to " + path + " stopped: " + std::strerror(EAGAIN))}));
    close(reader);
}

// The host ends without kiv_io_fini: the file holds whole blocks up to the
// last one written, and tshark reads it.
TEST_F(CaptureFaults, HostThatExitsWithoutFiniLeavesAFileTsharkReads)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The host runs in a child that starts this test afresh, in a folder of
    // its own: the folder of the file is handed down to it.
    if (std::getenv("KIVIO_TEST_EXIT_FOLDER") == nullptr)
        setenv("KIVIO_TEST_EXIT_FOLDER", fs::current_path().c_str(), 1);
    const std::string path = (fs::path(std::getenv("KIVIO_TEST_EXIT_FOLDER")) / "exit.pcapng").string();
    EXPECT_EXIT(
        {
            start_captured(path);
            for (int i = 0; i < 200; ++i) {
                kiv_io_read_pad();
                kiv_io_set_lights_p3io(static_cast<std::uint32_t>(i));
            }
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
    const pcapng::File file = pcapng::read(path);
    EXPECT_TRUE(file.ends_whole);
    EXPECT_TRUE(file.statistics.empty());
    ASSERT_FALSE(file.on(export_records).empty());
    EXPECT_EQ(as_export_call(file.on(export_records).front().data).kind, 2) << "kiv_io_init";
    ASSERT_FALSE(file.on(usb_records).empty());
    int status = -1;
    EXPECT_EQ(tshark_transfers(path, &status).size(), file.on(usb_records).size());
    EXPECT_EQ(status, 0);
}
#endif

} // namespace
