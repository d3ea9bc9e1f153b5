// Contiguous buffer allocator (shell).
#include "blockpool.h"
