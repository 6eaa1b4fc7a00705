/* tabulo: read and write XLSX, XLSB, XLS and CSV through a plain C ABI.
 *
 * Conventions for every export:
 * - Status results are int32: TB_OK (0) or a negative TB_* code.
 * - Handles are uint64 ids; 0 is never issued and always means "no handle".
 * - Text is UTF-8 with an explicit byte length and no terminating NUL unless
 *   a structure says otherwise. Invalid UTF-8 in text arguments reads as
 *   U+FFFD. Lengths are byte counts.
 * - A text or buffer argument given as pointer + int32 length/capacity needs
 *   a length >= 0, and the pointer may be NULL only when the length is 0
 *   (a size query for output buffers). A violation returns TB_INVALID_ARGUMENT
 *   without a message.
 * - Out-parameters an export always defines are set to their empty value
 *   (0, NULL, -1 for sheet indexes) as soon as their pointer has been checked,
 *   so after any failure they hold no handle, length or pointer.
 * - The last error: every export except tb_abi_version, tb_last_error,
 *   tb_last_error_ptr and the release exports (tb_free_*) clears the calling
 *   thread's last error on entry; a failing export stores its message there.
 *   The message therefore lives until the next call on the same thread that
 *   clears or sets it, and is visible only on the thread that failed.
 *
 * Thread-safety: exports may be called from any thread. One handle must not
 * be used by two threads at the same time, nor closed while another thread
 * is inside an export with it; different handles may be used concurrently.
 *
 * The structures below are little-endian with natural alignment, for 64-bit
 * targets; their sizes and offsets are part of the ABI and pinned by static
 * assertions at the end of this header.
 */
#ifndef TABULO_TABULO_H
#define TABULO_TABULO_H

#include <stddef.h>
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
/* End of data: no further row or batch. Never leaves a message. */
#define TB_END (-1)
/* The caller's buffer is too small; the needed length was written to the
 * out-length argument. Never leaves a message. */
#define TB_BUFFER_TOO_SMALL (-2)
/* The handle is 0, unknown, already closed, or of another kind. Never leaves
 * a message. */
#define TB_UNKNOWN_HANDLE (-3)
/* An argument is invalid. Checks of bare pointers and lengths leave no
 * message; checks of option structures, format codes, sheet indexes, callback
 * structures and schema arguments leave one. */
#define TB_INVALID_ARGUMENT (-4)
/* The operation failed; the last error holds the failure's message. */
#define TB_ERROR (-5)
/* Open exports only: the workbook is encrypted and no password was given. */
#define TB_PASSWORD_REQUIRED (-6)
/* Open exports only: the password does not open the workbook. */
#define TB_WRONG_PASSWORD (-7)

/* Format codes (the format argument of the open exports). */
#define TB_FORMAT_AUTO 0 /* detect from the content */
#define TB_FORMAT_XLS 1  /* BIFF8 workbook in a compound file */
#define TB_FORMAT_XLSX 2 /* SpreadsheetML in a ZIP package */
#define TB_FORMAT_XLSB 3 /* BIFF12 records in a ZIP package */
#define TB_FORMAT_CSV 4  /* CSV text */

/* Tri-state option values. Any other value is rejected. */
#define TB_OPT_DEFAULT 0 /* keep the default */
#define TB_OPT_FALSE 1
#define TB_OPT_TRUE 2

/* Bytes handed to the caller. `data` was allocated by the library with the C
 * allocator (malloc) or is NULL; the caller owns it once an export has
 * filled the structure and returns it with tb_free_buffer (or free). */
typedef struct tb_buffer {
  uint8_t* data;
  int64_t length; /* number of bytes at data */
} tb_buffer;

#define TB_OPEN_OPTIONS_SIZE 112
/* The ABI 6.0 layout: the same structure without the last four fields. */
#define TB_OPEN_OPTIONS_SIZE_6_0 88

/* Options of the open exports; pass NULL for all defaults. Zero-fill the
 * structure and set struct_size to sizeof(tb_open_options) (or
 * TB_OPEN_OPTIONS_SIZE_6_0 for the earlier layout, whose missing fields take
 * their defaults); in every field 0 selects the default. The library copies
 * the structure once at the start of the call and never reads it again, so
 * it (and the password bytes) may be released as soon as the call returns.
 *
 * Kinds: tri-state fields take TB_OPT_DEFAULT/FALSE/TRUE; byte fields take 0
 * (default) or 1-255; limits take 0 (default) or a positive value. Every field
 * is validated, even those the chosen format does not use; the first
 * rejected field (in a fixed order) makes the open export return
 * TB_INVALID_ARGUMENT with a message naming the field and its value. */
typedef struct tb_open_options {
  int32_t struct_size;         /* TB_OPEN_OPTIONS_SIZE or TB_OPEN_OPTIONS_SIZE_6_0 */
  int32_t csv_sniff_dialect;   /* tri-state; only TB_OPT_TRUE sniffs the dialect */
  int32_t csv_delimiter;       /* byte; default ',' (44) */
  int32_t csv_quote;           /* byte; default '"' (34) */
  int32_t csv_detect_bom;      /* tri-state; skip a UTF-8 byte-order mark; default true */
  int32_t csv_max_cell_bytes;  /* limit; CSV bytes per cell; default 33554432 */
  int32_t csv_intern_strings;  /* tri-state; default false */
  int32_t reserved0;
  int64_t max_total_decompressed_bytes; /* limit; default 536870912 */
  int32_t max_cell_bytes;               /* limit (XLSX/XLSB/XLS); default 33554432 */
  int32_t reserved1;
  int64_t max_shared_string_bytes; /* limit; default 134217728 */
  int32_t max_zip_entries;         /* limit; default 65536 */
  int32_t prefetch_decompression;  /* tri-state; background decompression; default false */
  int32_t intern_strings;          /* tri-state (XLSX/XLSB/XLS); default false */
  int32_t reserved2;
  /* UTF-8 password of an encrypted workbook, not NUL-terminated; NULL for
   * none. With password non-NULL, password_len is 0 to 4096 (0 is the empty
   * password); with password NULL, password_len must be 0. The library keeps
   * no copy of these bytes beyond the call and never shows them in a
   * message. */
  const char* password;
  int32_t password_len;
  int32_t reserved3;
  /* Fields below are absent from the 88-byte layout. */
  int64_t source_cache_bytes;       /* limit; tb_open_source block-cache capacity; default 67108864 */
  int64_t max_buffered_bytes;       /* limit; tb_open_stream buffering; default 2147483591 */
  int32_t source_cache_block_bytes; /* tb_open_source: 0 = 4194304, > 0 that size, < 0 no cache */
  int32_t verify_zip_checksums;     /* tri-state; check ZIP entry CRC-32; default true */
} tb_open_options;

/* Returns TB_ABI_VERSION (6). Thread-safe; neither clears nor sets the last
 * error. */
TB_API int32_t tb_abi_version(void);

/* Copies the calling thread's last error message (UTF-8, no terminating NUL)
 * into buf. Neither clears nor changes the last error, so it can be called
 * first with buf NULL and cap 0 to learn the length, then again.
 *   out_len NULL                           -> TB_INVALID_ARGUMENT, nothing written
 *   *out_len is set to 0, then:
 *   cap < 0, or buf NULL with cap != 0     -> TB_INVALID_ARGUMENT
 *   no message                             -> TB_OK, *out_len 0
 *   *out_len = the message's byte length n:
 *   cap < n                                -> TB_BUFFER_TOO_SMALL, nothing copied
 *   otherwise                              -> TB_OK, n bytes copied
 * buf is owned by the caller. Thread-safe: each thread sees only its own
 * message. */
TB_API int32_t tb_last_error(char* buf, int32_t cap, int32_t* out_len);

/* Returns a pointer to the calling thread's last error message (UTF-8, not
 * NUL-terminated) and its byte length in *out_len; NULL with *out_len 0 when
 * there is no message; NULL (nothing written) when out_len is NULL. Neither
 * clears nor changes the last error. The bytes belong to the library: they
 * describe the last error until the next call on this thread that clears or
 * sets it, and the pointer stays valid until a later call on this thread
 * stores a longer message (a shorter one reuses the same bytes in place).
 * Never free it. Thread-safe as tb_last_error. */
TB_API const char* tb_last_error_ptr(int32_t* out_len);

/* Releases b->data with free() and sets b to {NULL, 0}. A NULL b or a NULL
 * b->data is ignored, so calling it twice on one structure frees once.
 * Neither clears nor sets the last error. Thread-safe for distinct
 * structures. */
TB_API void tb_free_buffer(tb_buffer* b);

#ifdef __cplusplus
}
#endif

/* ABI pins: a change here is an ABI break. */
#ifdef __cplusplus
#define TB_STATIC_ASSERT(cond, msg) static_assert(cond, msg)
#else
#define TB_STATIC_ASSERT(cond, msg) _Static_assert(cond, msg)
#endif
TB_STATIC_ASSERT(sizeof(void*) == 8, "tabulo's C structures are laid out for 64-bit targets");
TB_STATIC_ASSERT(sizeof(tb_buffer) == 16, "tb_buffer is 16 bytes");
TB_STATIC_ASSERT(offsetof(tb_buffer, data) == 0, "tb_buffer.data");
TB_STATIC_ASSERT(offsetof(tb_buffer, length) == 8, "tb_buffer.length");
TB_STATIC_ASSERT(sizeof(tb_open_options) == TB_OPEN_OPTIONS_SIZE, "tb_open_options is 112 bytes");
TB_STATIC_ASSERT(offsetof(tb_open_options, struct_size) == 0, "struct_size");
TB_STATIC_ASSERT(offsetof(tb_open_options, csv_sniff_dialect) == 4, "csv_sniff_dialect");
TB_STATIC_ASSERT(offsetof(tb_open_options, csv_delimiter) == 8, "csv_delimiter");
TB_STATIC_ASSERT(offsetof(tb_open_options, csv_quote) == 12, "csv_quote");
TB_STATIC_ASSERT(offsetof(tb_open_options, csv_detect_bom) == 16, "csv_detect_bom");
TB_STATIC_ASSERT(offsetof(tb_open_options, csv_max_cell_bytes) == 20, "csv_max_cell_bytes");
TB_STATIC_ASSERT(offsetof(tb_open_options, csv_intern_strings) == 24, "csv_intern_strings");
TB_STATIC_ASSERT(offsetof(tb_open_options, max_total_decompressed_bytes) == 32,
                 "max_total_decompressed_bytes");
TB_STATIC_ASSERT(offsetof(tb_open_options, max_cell_bytes) == 40, "max_cell_bytes");
TB_STATIC_ASSERT(offsetof(tb_open_options, max_shared_string_bytes) == 48,
                 "max_shared_string_bytes");
TB_STATIC_ASSERT(offsetof(tb_open_options, max_zip_entries) == 56, "max_zip_entries");
TB_STATIC_ASSERT(offsetof(tb_open_options, prefetch_decompression) == 60,
                 "prefetch_decompression");
TB_STATIC_ASSERT(offsetof(tb_open_options, intern_strings) == 64, "intern_strings");
TB_STATIC_ASSERT(offsetof(tb_open_options, password) == 72, "password");
TB_STATIC_ASSERT(offsetof(tb_open_options, password_len) == 80, "password_len");
TB_STATIC_ASSERT(offsetof(tb_open_options, source_cache_bytes) == TB_OPEN_OPTIONS_SIZE_6_0,
                 "source_cache_bytes starts where the 6.0 layout ends");
TB_STATIC_ASSERT(offsetof(tb_open_options, max_buffered_bytes) == 96, "max_buffered_bytes");
TB_STATIC_ASSERT(offsetof(tb_open_options, source_cache_block_bytes) == 104,
                 "source_cache_block_bytes");
TB_STATIC_ASSERT(offsetof(tb_open_options, verify_zip_checksums) == 108, "verify_zip_checksums");

#endif /* TABULO_TABULO_H */
