// Library version record (shell).
#include "midi_decoder.h"
