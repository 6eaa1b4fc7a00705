/* tabulo.h must compile as strict C11 (-std=c11 -pedantic -Werror): callers
 * include it from C programs with whatever warnings they use. */
#include "tabulo/tabulo.h"

#include <stdio.h>

int main(void) {
  if (tb_abi_version() != TB_ABI_VERSION) {
    fprintf(stderr, "tb_abi_version() = %d, header says %d\n", (int)tb_abi_version(), TB_ABI_VERSION);
    return 1;
  }
  return 0;
}
