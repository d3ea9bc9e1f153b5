// Sound banks for tests, built with the bank writer.
#include "banks.h"

#include "mediahost/bank_writer.h"

namespace midi_test {

std::vector<uint8_t> minimal_bank() { return mediahost::BankWriter(mediahost::BankDescription{}).build().bytes; }

}  // namespace midi_test
