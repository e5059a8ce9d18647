// The three failures the serial classes raise. Each composes its text once,
// in its constructor; nothing is allocated until something has gone wrong.
#pragma once

#include <cstdint>
#include <exception>
#include <string>

namespace serial {

// A misuse of the port object itself (opening a port that is already open).
class SerialException : public std::exception {
public:
    explicit SerialException(const std::string &description);
    ~SerialException() override;
    const char *what() const noexcept override;

private:
    std::string message;
};

// A refused platform call, named by the source file and line of its site.
class IOException : public std::exception {
public:
    IOException(const std::string &sourceFile, std::int32_t sourceLine, const std::string &description);
    ~IOException() override;
    const char *what() const noexcept override;

    const std::string &getSourceFile() const noexcept { return sourceFile; }
    std::int32_t getSourceLine() const noexcept { return sourceLine; }
    std::int32_t getErrorNumber() const noexcept { return errorNumber; }

private:
    std::string sourceFile;
    std::int32_t sourceLine;
    std::string message;
    std::int32_t errorNumber = 0;
};

// An operation that needs an open port, called on a closed one.
class PortNotOpenedException : public std::exception {
public:
    explicit PortNotOpenedException(const std::string &operationName);
    ~PortNotOpenedException() override;
    const char *what() const noexcept override;

private:
    std::string message;
};

} // namespace serial
