// Compiled with -m32: the records' static checks then hold the 32-bit caller's layout.
#include "DriverRecords.h"

static_assert(sizeof(void*) == 4, "compile this file with -m32");
