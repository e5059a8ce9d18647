// The capture's table of operations (base/outside.h), in front of the one
// it finds while a capture runs.
#pragma once

#include "base/outside.h"

namespace capture {
// Puts the capture's table in front of the table in use; called by the
// capture's start, while no call is inside the library.
void put_in_front();
// Puts back the table it was in front of; called by the capture's stop.
void take_away();
} // namespace capture
