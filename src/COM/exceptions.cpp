/*
 * Composes each serial exception's text in its constructor, so that what() only hands out a
 * pointer into the stored string, valid while the exception lives.
 */
#include "COM/exceptions.h"

namespace serial {

SerialException::SerialException(const std::string &description)
    : message("SerialException " + description + " failed.")
{
}

SerialException::~SerialException() = default;

const char *SerialException::what() const noexcept { return message.c_str(); }

IOException::IOException(const std::string &sourceFile_, std::int32_t sourceLine_, const std::string &description)
    : sourceFile(sourceFile_), sourceLine(sourceLine_)
{
    message = "IO Exception: " + description + ", file " + sourceFile + ", line " + std::to_string(sourceLine) + ".";
}

IOException::~IOException() = default;

const char *IOException::what() const noexcept { return message.c_str(); }

PortNotOpenedException::PortNotOpenedException(const std::string &operationName)
    : message("PortNotOpenedException " + operationName + " failed.")
{
}

PortNotOpenedException::~PortNotOpenedException() = default;

const char *PortNotOpenedException::what() const noexcept { return message.c_str(); }

} // namespace serial
