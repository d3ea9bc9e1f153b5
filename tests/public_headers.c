/* Every public header, compiled as strict C99. */
#include "blockpool.h"
#include "g711.h"
#include "hollow.h"
#include "midi_decoder.h"

int public_headers_c(void);
int public_headers_c(void) { return __emptylib(); }
