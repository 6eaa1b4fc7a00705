/*
 * Reports the ABI number this library was built with, for callers to compare.
 */
#include "tabulo/tabulo.h"

extern "C" TB_API int32_t tb_abi_version(void) { return TB_ABI_VERSION; }
