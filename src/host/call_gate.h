// Which exports may run: the pad and lamp exports only between kiv_io_init
// and kiv_io_fini, and never while one of those two is at work.
//
// One atomic word holds it all, so that a call pays two atomic operations,
// one in and one out, and nothing else:
//
//   bit 0    open: kiv_io_init has finished and kiv_io_fini has not begun
//   bit 1    busy: a kiv_io_init or kiv_io_fini is at work
//   bit 2    init: the one at work is a kiv_io_init
//   bits 3+  the calls in flight, counting those that are backing out
//
// A call that finds the gate closed backs out at once and touches nothing,
// but a lamp call that finds an init at work: it waits outside the gate for
// the init to end and comes in again, so that a lamp word set meanwhile is
// stored and sent once the board is in service. Init and fini close the
// gate, wait for the calls in flight to drain and only then change anything,
// so no lock is created, used or deleted under a call; init opens the gate
// when it is done, fini leaves it closed.
#pragma once

#include <atomic>
#include <cstdint>

class CallGate {
public:
    // What a call that finds an init at work does.
    enum class AtInit {
        back_out, // the poll: returns 0 at once
        wait,     // the lamp exports: served once the init is done
    };

    // One export's call, admitted or turned away at construction.
    class [[nodiscard]] Call {
    public:
        Call(CallGate &gate, AtInit at_init) : gate_(gate)
        {
            std::uint32_t state = gate_.state_.fetch_add(call_unit, std::memory_order_acquire);
            if (at_init == AtInit::wait && (state & (open_bit | init_bit)) == init_bit) [[unlikely]]
                state = gate_.enter_after_init();
            admitted_ = (state & open_bit) != 0;
        }
        ~Call() { gate_.state_.fetch_sub(call_unit, std::memory_order_release); }
        Call(const Call &) = delete;
        Call &operator=(const Call &) = delete;

        bool admitted() const { return admitted_; }

    private:
        CallGate &gate_;
        bool admitted_;
    };

    enum class Work { init, fini };

    // Closes the gate for an init or a fini, after any other init or fini
    // has finished, and waits until no call is in flight. Returns whether the
    // gate was open.
    bool close_and_drain(Work work);
    // Ends the init or fini: the gate opens again if asked.
    void reopen(bool open);

private:
    static constexpr std::uint32_t open_bit = 1;
    static constexpr std::uint32_t busy_bit = 2;
    static constexpr std::uint32_t init_bit = 4;
    static constexpr std::uint32_t call_unit = 8;

    // A call counted in that found an init at work: leaves, waits for the
    // init to end and comes in again; returns the state it came in on.
    std::uint32_t enter_after_init();

    std::atomic<std::uint32_t> state_{0};
};

// The exports' gate: closed at load.
extern CallGate export_gate;
