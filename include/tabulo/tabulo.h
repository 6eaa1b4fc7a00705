/* tabulo: read and write XLSX, XLSB, XLS and CSV through a plain C ABI.
 *
 * Conventions for every export:
 * - Status results are int32: TB_OK (0) or a negative TB_* code.
 * - Text is UTF-8 with an explicit byte length and no terminating NUL unless
 *   a structure says otherwise.
 * - After a failure, the calling thread's last error holds a message (see
 *   tb_last_error); it lives until the next call on that thread that clears
 *   or sets it.
 */
#ifndef TABULO_TABULO_H
#define TABULO_TABULO_H

#include <stdint.h>

#if defined(TABULO_BUILDING_LIBRARY)
#define TB_API __attribute__((visibility("default")))
#else
#define TB_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

#define TB_ABI_VERSION 6

/* Return codes. */
#define TB_OK 0
#define TB_END (-1)
#define TB_BUFFER_TOO_SMALL (-2)
#define TB_UNKNOWN_HANDLE (-3)
#define TB_INVALID_ARGUMENT (-4)
#define TB_ERROR (-5)
#define TB_PASSWORD_REQUIRED (-6)
#define TB_WRONG_PASSWORD (-7)

/* Returns TB_ABI_VERSION (6). Thread-safe; never touches the last error. */
TB_API int32_t tb_abi_version(void);

#ifdef __cplusplus
}
#endif

#endif /* TABULO_TABULO_H */
