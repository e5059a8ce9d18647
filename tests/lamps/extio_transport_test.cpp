// The EXTIO transports through the exports: frames on a real pty and through
// the P2IO pass-through, the set-up that detection runs, and serial failures
// kept from the host.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "board/usb_link.h"
#include "extio_board.h"
#include "base/board_model.h"
#include "lamps/handlers.h"
#include "lamps/lamp_writers.h"
#include "kivio.h"
#include "lamps/extio.h"
#include "lamps/extio_transport.h"
#include "lamps/lamp_state.h"
#include "cabinet_test.h"
#include "in_time.h"

namespace {

using Clock = std::chrono::steady_clock;
using sim::ExtioBytes;

constexpr std::uint8_t ack = sim::ExtioBoardModel::ack;

// Pads pressed on the simulated board and the word they give.
constexpr std::uint8_t pressed[3] = {0xFE, 0x7F, 0xEF};
// The board's inputs are low when pressed. Inverted, 0xFE, 0x7F and 0xEF are 0x01, 0x80 and 0x10,
// which stand in this word from the high byte to the low.
constexpr std::uint32_t pressed_word = 0x018010;

// Common ground of the transport tests. Unlike ExtioExport it leaves extio_sender as detection set
// it, so frames take the real way out, and it filters the log and the packets down to what
// concerns EXTIO.
class ExtioTransport : public CabinetTest {
protected:
    // The warnings of the EXTIO transports (a P2IO detection also warns of
    // the models it did not find).
    static std::vector<LogLine> warnings()
    {
        std::vector<LogLine> selected;
        for (const LogLine &line : logged())
            if (line.sink == "warning" && line.text.rfind("EXTIO ", 0) == 0)
                selected.push_back(line);
        return selected;
    }

    // Commands of the pass-through among the board's packets.
    static std::vector<sim::Bytes> pass_through_packets(const sim::Board &board)
    {
        std::vector<sim::Bytes> selected;
        for (const sim::Bytes &packet : board.packets()) {
            // Packets are laid out as 0xAA, length, sequence number, command. One too short to
            // hold a command counts as command 0 and is left out.
            const std::uint8_t command = packet.size() > 3 ? packet[3] : 0;
            if (command == 0x23 || command == 0x2F || command == 0x28 || command == 0x2A || command == 0x38 ||
                command == 0x3A || command == 0x3B)
                selected.push_back(packet);
        }
        return selected;
    }

    // A path in the current directory at which no test creates anything.
    static std::string missing_port() { return std::filesystem::current_path() / "no-such-port"; }
};

// --- The serial transport on a pty -----------------------------------------

struct WordCase {
    // One step of the serial test. Whether a word is sent depends on the word before it, so the
    // order of the cases matters.
    std::uint32_t word;
    std::optional<ExtioBytes> frame; // nullopt: the word is not sent
};

TEST_F(ExtioTransport, SerialFramesOfChangedWordsWithTheReplyReadOnA38400RawLine)
{
    // Replies are put on the line ahead, two at a time, and the board itself
    // stays silent: the read that follows a full write finds its byte there
    // however late the board's thread would have answered on a loaded
    // machine, and what is left shows how many bytes were read.
    sim::ExtioBoard lamp_board;
    lamp_board.set_silent(true);
    cabinet.plug(sim::Model::P2IO);
    name_extio_port(lamp_board.path());
    ASSERT_TRUE(kiv_io_init(nullptr, nullptr, nullptr));
    EXPECT_EQ(extio_sender.load(), &send_extio_serial);
    EXPECT_EQ(warnings(), std::vector<LogLine>{});

    // Read back from the pty, so these checks show the settings that took effect on the line:
    // 38400 both ways, 8 data bits, no parity, one stop bit, and no translation, echo or line
    // editing.
    const termios line = lamp_board.line();
    EXPECT_EQ(cfgetospeed(&line), B38400);
    EXPECT_EQ(cfgetispeed(&line), B38400);
    EXPECT_EQ(line.c_cflag & (CSIZE | PARENB | CSTOPB), static_cast<tcflag_t>(CS8));
    EXPECT_EQ(line.c_lflag & (ICANON | ECHO | ISIG), 0u);
    EXPECT_EQ(line.c_oflag & OPOST, 0u);
    EXPECT_EQ(line.c_iflag & (ICRNL | IXON | ISTRIP), 0u);

    const WordCase cases[] = {
        {0x00000000, std::nullopt}, // the stored word starts at 0
        {0x00004000, ExtioBytes{0x80, 0x00, 0x40, 0x40}},
        {0x00084000, ExtioBytes{0x80, 0x08, 0x40, 0x48}},
        {0x00084001, ExtioBytes{0x80, 0x08, 0x40, 0x48}}, // a bit outside the frame still counts
        {0x00084001, std::nullopt},
        {0x78784000, ExtioBytes{0xF8, 0x78, 0x40, 0x30}},
        {0x78784000, std::nullopt},
        {0x00000000, ExtioBytes{0x80, 0x00, 0x00, 0x00}},
    };
    // Every byte that should have crossed the line, collected over all cases. Comparing the full
    // stream at the end also catches bytes that never formed a frame.
    std::vector<std::uint8_t> wire;
    std::size_t sent = 0;
    for (const WordCase &c : cases) {
        SCOPED_TRACE(testing::Message() << "word 0x" << std::hex << c.word);
        // Tops the line up to two replies. A sent word used one, so one is added; an unchanged
        // word used none, so none is.
        while (lamp_board.unread_by_library() < 2)
            lamp_board.put_on_line({ack});
        ASSERT_EQ(lamp_board.unread_by_library(), 2u);
        kiv_io_set_lights_extio(c.word);
        if (!c.frame) {
            EXPECT_EQ(lamp_board.unread_by_library(), 2u) << "an unchanged word is neither written nor answered";
            continue;
        }
        ++sent;
        // Two bytes were waiting: 1 left means a single read of one byte. 2 would mean that no
        // reply was read, 0 that too many were.
        EXPECT_EQ(lamp_board.unread_by_library(), 1u) << "one reply byte is read before the export returns";
        // The board takes bytes on its own thread, so the frame may arrive there after the export
        // has returned.
        ASSERT_TRUE(lamp_board.wait_for_frames(sent));
        const sim::ExtioFrame frame = lamp_board.frames().back();
        EXPECT_EQ(frame.bytes, *c.frame);
        EXPECT_TRUE(frame.checksum_ok);
        wire.insert(wire.end(), c.frame->begin(), c.frame->end());
    }
    // In order on the line: bytes written for an unchanged word would stand
    // before the last frame's.
    EXPECT_EQ(lamp_board.model().received(), wire) << "only the frames of changed words crossed the line";
    // The last word sent was 0, which turns off the lamps that the earlier frames had lit.
    EXPECT_EQ(lamp_board.lamps(), 0u);
    EXPECT_EQ(warnings(), std::vector<LogLine>{});
}

// A board that takes no bytes makes the write come back short. The export must then skip the read,
// keep the word as stored and log nothing.
TEST_F(ExtioTransport, ShortSerialWriteIsNotFollowedByARead)
{
    sim::ExtioBoard lamp_board;
    cabinet.plug(sim::Model::P2IO);
    name_extio_port(lamp_board.path());
    ASSERT_TRUE(kiv_io_init(nullptr, nullptr, nullptr));

    lamp_board.stall();
    ASSERT_TRUE(lamp_board.wait_stalled());
    // Bait for a wrong read: if the export read after the short write, this byte would be gone and
    // the count below would be 0.
    lamp_board.put_on_line({0x5A});
    ASSERT_EQ(lamp_board.unread_by_library(), 1u);

    kiv_io_set_lights_extio(0x4000);
    EXPECT_EQ(lamp_board.unread_by_library(), 1u) << "no reply is read after a short write";
    // The word is stored although its frame was lost, so sending the same word again would not
    // repeat the frame.
    EXPECT_EQ(last_extio_word.load(), 0x4000u);
    EXPECT_EQ(warnings(), std::vector<LogLine>{}) << "a write time-out is no failure";

    // The frame is not repeated; the next changed word is sent.
    lamp_board.take_again();
    kiv_io_set_lights_extio(0x80000);
    ASSERT_TRUE(lamp_board.wait_for_frames(1));
    // Exactly one whole frame, that of 0x80000. A frame kept back from the stall, or part of one,
    // would show up here as well.
    EXPECT_EQ(lamp_board.frames(), (std::vector<sim::ExtioFrame>{{{0x80, 0x08, 0x00, 0x08}, true, {}}}));
}

TEST_F(ExtioTransport, SilentLampBoardHoldsEachFrameForTheReadTimeLimitOnly)
{
    sim::ExtioBoard lamp_board;
    lamp_board.set_silent(true);
    cabinet.plug(sim::Model::P2IO);
    name_extio_port(lamp_board.path());
    ASSERT_TRUE(kiv_io_init(nullptr, nullptr, nullptr));

    // Only the lower bound is sure on a loaded machine; the upper one only
    // shows that the wait for a reply has an end.
    for (std::uint32_t word : {0x4000u, 0x80000u}) {
        // Both words differ from the one stored before them, so each is written and each waits for
        // its own reply.
        SCOPED_TRACE(word);
        const auto begun = Clock::now();
        kiv_io_set_lights_extio(word);
        const auto took = Clock::now() - begun;
        EXPECT_GE(took, std::chrono::milliseconds(100)) << "the reply was waited for";
        EXPECT_LT(took, std::chrono::seconds(5));
    }
    ASSERT_TRUE(lamp_board.wait_for_frames(2));
    EXPECT_EQ(lamp_board.frames().back().bytes, (ExtioBytes{0x80, 0x08, 0x00, 0x08}));
    EXPECT_EQ(warnings(), std::vector<LogLine>{}) << "a missing reply is no failure";
    // A read that times out must not be handled like a line failure, which closes the port.
    EXPECT_TRUE(extio_serial.isPortOpen());
    EXPECT_EQ(lamp_board.closes(), 0u);
}

// --- The pass-through -------------------------------------------------------

TEST_F(ExtioTransport, PassThroughSetUpAndFramesOnTheWireByDefaultOnP2io)
{
    sim::Board &board = cabinet.plug(sim::Model::P2IO);
    // Has to come before kiv_io_init, which reads the settings. With the directory gone, detection
    // falls back on the defaults.
    directory.remove(); // the defaults of a P2IO board name VCOM1
    ASSERT_TRUE(kiv_io_init(nullptr, nullptr, nullptr));
    EXPECT_EQ(extio_sender.load(), &send_extio_tunnel);
    EXPECT_FALSE(extio_serial.isPortOpen());

    // The pass-through is configured after the detection's own set-up.
    const std::vector<sim::Event> events = board.events();
    std::vector<unsigned> configurations;
    // events.size() means "no packet seen yet". The check on the configurations therefore runs
    // once, at the first bulk packet, when both calls must already have been made.
    std::size_t first_packet = events.size();
    for (std::size_t i = 0; i < events.size(); ++i) {
        if (events[i].kind == sim::Event::Kind::SetConfiguration)
            configurations.push_back(events[i].value);
        if (events[i].kind == sim::Event::Kind::BulkOut && first_packet == events.size()) {
            first_packet = i;
            EXPECT_EQ(configurations.size(), 2u) << "usb_set_configuration(1) comes before the first command";
        }
    }
    EXPECT_EQ(configurations, (std::vector<unsigned>{1, 1}));

    // The two packets that carry one frame: 0x3A with the count 4 and the frame's bytes, then
    // 0x3B. The length byte counts what follows it, so 0x3A has 0x08 for sequence, command, two
    // parameters and four frame bytes.
    auto frame_packets = [](std::uint8_t sequence, std::uint8_t reply_sequence, ExtioBytes frame) {
        return std::vector<sim::Bytes>{
            {0xAA, 0x08, sequence, 0x3A, 0x00, 0x04, frame[0], frame[1], frame[2], frame[3]},
            {0xAA, 0x04, reply_sequence, 0x3B, 0x00, 0x40},
        };
    };
    // The set-up takes sequence numbers 1 to 7, so the first frame begins at 8.
    std::vector<sim::Bytes> expected = {
        {0xAA, 0x02, 1, 0x23},
        {0xAA, 0x02, 2, 0x2F},
        {0xAA, 0x02, 3, 0x28},
        {0xAA, 0x03, 4, 0x2A, 0x05},
        {0xAA, 0x02, 5, 0x23},
        {0xAA, 0x05, 6, 0x38, 0x00, 0x00, 0x03},
        {0xAA, 0x04, 7, 0x3B, 0x00, 0x40},
    };
    EXPECT_EQ(pass_through_packets(board), expected);

    // Four frames; sequence numbers on P2IO run to 14 and start again at 0.
    const std::uint32_t words[] = {0x4000, 0x84000, 0x40000000, 0x78784000};
    const ExtioBytes frames[] = {
        {0x80, 0x00, 0x40, 0x40}, {0x80, 0x08, 0x40, 0x48}, {0xC0, 0x00, 0x00, 0x40}, {0xF8, 0x78, 0x40, 0x30}};
    // Each frame uses two numbers, one for 0x3A and one for 0x3B. The fourth frame crosses the
    // wrap: 0x3A gets 14 and 0x3B gets 0.
    const std::uint8_t sequences[][2] = {{8, 9}, {10, 11}, {12, 13}, {14, 0}};
    for (int i = 0; i < 4; ++i) {
        kiv_io_set_lights_extio(words[i]);
        const auto packets = frame_packets(sequences[i][0], sequences[i][1], frames[i]);
        expected.insert(expected.end(), packets.begin(), packets.end());
    }
    kiv_io_set_lights_extio(0x78784000); // unchanged: nothing
    EXPECT_EQ(pass_through_packets(board), expected);

    // 36 ms between 0x38 and the closing 0x3B, and inside every frame.
    std::vector<Clock::time_point> written;
    for (const sim::Event &event : board.events(sim::Event::Kind::BulkOut))
        written.push_back(event.at);
    // The indexes below are positions in expected. They fit the times in written only if the board
    // got no bulk packet besides those of the pass-through.
    ASSERT_EQ(written.size(), expected.size());
    // Index 5 is 0x38 and index 6 the closing 0x3B. The set-up ends there, so the 0x3A packets of
    // the four frames stand at 7, 9, 11 and 13, each followed by its 0x3B.
    for (std::size_t i : {5u, 7u, 9u, 11u, 13u}) {
        SCOPED_TRACE(i);
        EXPECT_GE(written[i + 1] - written[i], std::chrono::milliseconds(36));
    }

    std::vector<sim::ExtioFrame> received;
    for (const ExtioBytes &frame : frames)
        received.push_back({frame, true, {}});
    EXPECT_EQ(board.pass_through().frames(), received);
    // The frame bits of the last word, put together again by the board's side from the bytes it
    // was passed.
    EXPECT_EQ(board.pass_through().lamps(), 0x78784000u);
    EXPECT_EQ(warnings(), std::vector<LogLine>{});
}

// A board that answers nothing must not stop the set-up: all seven commands are still tried, each
// leaves the same lines in the log, and kiv_io_init reports success.
TEST_F(ExtioTransport, PassThroughSetUpLogsEverySecondAttemptOfASilentBoard)
{
    sim::Board &board = cabinet.plug(sim::Model::P2IO);
    // A bare "v" selects the pass-through just as "VCOM1" does.
    name_extio_port("v");
    board.set_bulk_mode(sim::BulkMode::Empty);
    ASSERT_TRUE(kiv_io_init(nullptr, nullptr, nullptr));

    const std::vector<LogLine> silent_exchange = silent_exchange_lines();
    std::vector<LogLine> expected;
    for (int command = 0; command < 7; ++command) // six set-up commands and the closing 0x3B
        expected.insert(expected.end(), silent_exchange.begin(), silent_exchange.end());
    // Compares the lines under exchange_tag alone, as detection logs other lines of its own.
    EXPECT_EQ(logged(exchange_tag), expected);
}

TEST_F(ExtioTransport, TunnelledFrameLogsTheSecondAttemptOfAShortAnswer)
{
    sim::Board &board = cabinet.plug(sim::Model::P2IO);
    name_extio_port("VCOM1");
    ASSERT_TRUE(kiv_io_init(nullptr, nullptr, nullptr));
    // The set-up got its answers; the log is emptied so that it holds just the lines of the one
    // frame sent below.
    clear_log();

    // The answer to 0x3A stops after its length byte; 0x3B gets none.
    board.set_bulk_mode(sim::BulkMode::Empty);
    // The length byte 0x03 promises three bytes after it, five in all, and three arrive in total.
    // That is the "3/5" of the second attempt's line. 0x08 is the sequence number of the first
    // frame after the set-up.
    board.script_bulk_reads({{0xAA, 0x03, 0x08}});
    kiv_io_set_lights_extio(0x4000);
    std::vector<LogLine> expected = {gave_up_line("3/3"), asking_again_line(), gave_up_line("0/0"),
                                     second_attempt_line("3/5")};
    for (const LogLine &line : silent_exchange_lines()) // 0x3B's
        expected.push_back(line);
    EXPECT_EQ(logged(), expected);
    // The log speaks of the answers alone; the frame itself had reached the board with the 0x3A
    // packet.
    EXPECT_EQ(board.pass_through().frame_count(), 1u) << "the frame went through all the same";
}

TEST_F(ExtioTransport, EveryDetectionStartsThePassThroughBytesAfresh)
{
    sim::Board &board = cabinet.plug(sim::Model::P2IO);
    name_extio_port("VCOM1");
    ASSERT_TRUE(kiv_io_init(nullptr, nullptr, nullptr));
    // Other values than a detection sets, as if something had changed them.
    tunnel_lead_byte.store(0x05);
    // Changed together with the lead byte to show that a detection resets both. A frame carries
    // the lead byte, 0x05 here, as the first parameter of 0x3A and 0x3B; this one does not appear
    // in it.
    tunnel_setup_byte.store(0x07);
    board.clear_events();
    kiv_io_set_lights_extio(0x4000);
    // Sets the sequence numbers to 0, since this test is about the parameters. Index 2 exists in
    // each packet, because pass_through_packets drops those shorter than four bytes.
    const auto blank_sequence = [](std::vector<sim::Bytes> packets) {
        for (sim::Bytes &packet : packets)
            packet[2] = 0x00;
        return packets;
    };
    EXPECT_EQ(blank_sequence(pass_through_packets(board)),
              (std::vector<sim::Bytes>{
                  {0xAA, 0x08, 0x00, 0x3A, 0x05, 0x04, 0x80, 0x00, 0x40, 0x40},
                  {0xAA, 0x04, 0x00, 0x3B, 0x05, 0x40},
              }));

    board.clear_events();
    // Runs detection again. The packets after it must hold neither 0x05 as lead byte nor 0x07: the
    // whole set-up is sent afresh and the next frame has 0x00 again.
    reconnect(board);
    kiv_io_set_lights_extio(0x80000);
    EXPECT_EQ(blank_sequence(pass_through_packets(board)),
              (std::vector<sim::Bytes>{
                  {0xAA, 0x02, 0x00, 0x23},
                  {0xAA, 0x02, 0x00, 0x2F},
                  {0xAA, 0x02, 0x00, 0x28},
                  {0xAA, 0x03, 0x00, 0x2A, 0x05},
                  {0xAA, 0x02, 0x00, 0x23},
                  {0xAA, 0x05, 0x00, 0x38, 0x00, 0x00, 0x03},
                  {0xAA, 0x04, 0x00, 0x3B, 0x00, 0x40},
                  {0xAA, 0x08, 0x00, 0x3A, 0x00, 0x04, 0x80, 0x08, 0x00, 0x08},
                  {0xAA, 0x04, 0x00, 0x3B, 0x00, 0x40},
              }));
}

// --- What detection sets up ---------------------------------------------------

TEST_F(ExtioTransport, VPortOnChimeraOpensNoPortAndSendsNoFrame)
{
    sim::Board &board = cabinet.plug(sim::Model::Chimera);
    name_extio_port("VCOM1");
    ASSERT_TRUE(kiv_io_init(nullptr, nullptr, nullptr));
    EXPECT_EQ(extio_sender.load(), &empty_extio_sender);
    // Removes the start-up traffic, so that any event seen later must come from the EXTIO words.
    board.clear_events();

    for (std::uint32_t word : {0x80000u, 0x78784000u, 0x0u})
        kiv_io_set_lights_extio(word);
    EXPECT_FALSE(extio_serial.isPortOpen());
    EXPECT_TRUE(board.events().empty()) << "nothing reached the board";
    EXPECT_EQ(warnings(), std::vector<LogLine>{});
}

// The two models that take the serial port when the settings file is missing
// and send the start-up sequence.
struct StartedModel {
    const char *name;
    sim::Model model;
};

// Runs each test for Dragon and for Chimera, which must behave alike in the choice of the port and
// in the 21 packets of their start-up.
class ExtioOnStartedModel : public ExtioTransport, public ::testing::WithParamInterface<StartedModel> {};

INSTANTIATE_TEST_SUITE_P(Models, ExtioOnStartedModel,
                         ::testing::Values(StartedModel{"Dragon", sim::Model::Dragon},
                                           StartedModel{"Chimera", sim::Model::Chimera}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_P(ExtioOnStartedModel, DefaultSettingsTakeTheSerialPortCom1)
{
    sim::Board &board = cabinet.plug(GetParam().model);
    directory.remove();
    ASSERT_TRUE(kiv_io_init(nullptr, nullptr, nullptr));
    // Whether this machine has a COM1 decides between the two outcomes.
    if (extio_serial.isPortOpen()) {
        EXPECT_EQ(extio_sender.load(), &send_extio_serial);
        EXPECT_EQ(warnings(), std::vector<LogLine>{});
    } else {
        EXPECT_EQ(extio_sender.load(), &empty_extio_sender);
        ASSERT_EQ(warnings().size(), 1u);
        // Given an empty reason, extio_setup_warning yields the fixed beginning of the line. rfind
        // at position 0 tests for that prefix, so the reason itself may differ between machines.
        EXPECT_EQ(warnings()[0].text.rfind(extio_setup_warning("COM1", "").text, 0), 0u) << warnings()[0];
    }
    EXPECT_EQ(board.packets().size(), 21u) << "the start-up sequence and no pass-through command";
    // One configuration, from detection itself. A pass-through set-up would have added a second,
    // as on P2IO.
    EXPECT_EQ(board.events(sim::Event::Kind::SetConfiguration).size(), 1u);
}

TEST_F(ExtioTransport, PortIsReadyBeforeTheFirstStartupPacket)
{
    sim::ExtioBoard lamp_board;
    sim::Board &board = cabinet.plug(sim::Model::Dragon);
    name_extio_port(lamp_board.path());
    // Runs on another thread so that the test can look at the lamp port while the start-up
    // sequence is still going out.
    auto init = std::async(std::launch::async, [] { return kiv_io_init(nullptr, nullptr, nullptr); });

    EXPECT_TRUE(wait_until([&] { return !board.events(sim::Event::Kind::BulkOut).empty(); }))
        << "no start-up packet went out";
    EXPECT_EQ(lamp_board.opens().size(), 1u) << "opened when the first start-up packet went out";
    const termios line = lamp_board.line();
    EXPECT_EQ(cfgetospeed(&line), B38400);

    // Waits for detection to end; the packet count and the lamp word below need the finished
    // start-up.
    EXPECT_TRUE(init.get());
    EXPECT_EQ(board.packets().size(), 21u);
    kiv_io_set_lights_extio(0x80000);
    EXPECT_TRUE(lamp_board.wait_for_frames(1));
}

// --- Set-up failures: no transport, one warning, detection goes on -------------

TEST_P(ExtioOnStartedModel, MissingPortStillStartsTheBoardAtInitAndAtAReconnection)
{
    sim::Board &board = cabinet.plug(GetParam().model);
    const std::string port = missing_port();
    name_extio_port(port);
    const LogLine warning = extio_setup_warning(port, no_such_port_text(port));
    ASSERT_TRUE(kiv_io_init(nullptr, nullptr, nullptr));

    EXPECT_EQ(board.packets().size(), 21u) << "the whole start-up sequence";
    EXPECT_EQ(warnings(), std::vector<LogLine>{warning});
    EXPECT_EQ(extio_sender.load(), &empty_extio_sender);

    kiv_io_set_lights_extio(0x80000);
    EXPECT_EQ(warnings().size(), 1u) << "frames without a transport are dropped silently";
    // Dropped without a transport, yet stored, so the change test goes on working from the host's
    // latest word.
    EXPECT_EQ(last_extio_word.load(), 0x80000u);

    // Again from a poll, which holds pad_lock through the detection.
    board.clear_events();
    reconnect(board);
    EXPECT_EQ(board.packets().size(), 21u) << "the start-up sequence once more";
    EXPECT_EQ(warnings(), (std::vector<LogLine>{warning, warning})) << "one warning for each set-up";
    EXPECT_EQ(extio_sender.load(), &empty_extio_sender);
    board.set_inputs(pressed[0], pressed[1], pressed[2]);
    // A further poll after the detection that ran inside one: it would hang here if pad_lock had
    // not been released.
    EXPECT_EQ(kiv_io_read_pad(), pressed_word);
}

struct SetupFailure {
    const char *name;
    std::string port; // "" for a settings file without the port line
    bool hold_port;   // another holder has the port already
    // How the reason in the warning starts. Only the beginning is compared, so whatever text
    // follows it is left open.
    std::string what_begins;
};

class ExtioSetupFailure : public ExtioTransport, public ::testing::WithParamInterface<SetupFailure> {};

TEST_P(ExtioSetupFailure, LeavesNoTransportOneWarningAndTheBoardWorking)
{
    const SetupFailure &c = GetParam();
    sim::ExtioBoard lamp_board;
    sim::Board &board = cabinet.plug(sim::Model::P2IO);
    // The path of a pty is known only once the board exists, so the case with a held port leaves
    // its name empty and takes the path here.
    const std::string port = c.hold_port ? lamp_board.path() : c.port;
    if (port.empty())
        directory.write("io=VCOM4\nx=3\n");
    else
        name_extio_port(port);
    // Opens the pty as a rival would. O_NOCTTY keeps it from becoming the controlling terminal of
    // the test process.
    const int holder = c.hold_port ? open(port.c_str(), O_RDWR | O_NOCTTY) : -1;
    if (c.hold_port) {
        // The exclusive lock is what makes the library's own open fail. LOCK_NB turns a lock that
        // is already taken into a failed assertion instead of a wait.
        ASSERT_EQ(flock(holder, LOCK_EX | LOCK_NB), 0);
    }

    ASSERT_TRUE(kiv_io_init(nullptr, nullptr, nullptr));
    EXPECT_EQ(extio_sender.load(), &empty_extio_sender);
    EXPECT_FALSE(extio_serial.isPortOpen());
    const std::vector<LogLine> lines = warnings();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].tag, main_tag);
    const std::string begins = extio_setup_warning(port, c.what_begins).text;
    EXPECT_EQ(lines[0].text.substr(0, begins.size()), begins);

    board.set_inputs(pressed[0], pressed[1], pressed[2]);
    // Pads are read through the USB board, so a failed lamp port must not touch them.
    EXPECT_EQ(kiv_io_read_pad(), pressed_word);
    kiv_io_set_lights_extio(0x80000);
    EXPECT_TRUE(lamp_board.frames().empty());
    EXPECT_EQ(warnings().size(), 1u);
    // Closing the descriptor also gives up the lock. holder is -1 in the cases that held nothing.
    if (holder >= 0)
        close(holder);
}

INSTANTIATE_TEST_SUITE_P(
    Ports, ExtioSetupFailure,
    ::testing::Values(SetupFailure{"EmptyName", "", false, "Empty port is invalid."},
                      SetupFailure{"NoSuchPort", "/dev/kivio-no-such-port", false,
                                   "IO Exception: Specified port, /dev/kivio-no-such-port, does not exist."},
                      SetupFailure{"BusyPort", "", true, "IO Exception: Unknown error opening the serial port: 5,"}),
    [](const auto &info) { return std::string(info.param.name); });

struct NotAPortCase {
    const char *name;
    // Makes the thing the settings line names in the test's directory (or
    // names one that exists) and returns its path.
    std::string (*make)();
};

class ExtioNotAPort : public ExtioTransport, public ::testing::WithParamInterface<NotAPortCase> {};

// Written to the regular file beforehand and compared afterwards, so a single stray frame byte or
// a truncation would show.
const std::string kept_contents = "lamp log, keep me";

// What is no terminal device is no port: it is not opened, the warning calls
// it missing as Windows would, and no EXTIO frame lands in it.
TEST_P(ExtioNotAPort, IsAPortThatDoesNotExist)
{
    const std::string port = GetParam().make();
    // An empty path means that make failed, as when mkfifo returns an error.
    ASSERT_FALSE(port.empty());
    sim::Board &board = cabinet.plug(sim::Model::P2IO);
    name_extio_port(port);

    ASSERT_TRUE(kiv_io_init(nullptr, nullptr, nullptr));
    EXPECT_EQ(warnings(), std::vector<LogLine>{extio_setup_warning(port, no_such_port_text(port))});
    EXPECT_EQ(extio_sender.load(), &empty_extio_sender);
    EXPECT_FALSE(extio_serial.isPortOpen());

    kiv_io_set_lights_extio(0x80000);
    kiv_io_set_lights_extio(0x4000);
    board.set_inputs(pressed[0], pressed[1], pressed[2]);
    EXPECT_EQ(kiv_io_read_pad(), pressed_word);
    // Contents are compared for the regular file alone. Opening the FIFO for reading would block,
    // as no writer has it open.
    if (std::filesystem::is_regular_file(port)) {
        std::ifstream file(port, std::ios::binary);
        const std::string contents((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        EXPECT_EQ(contents, kept_contents);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Paths, ExtioNotAPort,
    ::testing::Values(NotAPortCase{"RegularFile",
                                   [] {
                                       const std::string path = std::filesystem::current_path() / "lamps.log";
                                       std::ofstream(path, std::ios::binary) << kept_contents;
                                       return path;
                                   }},
                      NotAPortCase{"DevNull", [] { return std::string("/dev/null"); }},
                      NotAPortCase{"Fifo",
                                   [] {
                                       const std::string path = std::filesystem::current_path() / "lamps.fifo";
                                       return mkfifo(path.c_str(), 0600) == 0 ? path : std::string();
                                   }},
                      NotAPortCase{"Directory", [] { return std::filesystem::current_path().string(); }}),
    [](const auto &info) { return std::string(info.param.name); });

// The serial transport works first and loses its port through the settings at a reconnection. The
// old port has to be closed and the sender emptied, so that no later word reaches the old board.
TEST_F(ExtioTransport, SetUpFailureAtAReconnectionLeavesThePadsAndLampsGoing)
{
    sim::ExtioBoard lamp_board;
    sim::Board &board = cabinet.plug(sim::Model::P2IO);
    name_extio_port(lamp_board.path());
    ASSERT_TRUE(kiv_io_init(nullptr, nullptr, nullptr));
    kiv_io_set_lights_extio(0x4000);
    ASSERT_TRUE(lamp_board.wait_for_frames(1));

    const std::string port = missing_port();
    // New settings have no effect by themselves; the detection that reconnect brings about reads
    // them.
    name_extio_port(port);
    reconnect(board);
    EXPECT_EQ(warnings(), std::vector<LogLine>{extio_setup_warning(port, no_such_port_text(port))});
    EXPECT_EQ(extio_sender.load(), &empty_extio_sender);
    EXPECT_TRUE(lamp_board.wait_for_closes(1)) << "the old port was let go";

    board.set_inputs(pressed[0], pressed[1], pressed[2]);
    EXPECT_EQ(kiv_io_read_pad(), pressed_word);
    board.clear_events();
    kiv_io_set_lights_p3io(0x01);
    // The cabinet's own lamps travel over USB and go on without an EXTIO transport.
    EXPECT_EQ(lamp_packets(board).size(), 1u);
    kiv_io_set_lights_extio(0x80000);
    // Still the one frame from before the reconnection: 0x80000 was not written to the port that
    // was let go.
    EXPECT_EQ(lamp_board.frames().size(), 1u);
    EXPECT_EQ(warnings().size(), 1u);
}

// --- Reconnections with the serial transport -----------------------------------

TEST_F(ExtioTransport, ReconnectionAndRestartKeepTheSerialPortInUse)
{
    sim::ExtioBoard lamp_board;
    sim::Board &board = cabinet.plug(sim::Model::P2IO);
    name_extio_port(lamp_board.path());
    ASSERT_TRUE(kiv_io_init(nullptr, nullptr, nullptr));
    kiv_io_set_lights_extio(0x4000);
    ASSERT_TRUE(lamp_board.wait_for_frames(1));

    // changePort opens the open port again; set-up must not open it twice.
    reconnect(board);
    EXPECT_EQ(extio_sender.load(), &send_extio_serial);
    // One open at init and one at the reconnection. The single close between them is that of the
    // port already in use.
    EXPECT_EQ(lamp_board.opens().size(), 2u);
    EXPECT_EQ(lamp_board.closes(), 1u);
    kiv_io_set_lights_extio(0x80000);
    ASSERT_TRUE(lamp_board.wait_for_frames(2));

    // fini leaves the port open; the next init takes it over the same way.
    kiv_io_fini();
    EXPECT_TRUE(extio_serial.isPortOpen());
    EXPECT_EQ(lamp_board.closes(), 1u);
    ASSERT_TRUE(kiv_io_init(nullptr, nullptr, nullptr));
    // Differs from 0x80000, the last word sent, and from 0, so it counts as changed whichever of
    // the two is stored after the restart.
    kiv_io_set_lights_extio(0x4000);
    ASSERT_TRUE(lamp_board.wait_for_frames(3));
    EXPECT_EQ(lamp_board.frames().back().bytes, (ExtioBytes{0x80, 0x00, 0x40, 0x40}));
    EXPECT_EQ(warnings(), std::vector<LogLine>{});
}

TEST_F(ExtioTransport, ReconnectionMovesToThePortTheSettingsNowName)
{
    sim::ExtioBoard first;
    sim::ExtioBoard second;
    sim::Board &board = cabinet.plug(sim::Model::P2IO);
    name_extio_port(first.path());
    ASSERT_TRUE(kiv_io_init(nullptr, nullptr, nullptr));
    kiv_io_set_lights_extio(0x4000);
    ASSERT_TRUE(first.wait_for_frames(1));

    // Named before the reconnection, so that its detection finds the second board. The first port
    // must be closed and the second opened once.
    name_extio_port(second.path());
    reconnect(board);
    EXPECT_TRUE(first.wait_for_closes(1));
    EXPECT_EQ(second.opens().size(), 1u);
    kiv_io_set_lights_extio(0x80000);
    ASSERT_TRUE(second.wait_for_frames(1));
    EXPECT_EQ(second.frames().back().bytes, (ExtioBytes{0x80, 0x08, 0x00, 0x08}));
    // The word sent after the move went to the second board alone.
    EXPECT_EQ(first.frames().size(), 1u);
    EXPECT_EQ(warnings(), std::vector<LogLine>{});
}

// --- Failures while frames flow ------------------------------------------------

TEST_F(ExtioTransport, HungUpLineDropsFramesWithOneWarningUntilAFrameGoesThrough)
{
    // A fixed path for the line. The pty behind it can be replaced by hang_up and plug_in while
    // the settings go on naming the same port.
    const std::string link = std::filesystem::current_path() / "extio-line";
    sim::ExtioBoard lamp_board(link);
    sim::Board &board = cabinet.plug(sim::Model::P2IO);
    name_extio_port(link);
    ASSERT_TRUE(kiv_io_init(nullptr, nullptr, nullptr));
    board.set_inputs(pressed[0], pressed[1], pressed[2]);
    kiv_io_set_lights_extio(0x80000);
    ASSERT_TRUE(lamp_board.wait_for_frames(1));

    lamp_board.hang_up();
    kiv_io_set_lights_extio(0x4000);
    // The word is stored although the write failed, so a retry needs a different word.
    EXPECT_EQ(last_extio_word.load(), 0x4000u);
    ASSERT_EQ(warnings().size(), 1u);
    // The system's error text follows this beginning and is left out of the comparison.
    const std::string begins = extio_frame_warning(link, "IO Exception: Error while writing to the serial port: ").text;
    EXPECT_EQ(warnings()[0].text.substr(0, begins.size()), begins);

    // extio_lock was left: another thread gets through; and while the port
    // stays away, no word more is logged.
    finishes_in_time([] { kiv_io_set_lights_extio(0x40000000); }, "another thread's EXTIO word",
                     std::chrono::seconds(5));
    // Each word differs from the one before it, so each is a real attempt to send. The single
    // warning is thus due to the failure having been logged already, not to the change test.
    for (std::uint32_t word : {0x80000u, 0x78780000u, 0x0u})
        kiv_io_set_lights_extio(word);
    EXPECT_EQ(warnings().size(), 1u);

    // Pads and cabinet lamps go on.
    EXPECT_EQ(kiv_io_read_pad(), pressed_word);
    board.clear_events();
    kiv_io_set_lights_p3io(0x02);
    EXPECT_EQ(lamp_packets(board).size(), 1u);

    // A fresh pty at the path: the next changed word opens it and goes through.
    lamp_board.plug_in();
    // The stored word is 0 from the loop above, so this one is a change and makes the library open
    // the port again.
    kiv_io_set_lights_extio(0x80000);
    ASSERT_TRUE(lamp_board.wait_for_frames(1));
    EXPECT_EQ(lamp_board.frames().back().bytes, (ExtioBytes{0x80, 0x08, 0x00, 0x08}));
    // The new pty starts with settings of its own, so the speed shows that the reopened port was
    // configured again.
    const termios line = lamp_board.line();
    EXPECT_EQ(cfgetospeed(&line), B38400);
    EXPECT_EQ(warnings().size(), 1u);

    // It went through, so the next failure is logged again.
    lamp_board.hang_up();
    kiv_io_set_lights_extio(0x4000);
    EXPECT_EQ(warnings().size(), 2u);
}

// write_lamps_p2io_hd can send an EXTIO frame from within a cabinet lamp call. A serial failure
// there must be caught as it is in the EXTIO export, and the stored word must still follow bit 14.
TEST_F(ExtioTransport, FailureReachedThroughALampWordStaysInsideTheExport)
{
    sim::ExtioBoard lamp_board;
    cabinet.plug(sim::Model::P2IO);
    name_extio_port(lamp_board.path());
    ASSERT_TRUE(kiv_io_init(nullptr, nullptr, nullptr));
    kiv_io_set_lights_p3io(0x04); // an HD cabinet: lamp words now own EXTIO bit 14
    ASSERT_EQ(lamp_writer.load(), &write_lamps_p2io_hd);
    kiv_io_set_lights_extio(0x80000);
    ASSERT_TRUE(lamp_board.wait_for_frames(1));
    // The host sent 0x80000; the override from the HD word added bit 14, so the frame is that of
    // 0x84000.
    EXPECT_EQ(lamp_board.frames().back().bytes, (ExtioBytes{0x80, 0x08, 0x40, 0x48}));

    lamp_board.hang_up();
    kiv_io_set_lights_p3io(0x01); // clears bit 14: the stored word is sent again
    EXPECT_EQ(last_extio_word.load(), 0x80000u);
    EXPECT_EQ(warnings().size(), 1u);
    // Sets bit 14 again, which changes the stored word and tries the dead line a second time. No
    // frame has gone through since the first failure, so no second warning is due.
    kiv_io_set_lights_p3io(0x04);
    EXPECT_EQ(last_extio_word.load(), 0x84000u);
    EXPECT_EQ(warnings().size(), 1u);
}

TEST_F(ExtioTransport, PortThatCannotBeOpenedCostsOneOpenPerChangedWord)
{
    const std::string link = std::filesystem::current_path() / "extio-line";
    sim::ExtioBoard lamp_board(link);
    cabinet.plug(sim::Model::P2IO);
    name_extio_port(link);
    ASSERT_TRUE(kiv_io_init(nullptr, nullptr, nullptr));
    lamp_board.hang_up();
    kiv_io_set_lights_extio(0x4000); // fails and closes the port
    ASSERT_EQ(warnings().size(), 1u);

    // Back, but held by another: every open is refused.
    lamp_board.plug_in();
    // This open counts on the board as well, which is why the count is 1 before the library has
    // tried the new pty.
    const int holder = open(link.c_str(), O_RDWR | O_NOCTTY);
    ASSERT_EQ(flock(holder, LOCK_EX | LOCK_NB), 0);
    ASSERT_EQ(lamp_board.opens().size(), 1u);
    // Starting from the stored 0x4000, the changes are 0x80000, 0x84000 and 0x0. The two repeats
    // are unchanged and must not cost an open.
    for (std::uint32_t word : {0x80000u, 0x80000u, 0x84000u, 0x84000u, 0x0u})
        kiv_io_set_lights_extio(word);
    // Each refused attempt opens the path, fails on the lock and closes it again, so three closes
    // mark the end of the three attempts.
    ASSERT_TRUE(lamp_board.wait_for_closes(3));
    EXPECT_EQ(lamp_board.opens().size(), 1u + 3u) << "the holder's open and one for each changed word";
    EXPECT_EQ(warnings().size(), 1u);

    close(holder);
    // Differs from the stored 0, and the lock is gone, so this word opens the port and is written.
    // The three refused words are not sent after it.
    kiv_io_set_lights_extio(0x4000);
    ASSERT_TRUE(lamp_board.wait_for_frames(1));
    EXPECT_EQ(lamp_board.frames(), (std::vector<sim::ExtioFrame>{{{0x80, 0x00, 0x40, 0x40}, true, {}}}))
        << "the one frame of the freed port, and no other on the line";
    EXPECT_TRUE(lamp_board.wait_for_answers(1));
    // One answer for one frame: nothing else that reached the board was taken for a frame.
    EXPECT_EQ(lamp_board.answers(), 1u);
}

} // namespace
