/*
 * Forwards the calls on the port to the platform implementation and adds the locking around
 * transfers: a read holds readMutex, a write holds writeMutex, and a change of port holds both, so
 * a read and a write may overlap but neither runs while the port is swapped.
 */
#include "COM/serial.h"

#include "COM/impl/win/serial_impl.h"

namespace serial {

Serial::Serial(const std::string &portName, const PortTimeouts &limits) : impl(std::make_unique<SerialImpl>(portName))
{
    impl->changeTimeouts(limits);
}

Serial::~Serial() = default;

bool Serial::isPortOpen() const { return impl->isPortOpen(); }

void Serial::openPort() { impl->openPort(); }

void Serial::closePort() { impl->closePort(); }

void Serial::changeBaudRate(std::uint32_t rate) { impl->changeBaudRate(rate); }

void Serial::changeTimeouts(const PortTimeouts &limits) { impl->changeTimeouts(limits); }

std::uint32_t Serial::read(std::uint8_t *buffer, std::size_t size)
{
    SerialImpl::ReadLockGuard lock(*impl);
    return impl->read(buffer, size);
}

std::uint32_t Serial::write(const std::uint8_t *data, std::size_t size)
{
    SerialImpl::WriteLockGuard lock(*impl);
    return impl->write(data, size);
}

void Serial::changePort(const std::string &portName)
{
    // readMutex before writeMutex, as everywhere; the guards release them in
    // the opposite order, also when a step throws.
    SerialImpl::ReadLockGuard readLock(*impl);
    SerialImpl::WriteLockGuard writeLock(*impl);
    const bool wasOpen = impl->isPortOpen();
    if (wasOpen) {
        impl->closePort();
    }
    impl->storePortName(portName);
    if (wasOpen) {
        // The new name is already stored when this throws, so a later openPort tries the new port,
        // not the one closed above.
        impl->openPort();
    }
}

} // namespace serial
