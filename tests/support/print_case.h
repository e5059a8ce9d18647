// The one printer of the suites' table cases: a case prints as its name, in
// a failure message and in the name CTest gives the case
// ("Suite/Fixture.Test/name  # GetParam() = name").
#pragma once

#include <ostream>

// In the anonymous namespace of the test file that includes it, beside its
// cases, where GoogleTest's lookup finds it.
namespace {
template <typename Case>
requires requires(const Case &c, std::ostream &out) { out << c.name; }
void PrintTo(const Case &c, std::ostream *out) { *out << c.name; }
} // namespace
