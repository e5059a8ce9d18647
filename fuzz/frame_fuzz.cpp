// Feeds the input-frame assembler whatever an interrupt endpoint might send,
// read by read, and decodes every frame it completes for both cabinets.
//
// Input: reads, each a length byte (0 to 16; larger lengths wrap) followed by
// that many bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "board/input_poll.h"

namespace {
void check(bool condition)
{
    if (!condition)
        std::abort();
}

// The inputs a frame can carry: bit 5 of bytes 1 and 2 and bit 7 of byte 3
// are none, and bits 0 to 3 of byte 3 exist only on HD cabinets.
constexpr std::uint32_t hd_inputs = 0xDFDF7F;
constexpr std::uint32_t sd_inputs = 0xDFDF70;
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    FrameAssembler assembler;
    while (size > 0) {
        const std::size_t length = data[0] % 17;
        ++data;
        --size;
        const std::size_t taken = length < size ? length : size;
        // Exactly the bytes of the read, so that AddressSanitizer sees any
        // access past them.
        std::uint8_t *read = new std::uint8_t[taken == 0 ? 1 : taken];
        std::memcpy(read, data, taken);
        data += taken;
        size -= taken;
        if (taken > 0 && assembler.add_read(read, static_cast<int>(taken))) {
            const std::uint32_t hd = decode_pad_word(assembler.frame(), true);
            const std::uint32_t sd = decode_pad_word(assembler.frame(), false);
            check((hd & ~hd_inputs) == 0);
            check((sd & ~sd_inputs) == 0);
            // An SD cabinet sees the same inputs but the HD-only ones.
            check(sd == (hd & sd_inputs));
            assembler = FrameAssembler();
        }
        delete[] read;
    }
    return 0;
}
