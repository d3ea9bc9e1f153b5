// Every public header, compiled as C++; the program calls through both language bindings.
#include "blockpool.h"
#include "g711.h"
#include "hollow.h"
#include "midi_decoder.h"

extern "C" int public_headers_c(void);

int main() { return public_headers_c() + __emptylib(); }
