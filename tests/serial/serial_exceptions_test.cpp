/*
 * Checks the texts that the serial exceptions compose and what survives copying them. A table row
 * builds an exception and a copy of it, both held as std::exception, so the text is read through
 * the virtual what(). The parameterised test compares the original, destroys it and then compares
 * the copy. A separate test covers the source site, the error number and the copy assignment of
 * IOException.
 */
#include "COM/exceptions.h"
#include "print_case.h"

#include <functional>
#include <memory>
#include <string>

#include <gtest/gtest.h>

namespace {

using serial::IOException;
using serial::PortNotOpenedException;
using serial::SerialException;

struct Made {
    std::unique_ptr<std::exception> original;
    std::unique_ptr<std::exception> copy;
};

// The exception and a copy of it, each seen only as std::exception.
template <class E, class... Args>
Made make(Args... args)
{
    auto original = std::make_unique<E>(args...);
    // Copies from the concrete E before the pointers convert to std::exception; copying through
    // the base would slice the composed text away.
    auto copy = std::make_unique<E>(*original);
    return {std::move(original), std::move(copy)};
}

struct TextCase {
    const char *name;
    // A factory, because Made holds unique_ptrs and could not be copied out of the const test
    // parameter.
    std::function<Made()> build;
    const char *text;
};

// IOException joins message, file and line with fixed punctuation, so an empty message still
// leaves its comma: "IO Exception: , file x.cpp, line -7."
const TextCase textCases[] = {
    {"AlreadyOpen", [] { return make<SerialException>("Serial port already open."); },
     "SerialException Serial port already open. failed."},
    {"ReadOnClosedPort", [] { return make<PortNotOpenedException>("Serial::read"); },
     "PortNotOpenedException Serial::read failed."},
    {"DtrOnClosedPort", [] { return make<PortNotOpenedException>("Serial::setDTR"); },
     "PortNotOpenedException Serial::setDTR failed."},
    {"MissingPort", [] { return make<IOException>("COM\\impl\\win", 218, "Specified port, COM9, does not exist."); },
     "IO Exception: Specified port, COM9, does not exist., file COM\\impl\\win, line 218."},
    {"RefusedRead",
     [] { return make<IOException>("COM\\impl\\win", 509, "Error while reading from the serial port: 995"); },
     "IO Exception: Error while reading from the serial port: 995, file COM\\impl\\win, line 509."},
    {"OtherFileNegativeLine", [] { return make<IOException>("x.cpp", -7, ""); },
     "IO Exception: , file x.cpp, line -7."},
};

class SerialExceptionText : public testing::TestWithParam<TextCase> {};

TEST_P(SerialExceptionText, OriginalAndCopyCarryTheComposedText)
{
    Made made = GetParam().build();
    EXPECT_STREQ(made.original->what(), GetParam().text);
    // The copy owns its text: it outlives the exception it was copied from.
    made.original.reset();
    EXPECT_STREQ(made.copy->what(), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(SerialTexts, SerialExceptionText, testing::ValuesIn(textCases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(SerialIOException, KeepsItsSiteAndAZeroErrorNumber)
{
    const IOException e("COM\\impl\\win", 831, "Error releasing write mutex.");
    EXPECT_EQ(e.getSourceFile(), "COM\\impl\\win");
    EXPECT_EQ(e.getSourceLine(), 831);
    EXPECT_EQ(e.getErrorNumber(), 0);

    // Starts with another text, file and line, so that anything the assignment failed to replace
    // would show.
    IOException assigned("other", 1, "other");
    assigned = e;
    EXPECT_STREQ(assigned.what(), "IO Exception: Error releasing write mutex., file COM\\impl\\win, line 831.");
    EXPECT_EQ(assigned.getSourceLine(), 831);
}

} // namespace
