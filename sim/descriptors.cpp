/*
 * Builds the descriptor bytes of a simulated board and of a root hub. Both start from the same
 * 18-byte device descriptor; a configuration descriptor with its interfaces and endpoints follows.
 * The length fields are part of the data, so they must agree with the bytes appended after them.
 */
#include "descriptors.h"

namespace sim {

namespace {
// Low byte first, as USB orders its 16-bit fields: 0x0200 goes out as 00 02.
void put16(Bytes &bytes, unsigned value)
{
    bytes.push_back(static_cast<std::uint8_t>(value & 0xFF));
    bytes.push_back(static_cast<std::uint8_t>(value >> 8));
}

Bytes device_descriptor(UsbIds ids, std::uint8_t device_class, std::uint8_t configurations)
{
    Bytes d = {18, 0x01};
    put16(d, 0x0200);                                  // bcdUSB
    d.insert(d.end(), {device_class, 0x00, 0x00, 64}); // class, subclass, protocol, ep0 size
    put16(d, ids.vendor);
    put16(d, ids.product);
    put16(d, 0x0100); // bcdDevice
    d.insert(d.end(), {0, 0, 0, configurations});
    return d;
}

void endpoint(Bytes &bytes, std::uint8_t address, std::uint8_t attributes, unsigned size, std::uint8_t interval)
{
    bytes.insert(bytes.end(), {7, 0x05, address, attributes});
    put16(bytes, size);
    bytes.push_back(interval);
}
} // namespace

Bytes node_contents(const BoardConfig &config, UsbIds ids)
{
    Bytes node = device_descriptor(ids, 0xFF, config.has_configuration ? 1 : 0);
    // The node then ends after 18 bytes, the last of which, the configuration count, is 0.
    if (!config.has_configuration)
        return node;

    // Built before the configuration header, which carries the total length with its own 9 bytes
    // included: one interface gives 9 + 9 + 3 * 7 = 39.
    Bytes interfaces;
    for (std::uint8_t i = 0; i < config.interfaces; ++i) {
        const std::uint8_t endpoints = i == 0 ? 3 : 0;
        interfaces.insert(interfaces.end(), {9, 0x04, i, 0, endpoints, 0xFF, 0x00, 0x00, 0});
        if (i == 0) {
            endpoint(interfaces, 0x81, 0x02, 64, 0);
            endpoint(interfaces, 0x02, 0x02, 64, 0);
            endpoint(interfaces, 0x83, 0x03, 16, 1);
        }
    }
    Bytes configuration = {9, 0x02};
    put16(configuration, 9 + interfaces.size());
    configuration.insert(configuration.end(), {config.interfaces, config.configuration_value, 0, 0x80, 50});
    node.insert(node.end(), configuration.begin(), configuration.end());
    node.insert(node.end(), interfaces.begin(), interfaces.end());
    return node;
}

Bytes root_hub_contents()
{
    Bytes node = device_descriptor({0x1D6B, 0x0002}, 0x09, 1);
    // The total length 25 is 9 + 9 + 7 and must follow any change to these rows.
    const Bytes rest = {9, 0x02, 25,   0,    1, 1,    0, 0xE0, 0, // configuration
                        9, 0x04, 0,    0,    1, 0x09, 0, 0,    0, // hub interface
                        7, 0x05, 0x81, 0x03, 4, 0,    12};        // status endpoint
    node.insert(node.end(), rest.begin(), rest.end());
    return node;
}

} // namespace sim
