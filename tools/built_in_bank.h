// What the build tells a tool that plays on the built-in bank: its version, and where the bank
// lies (the build tree, the install prefix, and the data directory relative to the binaries).
#pragma once

#include "mediahost/default_bank.h"

#ifndef TOOL_VERSION
#define TOOL_VERSION "unknown"
#endif
#ifndef TOOL_BUILD_BANK
#define TOOL_BUILD_BANK ""
#endif
#ifndef TOOL_INSTALLED_BANK
#define TOOL_INSTALLED_BANK ""
#endif
#ifndef TOOL_DATADIR_FROM_BINDIR
#define TOOL_DATADIR_FROM_BINDIR "../share"
#endif

inline mediahost::DefaultBankPlaces built_in_bank_places() {
  return {.datadir_from_bindir = TOOL_DATADIR_FROM_BINDIR, .installed = TOOL_INSTALLED_BANK, .build = TOOL_BUILD_BANK};
}
