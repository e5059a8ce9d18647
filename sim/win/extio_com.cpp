/*
 * Opens a COM port as a raw line and serves the EXTIO board model from one reader thread. Bytes
 * read go into model_.take, and the answers it returns go back out on the same handle unless the
 * board is silent. The constructor starts the thread last, and the destructor stops and joins it
 * before closing the handle, so the loop never runs on a closed one.
 */
#include "extio_com.h"

#include <stdexcept>

#include "platform/win32.h"

namespace sim {

ExtioComBoard::ExtioComBoard(const std::string &port)
{
    const std::string device = "\\\\.\\" + port;
    HANDLE handle = CreateFileA(device.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        throw std::runtime_error("the EXTIO board cannot open " + port + ": error " + std::to_string(GetLastError()));
    // A raw 38400 8N1 line, as the lamp board's; reads give up after 20 ms
    // so that the thread notices when it is to stop.
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    COMMTIMEOUTS limits{};
    limits.ReadIntervalTimeout = MAXDWORD;
    limits.ReadTotalTimeoutConstant = 20;
    limits.ReadTotalTimeoutMultiplier = 0;
    bool ok = GetCommState(handle, &dcb);
    if (ok) {
        dcb.BaudRate = 38400;
        dcb.ByteSize = 8;
        dcb.Parity = NOPARITY;
        dcb.StopBits = ONESTOPBIT;
        dcb.fBinary = 1;
        dcb.fParity = 0;
        dcb.fOutxCtsFlow = 0;
        dcb.fOutxDsrFlow = 0;
        dcb.fOutX = 0;
        dcb.fInX = 0;
        dcb.fRtsControl = RTS_CONTROL_DISABLE;
        dcb.fDtrControl = DTR_CONTROL_DISABLE;
        ok = SetCommState(handle, &dcb) && SetCommTimeouts(handle, &limits);
    }
    if (!ok) {
        // Read before CloseHandle, which may replace the error code. The handle must be closed
        // here, since a constructor that throws gets no destructor call.
        const DWORD error = GetLastError();
        CloseHandle(handle);
        throw std::runtime_error("the EXTIO board cannot set up " + port + ": error " + std::to_string(error));
    }
    handle_ = handle;
    reader_ = std::thread([this] { read_loop(); });
}

ExtioComBoard::~ExtioComBoard()
{
    stop_.store(true);
    reader_.join();
    CloseHandle(static_cast<HANDLE>(handle_));
}

void ExtioComBoard::read_loop()
{
    HANDLE handle = static_cast<HANDLE>(handle_);
    while (!stop_.load()) {
        std::uint8_t bytes[64];
        DWORD count = 0;
        // A failed read and one that timed out empty are treated alike: back to the stop_ check.
        if (!ReadFile(handle, bytes, sizeof bytes, &count, nullptr) || count == 0)
            continue;
        const std::vector<std::uint8_t> answers = model_.take(bytes, count);
        if (answers.empty() || silent_.load())
            continue;
        // Counted before they go out: whoever reads an answer off the line
        // finds it counted already.
        answers_.fetch_add(answers.size());
        DWORD written = 0;
        WriteFile(handle, answers.data(), static_cast<DWORD>(answers.size()), &written, nullptr);
        // Takes back what did not go out: with 6 bytes counted and 4 written, answers_ drops by 2.
        answers_.fetch_sub(answers.size() - written);
    }
}

bool ExtioComBoard::wait_for_frames(std::size_t count, std::chrono::milliseconds limit) const
{
    // The count is checked before the clock, so frames already there succeed even with a limit of
    // zero.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (model_.frame_count() < count) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        Sleep(2);
    }
    return true;
}

} // namespace sim
