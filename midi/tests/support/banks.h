// Sound banks for tests, built with the bank writer.
#pragma once

#include <cstdint>
#include <vector>

namespace midi_test {

// The smallest bank an instance accepts: the "MONO" form with its header, the "INDX" list with
// all four index chunks, and four empty item lists.
std::vector<uint8_t> minimal_bank();

}  // namespace midi_test
