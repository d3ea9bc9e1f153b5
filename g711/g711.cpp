// G.711 codec (placeholder until the codec lands).
#include "g711.h"

extern "C" int Encode_G711(const short*, int, int, unsigned char*) { return -5; }
