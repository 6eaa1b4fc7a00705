/* Built against an installed tabulo: proves the installed header and library
 * are usable by a plain C11 program with nothing but the package metadata. */
#include <stdio.h>

#include <tabulo/tabulo.h>

int main(void) {
  int32_t abi = tb_abi_version();
  if (abi != TB_ABI_VERSION || abi != 6) {
    fprintf(stderr, "tb_abi_version() = %d, expected 6\n", (int)abi);
    return 1;
  }
  printf("tabulo ABI %d\n", (int)abi);
  return 0;
}
