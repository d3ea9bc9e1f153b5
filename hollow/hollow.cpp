// The placeholder library's only export.
#include "hollow.h"

extern "C" int __emptylib(void) { return 0; }
