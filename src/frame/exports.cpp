// The shared library's own translation unit. Its code comes from qzcomm_core;
// this file only gives the linker a source for the target.
#include "qzcomm.h"
