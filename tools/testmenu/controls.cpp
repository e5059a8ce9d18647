#include "controls.h"

#include <cstring>

namespace testmenu {

namespace {
// Keys of the EXTIO bits, in the order of extio_bits.
constexpr char extio_keys[] = "asdfghjkl";
static_assert(sizeof extio_keys - 1 == extio_bits.size());
static_assert(sizeof panel_keys - 1 >= pad_bits.size(), "a key for every input");

// A panel key's press lasts this long (the simulation's press) and a next
// panel typed ahead waits as long again, so that two are never down at once.
constexpr auto panel_press = std::chrono::milliseconds(200);
constexpr auto panel_gap = std::chrono::milliseconds(100);

bool lamp_key_of(int key)
{
    return (key >= '1' && key <= '8') || (key > 0 && key < 128 && std::strchr(extio_keys, key));
}
} // namespace

Controls::Controls(Facts &facts, Host &host, const ViewSetup &setup, Mode mode)
    : facts_(facts), host_(host), setup_(setup), mode_(mode)
{
}

void Controls::key(int key)
{
    if (key == '\r')
        key = key_enter;
    keys_.push_back(key);
}

char Controls::panel_key(int bit) const
{
    if (mode_ != Mode::Pads || !setup_.simulated || setup_.replay)
        return 0;
    for (std::size_t i = 0; i < setup_.inputs.size() && i + 1 < sizeof panel_keys; ++i)
        if (setup_.inputs[i].bit == bit)
            return panel_keys[i];
    return 0;
}

bool Controls::pump()
{
    while (!keys_.empty()) {
        const Outcome outcome = act(keys_.front());
        if (outcome == Outcome::Wait)
            return true;
        keys_.pop_front();
        if (outcome == Outcome::Quit)
            return false;
    }
    return true;
}

Controls::Outcome Controls::act(int key)
{
    if (key == 'q' || key == 'Q')
        return Outcome::Quit;
    // Keys typed ahead wait for the library to be up, as a person would,
    // and a key that ends or restarts the pad check for the last panel pressed
    // to come up and be seen.
    if (!host_.init_done())
        return Outcome::Wait;
    if (mode_ == Mode::Pads && (key == 'p' || key == 'c' || key == 'r' || key == key_enter) &&
        Clock::now() < panel_up_ + panel_gap)
        return Outcome::Wait;
    // A lamp key asked first: the same key again does it, any other leaves it.
    if (confirm_) {
        const int asked = *confirm_;
        confirm_.reset();
        notice_.clear();
        if (key == asked) {
            if (asked >= '1' && asked <= '8')
                host_.toggle_p3io(asked - '1');
            else
                host_.toggle_extio(extio_bits[static_cast<std::size_t>(std::strchr(extio_keys, asked) - extio_keys)]);
            return Outcome::Done;
        }
    }
    if (key == 'x') {
        facts_.dismiss_problem();
        notice_.clear();
        return Outcome::Done;
    }
    if (key == 'u' && setup_.simulated) {
        host_.toggle_plug();
        return Outcome::Done;
    }
    if (key == 'p') {
        notice_.clear();
        if (mode_ == Mode::Pads) {
            facts_.stop_pad_check();
            mode_ = Mode::Live;
        } else {
            host_.stop_walk();
            facts_.start_pad_check(setup_.inputs);
            mode_ = Mode::Pads;
        }
        return Outcome::Done;
    }
    if (key == 'c') {
        notice_.clear();
        if (mode_ == Mode::Lamps) {
            host_.stop_walk();
            mode_ = Mode::Live;
        } else {
            facts_.stop_pad_check();
            host_.start_walk(false);
            mode_ = Mode::Lamps;
        }
        return Outcome::Done;
    }
    switch (mode_) {
    case Mode::Pads: {
        if (key == 'r' || key == key_enter) {
            if (key == 'r')
                facts_.start_pad_check(setup_.inputs);
            else {
                facts_.stop_pad_check();
                mode_ = Mode::Live;
            }
            return Outcome::Done;
        }
        const char *at = key > 0 && key < 128 ? std::strchr(panel_keys, key) : nullptr;
        if (at == nullptr)
            return Outcome::Done;
        if (!setup_.simulated || setup_.replay) {
            // Lamps switched now would go unseen: the pad check has the view.
            if (lamp_key_of(key))
                notice_ = "lamp keys do nothing during the pad check: p ends it";
            return Outcome::Done;
        }
        const auto index = static_cast<std::size_t>(at - panel_keys);
        if (index >= setup_.inputs.size())
            return Outcome::Done;
        const int bit = setup_.inputs[index].bit;
        // Pressed before the library polls (or, on an HD cabinet, before it
        // reports the HD inputs), a panel would go unseen: it waits.
        if (!host_.init_done() || (setup_.hd && !facts_.hd_lamps()))
            return Outcome::Wait;
        const auto now = Clock::now();
        // A key that repeats while held keeps its panel down; another panel
        // waits until this one is up.
        if (bit != last_panel_ && now < panel_up_ + panel_gap)
            return Outcome::Wait;
        host_.press_panel(bit);
        last_panel_ = bit;
        panel_up_ = now + panel_press;
        return Outcome::Done;
    }
    case Mode::Lamps:
        return lamp_check_key(key);
    case Mode::Live:
        if (lamp_key_of(key))
            lamp_key(key);
        return Outcome::Done;
    }
    return Outcome::Done;
}

Controls::Outcome Controls::lamp_check_key(int key)
{
    const bool answer = key == 'y' || key == 'n' || key == 'w';
    const bool step = key == ' ' || key == key_enter || key == 'b';
    if (key == 't') {
        host_.toggle_walk_timer();
        return Outcome::Done;
    }
    if (key == 'o') {
        host_.toggle_walk_loop();
        return Outcome::Done;
    }
    if (lamp_key_of(key)) {
        notice_ = "lamp keys do nothing during the lamp check: c ends it";
        return Outcome::Done;
    }
    if (!answer && !step)
        return Outcome::Done;
    const WalkState walk = host_.walk();
    if (!walk.running) {
        // Before the first lamp (the check waits for the library's start),
        // a key waits for it; after the last it has nothing to act on.
        return walk.stepped == 0 && !walk.finished ? Outcome::Wait : Outcome::Done;
    }
    // An answer is for a lamp whose word is out.
    if (!walk.shown)
        return Outcome::Wait;
    if (key == 'b')
        host_.step_walk(-1);
    else if (step || !walk.nothing[walk.index].empty())
        host_.step_walk(1);
    else
        host_.answer_walk(key == 'y' ? LampAnswer::Confirmed : key == 'n' ? LampAnswer::NotLit : LampAnswer::OtherLit);
    return Outcome::Done;
}

void Controls::lamp_key(int key)
{
    notice_.clear();
    const Facts::Snapshot shot = facts_.snapshot();
    // A word that would change the table for the rest of the run (a P2IO
    // board's first word with bit 2 or 3, or the SD/HD decision) asks first.
    std::string change;
    if (key >= '1' && key <= '8') {
        const int bit = key - '1';
        const std::uint32_t word = shot.p3io.value_or(0) ^ (1u << bit);
        if ((word & 0x0C) && !(shot.p3io.value_or(0) & (1u << bit))) {
            if (shot.table == LampTable::P2io)
                change = "moves the P2IO board to its HD table";
            else if (shot.table == LampTable::Deciding)
                change = "decides an HD cabinet";
        }
        if (!change.empty()) {
            notice_ = format("P3IO bit %d %s for the run: %c again sends it", bit, change.c_str(), key);
            confirm_ = key;
            return;
        }
        host_.toggle_p3io(bit);
        return;
    }
    const auto index = static_cast<std::size_t>(std::strchr(extio_keys, key) - extio_keys);
    const int bit = extio_bits[index];
    if (bit == 14 && shot.table == LampTable::Deciding && !(shot.extio.value_or(0) & (1u << 14))) {
        notice_ = format("EXTIO bit 14 decides an SD cabinet for the run: %c again sends it", key);
        confirm_ = key;
        return;
    }
    host_.toggle_extio(bit);
}

} // namespace testmenu
