/* Built against an installed tabulo: proves the installed header and library
 * serve a plain C11 program given nothing but the package metadata, and that
 * the calls every caller starts with behave as the header says. */
#include <stdio.h>
#include <stdlib.h>

#include <tabulo/tabulo.h>

static int failures = 0;

static void Check(int ok, const char* what) {
  if (!ok) {
    fprintf(stderr, "consumer: %s\n", what);
    ++failures;
  }
}

int main(void) {
  int32_t abi = tb_abi_version();
  Check(abi == 6 && abi == TB_ABI_VERSION, "tb_abi_version() is not 6");

  /* A fresh thread has no last error: a size query gives TB_OK and 0. */
  int32_t len = -1;
  Check(tb_last_error(NULL, 0, &len) == TB_OK, "tb_last_error size query did not return TB_OK");
  Check(len == 0, "tb_last_error reported a message on a fresh thread");
  len = -1;
  Check(tb_last_error_ptr(&len) == NULL && len == 0, "tb_last_error_ptr reported a message on a fresh thread");

  /* Release calls accept NULL and empty buffers, and free what they are given. */
  tb_free_buffer(NULL);
  tb_buffer empty = {NULL, 0};
  tb_free_buffer(&empty);
  Check(empty.data == NULL && empty.length == 0, "tb_free_buffer changed an empty buffer");
  tb_buffer held = {malloc(16), 16};
  Check(held.data != NULL, "malloc failed");
  tb_free_buffer(&held);
  Check(held.data == NULL && held.length == 0, "tb_free_buffer did not reset the buffer");
  tb_free_buffer(&held);

  if (failures != 0) return 1;
  printf("tabulo ABI %d: last error empty, tb_free_buffer accepts NULL and empty buffers\n", (int)abi);
  return 0;
}
