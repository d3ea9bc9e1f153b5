// Fuzz target: the SoundFont 2 importer on arbitrary bytes. A SoundFont it accepts must give a bank
// that the writer builds at the reported size and whose every item loads through the library.
//
// Input: the SoundFont file.
#include "fuzz_support.h"
#include "mediahost/bank_info.h"
#include "mediahost/sf2_import.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1u << 20)) return 0;
  mediahost::Sf2ImportResult result;
  try {
    result = mediahost::import_sf2({data, size});
  } catch (const mediahost::Sf2Error&) {
    return 0;  // refused with a reason: what a damaged file should get
  }
  const mediahost::BankImage image = mediahost::BankWriter(result.bank).build();
  FUZZ_CHECK(image.bytes.size() == result.bytes);
  const mediahost::BankReport report = mediahost::inspect_bank(image.bytes);
  FUZZ_CHECK(report.header_ok);
  FUZZ_CHECK(report.failures() == 0);
  return 0;
}
