/* tabulo: read and write XLSX, XLSB, XLS and CSV through a plain C ABI.
 *
 * Conventions for every export:
 * - Status results are int32: TB_OK (0) or a negative TB_* code.
 * - Handles are uint64 ids; 0 is never issued and always means "no handle".
 * - Text is UTF-8 with an explicit byte length and no terminating NUL unless
 *   a structure says otherwise. Invalid UTF-8 never fails: each ill-formed
 *   sequence (its maximal ill-formed subpart, as Unicode recommends) reads as
 *   one U+FFFD, in every text argument and password alike, so the bytes
 *   61 E2 82 62 read as "a", U+FFFD, "b". Lengths are byte counts.
 * - Text read from a file reaches the caller in two ways. String columns of
 *   typed tables, typed-reader batches and Arrow arrays, the column names
 *   of tb_infer_schema and Arrow field names are always well-formed UTF-8:
 *   each ill-formed subpart of the stored bytes is replaced by U+FFFD
 *   (EF BF BD) as above, so a Latin-1 "Jos" E9 arrives as "Jos" EF BF BD.
 *   Row views, row blobs and decoded rows hand on the bytes the file
 *   stores, unchanged, so that a caller may still tell an encoding from
 *   them. The text of an XML part stored in another encoding than UTF-8
 *   (UTF-16 or UTF-32 by its first bytes; ISO-8859-1, windows-1252 or
 *   US-ASCII by its declaration) is converted to UTF-8 first; a part
 *   declared in an encoding the library cannot read fails with -5 at its
 *   first byte from 0x80, naming the part and the encoding.
 * - A text or buffer argument given as pointer + int32 length/capacity needs
 *   a length >= 0, and the pointer may be NULL only when the length is 0
 *   (a size query for output buffers). A violation returns TB_INVALID_ARGUMENT
 *   without a message.
 * - Out-parameters an export always defines are set to their empty value
 *   (0, NULL, -1 for sheet indexes) as soon as their pointer has been checked,
 *   so after any failure they hold no handle, length or pointer.
 * - The last error: every export except tb_abi_version, tb_last_error,
 *   tb_last_error_ptr, tb_set_source_error and the release exports
 *   (tb_free_*) clears the calling
 *   thread's last error on entry; a failing export stores its message there.
 *   The message therefore lives until the next call on the same thread that
 *   clears or sets it, and is visible only on the thread that failed.
 * - Messages are complete English sentences. A failure the library raises
 *   for a bad argument below the C layer reaches the last error as its
 *   sentence followed by " (Parameter 'name')", naming that argument, e.g.
 *   "Delimiter and Quote must be different bytes. (Parameter 'options')";
 *   callers may match that form.
 *
 * Thread-safety: exports may be called from any thread. One handle must not
 * be used by two threads at the same time, nor closed while another thread
 * is inside an export with it; different handles may be used concurrently.
 *
 * Closing from inside a callback: a read callback (tb_source.read_at,
 * tb_stream.read) called on the thread of the export that reads through it
 * may close any handle, that export's own included (a row cursor inside its
 * tb_rows_next, tb_rows_next_view, tb_rows_read_all_blob or
 * tb_rows_read_all_decoded; a typed reader inside its tb_typed_reader_next;
 * an Arrow stream's release inside its own get_next; the workbook inside
 * tb_rows_open, tb_parse_typed, tb_infer_schema, tb_typed_reader_open,
 * tb_parse_arrow or tb_parse_arrow_stream on it). The close returns as it
 * always does and the id is unknown (-3) to every later call at once; what
 * the handle owns stays alive until the running export returns, which then
 * releases it, hands out nothing and fails with -5 and a message naming the
 * handle and the export, e.g. "The row cursor was closed during
 * tb_rows_next_view." (an Arrow stream's get_next returns 5; its
 * get_last_error, on that thread, gives "The Arrow stream was released
 * during get_next."). Any other handle closed
 * from a callback (the workbook under a row cursor's read, a writer) is
 * closed at once, and the running export goes on. A close from another
 * thread stays the caller's error, as above; so does one from a read
 * callback that runs on a worker thread (parallel parsing, background
 * decompression) while the export waits for it. A callback must not read the
 * row cursor, typed reader or Arrow stream whose read is calling it: that
 * inner call fails with -5 (get_next: 5) and "The row cursor is already in a
 * call on this thread; a callback of that call cannot use it." (naming the
 * handle), and the outer call goes on. A close never waits for ever: where
 * a close from a read callback would wait for a cursor's background
 * decompression (prefetch_decompression) that is itself inside a callback
 * waiting, directly or through other threads, for the closing thread's
 * work (two callbacks each closing the other's cursor, say), it returns at
 * once; that decompression stops as its callback returns, and what it
 * still holds (its part, the workbook and the source behind it) is freed
 * then, on its thread. Where no such cycle exists a close waits for the
 * decompression under way, as it always does.
 *
 * Calling in from a read callback: tb_source.read_at runs inside the load of
 * a block of the source cache, or inside the shared-string load, that asked
 * for the bytes. Any export called on that thread from there keeps all its
 * work on that thread, as with degree_of_parallelism 1: tb_parse_typed and
 * tb_parse_arrow parse on it alone, tb_csv_aggregate_file and
 * tb_csv_aggregate_memory run every callback on it, and a row cursor, typed
 * reader or Arrow stream opened there does its decompression on it (no
 * prefetch_decompression). A worker thread that needed the block or the
 * shared strings being loaded would wait for that load while the load waited
 * for the worker; on the loading thread itself such a read fails at once
 * with -5 and "The source cache's read of a block is under way on this
 * thread and called back into the library, which needs it; ..." (or "The
 * shared-string load is under way ..."). A row cursor, typed reader or Arrow
 * stream that made that read has ended, with the same result on every later
 * read: open a new one after the callback returns. Reads of other blocks go
 * on, and calls made outside such a callback are unaffected. A cursor,
 * typed reader or Arrow stream opened earlier with prefetch_decompression
 * already decompresses on a worker: read (or closed) from such a callback
 * while that worker waits for the load under way, its read fails at once
 * with -5 and "The source cache's read of a block is under way on another
 * thread that is waiting for this thread's work, ..." and it has ended
 * alike. So does a read made by a callback on such a worker that needs the
 * shared strings whose load waits for that worker ("The shared-string load
 * is under way on another thread ..."); the load itself goes on.
 * More generally, every cycle of waits inside the library is refused,
 * however many threads it takes: callbacks on two or more threads (host
 * threads or workers) each inside a load, each reading through the library
 * what another's load or background decompression holds, so that the last
 * wait would close the cycle. The read that would close it fails at once
 * with -5 and "The source cache's read of a block is under way on another
 * thread that is waiting for this thread's work, ..." (or the shared-string
 * form, or, where it waits for a cursor's background decompression, "The
 * background decompression is under way on another thread that is waiting
 * for this thread's work, ..."); the row cursor, typed reader or Arrow
 * stream that made it has ended alike, and every other read, the outer ones
 * included, completes. A close in such a cycle does not fail: it returns,
 * as above. Where no cycle exists a read is waited for, however slow. A
 * callback's own wait for another thread (joining a thread that needs the
 * block it loads, say) is the host's, and the library cannot see it.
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
 * Two reader settings of encrypted packages have no field here. The highest
 * password spin count accepted is 100000 (a package that asks for more
 * fails with -5). The data-integrity HMAC of an Agile package that carries
 * one is always checked when the package is read from memory (tb_open_memory,
 * and tb_open_stream, which buffers an XLSX, XLSB or XLS stream whole), and
 * never when it is read by path or through a source (tb_open_file,
 * tb_open_source), which decrypt segments as the rows reach them.
 *
 * Messages name some options by the reader's own names ("This workbook is
 * encrypted. Supply TabuloOptions.Password to open it.", "MaxCellBytes limit
 * exceeded: 4097 exceeds 4096."); they keep those names, since callers may
 * match them. What each name means here:
 *
 *   TabuloOptions.Password     password and password_len
 *   MaxTotalDecompressedBytes  max_total_decompressed_bytes; inside a ZIP
 *                              package the limit shown is what was left of it
 *                              for the part
 *   MaxCellBytes               max_cell_bytes for XLSX, XLSB and XLS;
 *                              csv_max_cell_bytes for CSV (what it bounds:
 *                              below)
 *   MaxSharedStringBytes       max_shared_string_bytes; also raised when a
 *                              shared-string part declares more strings than
 *                              a fifth of its size in bytes, with that fifth
 *                              as the limit and the count as the value
 *   MaxZipEntries              max_zip_entries
 *   MaxBufferedBytes           max_buffered_bytes (tb_open_stream)
 *   maxBytes                   a stream of an encrypted package over its cap:
 *                              max_total_decompressed_bytes for
 *                              EncryptedPackage, 65536 for EncryptionInfo
 *   Delimiter, Quote           csv_delimiter and csv_quote (their defaults
 *                              when 0), e.g. "Delimiter and Quote must be
 *                              different bytes. (Parameter 'options')"
 *   MaxPasswordSpinCount       no field; 100000 (above)
 *   ArrayMaxLength, Columns    no field; the fixed limits 2147483591 (bytes
 *                              or elements of one buffer) and 16384 columns
 *
 * The same names in the messages of tb_csv_aggregate_file and
 * tb_csv_aggregate_memory mean csv_parallel_options' max_cell_bytes,
 * delimiter and quote; Delimiter and Quote in those of the writing exports
 * mean tb_write_options' csv_delimiter and csv_quote.
 *
 * The cell-byte limits (max_cell_bytes, csv_max_cell_bytes, and
 * csv_parallel_options' max_cell_bytes) bound how far a reader's buffers may
 * grow rather than the length of every cell: its parse window (a whole XLSX
 * row or XLSB record has to fit in it at once), a row's accumulated cell
 * text, and its cell records at 32 bytes each. The buffers start at a fixed
 * size and are checked only when they grow: the window at the part's size
 * clamped to 4096..262144 bytes (65536 when the size is unknown, and for
 * CSV), the text at 4096 bytes and the records at 32. So a workbook cell
 * whose text is read in place from a window it fits (a long inline string,
 * say) is read even when it is longer than the limit, and a row of many
 * short cells can exceed it (the 33rd cell takes the records to 2048 bytes).
 * The CSV reader also refuses each field longer than the limit. The sheet
 * pipeline's chunks grow under the same limit.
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
  int32_t csv_max_cell_bytes;  /* limit (CSV; above); default 33554432 */
  int32_t csv_intern_strings;  /* tri-state; default false */
  int32_t reserved0;
  int64_t max_total_decompressed_bytes; /* limit; default 536870912 */
  int32_t max_cell_bytes;               /* limit (XLSX/XLSB/XLS; above); default 33554432 */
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

/* One cell of a row view (24 bytes). text points at text_len UTF-8 bytes
 * followed by a NUL byte; it lives in memory the library owns (see the export
 * that returned it). kind: 0 empty, 1 string, 2 number, 3 date, 4 bool,
 * 6 error. A number without text of its own carries its value formatted as
 * the library's writers write it ("1.5", "1E+17"). */
typedef struct tb_cell_view {
  int32_t column; /* zero-based */
  int32_t kind;
  int32_t text_len;
  int32_t reserved;
  const char* text;
} tb_cell_view;

/* One row (16 bytes): cell_count views at cells (NULL when cell_count is 0).
 * Rows carry no row number: a row missing from the sheet is not returned,
 * and cells come in the order the file stores them. */
typedef struct NativeRow {
  int32_t cell_count;
  int32_t reserved;
  tb_cell_view* cells;
} NativeRow;

/* Rows returned by tb_rows_read_all_decoded (16 bytes); release with
 * tb_free_rows. */
typedef struct tb_rows {
  int32_t row_count;
  int32_t reserved;
  NativeRow* rows;
} tb_rows;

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

/* ---- Opening workbooks and workbook queries ----------------------------
 *
 * Workbook handles are uint64 ids (0 is never issued). A handle may be used
 * from any thread, but not by two threads at once. Every export below clears
 * the calling thread's last error at entry; on failure it returns a negative
 * code and, except for bare argument checks (NULL pointers, negative
 * lengths), sets the last error. Out-parameters are set to their empty value
 * (0, -1 or {0, NULL}) first and keep it on every failure. */

/* Opens the workbook at path (path_len bytes, no NUL needed; the bytes are
 * passed to the operating system unchanged, so any Linux file name works).
 * format: TB_FORMAT_*; TB_FORMAT_AUTO detects XLSX/XLSB/XLS from the
 * content (CSV needs TB_FORMAT_CSV). options: NULL for defaults; copied
 * during the call. On success *out_handle receives the workbook's handle;
 * release it with tb_close.
 * Returns 0; -4 for NULL pointers or a negative length (no message), bad
 * options or format (with a message); -6 when the file is an encrypted
 * package and no password was given (automatic detection); -7 for a wrong
 * password; -5 for every other failure (file system, corrupt or unsupported
 * file, limits), among them a path holding a NUL byte, which no file name
 * can: "The path passed to tb_open_file contains a NUL byte; got a path of N
 * bytes." (checked after the options and the format). An encrypted package
 * opened with an explicit TB_FORMAT_XLSX/XLSB and no password reaches the
 * ZIP reader and fails there with -5. */
TB_API int32_t tb_open_file(const char* path, int32_t path_len, int32_t format,
                            const tb_open_options* options, uint64_t* out_handle);

/* As tb_open_file over len bytes at data (data must not be NULL, even for
 * len 0). The bytes are copied before the call returns, so the caller may
 * reuse its buffer at once. An encrypted package gives -6 without a
 * password. */
TB_API int32_t tb_open_memory(const uint8_t* data, int32_t len, int32_t format,
                              const tb_open_options* options, uint64_t* out_handle);

/* ---- Callback sources and streams ----------------------------------------
 *
 * For workbooks the library cannot open by path: a random-access source
 * (tb_source: read at an offset, declared length) or a forward-only stream
 * (tb_stream: read the next bytes). Zero-fill the structure and set
 * struct_size to its sizeof. The library copies the fields during the open
 * call and never reads the structure again.
 *
 * Ownership and close: a structure that fails validation (-4 with the
 * structure's message) is never owned, and its close is never called. From
 * then on the library owns it: close (when non-NULL) runs exactly once,
 * on every failure path of the open (options, format and read failures
 * alike) before the export returns, and otherwise once the workbook and
 * every row cursor opened on it are closed (and any background
 * decompression that a close from a callback left to stop by itself has
 * ended; close may then run on that decompression's worker thread, after
 * tb_close has returned). close never runs while a read callback of that
 * source is still running: it waits for reads in flight, and no read
 * callback starts after it.
 *
 * Read failures: a callback returning -1 fails the export that was reading
 * (-5; tb_open_*, tb_rows_* ...). Its message is the text the callback left
 * with tb_set_source_error during that read on the same thread, else
 * "tb_source.read_at at offset O failed." / "tb_stream.read failed.". Any
 * other invalid result (negative, or more than requested) fails with "...
 * returned R for a request of C bytes, which is not a valid result.", and a
 * read_at that returns 0 before the declared length fails with "The source
 * ended at offset O, before its declared length of L bytes.". The library
 * never reads outside buf. */

/* A random-access source (40 bytes). read_at copies up to count bytes from
 * offset into buf and returns how many it wrote (at least 1 while offset is
 * below length; short reads are fine, the library asks again), or -1 on
 * failure. The library never asks for bytes at or past length, so a length
 * of 0 gets no read_at call at all.
 *
 * Thread-safety: read_at may be called from several threads at once, for
 * different offsets (background decompression, parallel parsing, concurrent
 * cursors); it must allow that. user is passed back unchanged. */
typedef struct tb_source {
  int32_t struct_size; /* sizeof(tb_source) */
  int32_t reserved;
  void* user;
  int64_t length; /* total bytes; 0 or more */
  int64_t (*read_at)(void* user, int64_t offset, uint8_t* buf, int64_t count); /* required */
  void (*close)(void* user); /* optional (NULL): runs exactly once, see above */
} tb_source;

/* A forward-only stream (32 bytes). read copies up to count bytes into buf
 * and returns how many it wrote, 0 at the end of the stream, -1 on failure.
 * read is called by one thread at a time (not always the same one). */
typedef struct tb_stream {
  int32_t struct_size; /* sizeof(tb_stream) */
  int32_t reserved;
  void* user;
  int64_t (*read)(void* user, uint8_t* buf, int64_t count); /* required */
  void (*close)(void* user); /* optional (NULL): runs exactly once, see above */
} tb_stream;

/* Opens a workbook over a random-access callback source; format and options
 * as tb_open_file (TB_FORMAT_AUTO detects XLSX/XLSB/XLS; CSV needs
 * TB_FORMAT_CSV and may be sniffed). Reads go through a block cache unless
 * options->source_cache_block_bytes is negative: blocks of
 * source_cache_block_bytes (default 4 MiB) up to source_cache_bytes (default
 * 64 MiB, at least one block), each block fetched by read_at calls of at most
 * the block size. Returns 0; -4 (with a message) for a NULL or invalid
 * source, a NULL out_handle, bad options or format; -5/-6/-7 as
 * tb_open_file. */
TB_API int32_t tb_open_source(const tb_source* source, int32_t format,
                              const tb_open_options* options, uint64_t* out_handle);

/* Opens a workbook over a forward-only callback stream. With TB_FORMAT_AUTO
 * the first 8 bytes are read ahead (and replayed, never lost): a ZIP
 * signature (4 bytes) or a compound-file signature (all 8) opens the
 * workbook by it, anything else, including a stream of fewer than 4 bytes,
 * opens as CSV. XLSX/XLSB/XLS streams are read whole into memory (at most
 * options->max_buffered_bytes, default 2147483591; more fails with -5 and a
 * "MaxBufferedBytes limit exceeded" message) and closed during the call.
 * A CSV stream is read front to back as rows are read and closed with the
 * workbook; it cannot be sniffed (csv_sniff_dialect TB_OPT_TRUE fails with
 * -5), so its delimiter and quote come from the options. Return codes as
 * tb_open_source. */
TB_API int32_t tb_open_stream(const tb_stream* stream, int32_t format,
                              const tb_open_options* options, uint64_t* out_handle);

/* Called from inside a failing read_at or read callback, on the thread that
 * runs it, just before it returns -1: the len UTF-8 bytes at message become
 * that read's failure message (invalid UTF-8 reads as U+FFFD). NULL or len
 * <= 0 clears it. Used only for the -1 of the very read under way: every read
 * clears it before calling back, so a stale message is never reported.
 * Neither clears nor sets the last error. */
TB_API void tb_set_source_error(const char* message, int32_t len);

/* Closes a workbook handle. Row cursors opened on it stay valid and keep
 * reading; the file or memory is released when the last of them is closed.
 * Returns 0, -3 for an unknown or closed handle, -5 when releasing failed
 * (the handle is gone either way). */
TB_API int32_t tb_close(uint64_t workbook);

/* *out = number of sheets (1 for CSV). 0, -3, -4. */
TB_API int32_t tb_sheet_count(uint64_t workbook, int32_t* out);

/* Copies the UTF-8 name of sheet `sheet` (zero-based) into buf without a NUL
 * and sets *out_len to its byte length. With cap below the length it copies
 * nothing and returns -2 (a size query: buf NULL, cap 0). -4 for a negative
 * sheet (with a message) or bad buffer arguments, -5 for an index beyond the
 * last sheet, -3 for an unknown handle. */
TB_API int32_t tb_sheet_name_at(uint64_t workbook, int32_t sheet, char* buf, int32_t cap,
                                int32_t* out_len);

/* *out = the index of the first sheet whose name equals the len UTF-8 bytes
 * at name exactly (case-sensitive), or -1 when none does; returns 0 either
 * way. -3, -4. */
TB_API int32_t tb_sheet_index(uint64_t workbook, const char* name, int32_t len, int32_t* out);

/* *out = 0 visible, 1 hidden, 2 very hidden. Sheet errors as
 * tb_sheet_name_at. */
TB_API int32_t tb_sheet_visibility_at(uint64_t workbook, int32_t sheet, int32_t* out);

/* *out = 1 when the workbook uses the 1904 date system, else 0. */
TB_API int32_t tb_is_date1904(uint64_t workbook, int32_t* out);

/* ---- Row cursors ---------------------------------------------------------
 *
 * A cursor walks one sheet's rows. It keeps its workbook's data alive after
 * tb_close; release it with tb_rows_close. One thread at a time per cursor.
 * Each cursor's decompression budget (max_total_decompressed_bytes) starts
 * from what the workbook had left when the cursor was opened. A read that
 * fails ends the cursor's reading: every later tb_rows_next,
 * tb_rows_next_view, tb_rows_read_all_blob and tb_rows_read_all_decoded on
 * it returns that status and message again (its rows are not read on);
 * tb_rows_close releases it as any other.
 *
 * Row blob layout (little-endian, packed): int32 cell count, then per cell
 * int32 column, int32 kind, int32 byte length n, n UTF-8 bytes (no NUL).
 * All-rows blob: int32 row count, then per row int32 length m and m bytes of
 * one row blob. Blobs and views are limited to 2 GiB: a row or result that
 * would pass it fails with -5. */

/* Opens a cursor on sheet `sheet` (zero-based). -4 for a negative sheet
 * (message), -5 beyond the last sheet or when the sheet cannot be opened. */
TB_API int32_t tb_rows_open(uint64_t workbook, int32_t sheet, uint64_t* out_cursor);

/* Copies the next row as a row blob into buf and sets *out_len. -1 at the
 * end (and ever after). With cap below the blob's length it returns -2 with
 * *out_len set and keeps the row pending: the next row export on this
 * cursor returns the same row first (a size query: buf NULL, cap 0). A
 * failure (-5) leaves no pending row. */
TB_API int32_t tb_rows_next(uint64_t cursor, uint8_t* buf, int32_t cap, int32_t* out_len);

/* Sets *out to the next row's views. The views and texts are owned by the
 * cursor and stay valid until the next tb_rows_next_view or tb_rows_close on
 * it. -1 at the end; *out is {0, NULL} on every result but 0 (a row without
 * cells is also {0, NULL} with 0). */
TB_API int32_t tb_rows_next_view(uint64_t cursor, NativeRow* out);

/* Copies every remaining row (starting with a pending row) as one all-rows
 * blob. -2 with *out_len when cap is too small: the result stays pending and
 * a retry returns the same bytes without reading the sheet again. With no
 * rows left it returns 0 and the 4-byte blob 00 00 00 00 (never -1). */
TB_API int32_t tb_rows_read_all_blob(uint64_t cursor, uint8_t* buf, int32_t cap, int32_t* out_len);

/* Decodes every remaining row (starting with a pending row, but not seeing a
 * pending all-rows result of tb_rows_read_all_blob) into *out; release it
 * with tb_free_rows. An exhausted cursor gives 0 with {0, NULL}. */
TB_API int32_t tb_rows_read_all_decoded(uint64_t cursor, tb_rows* out);

/* Frees what tb_rows_read_all_decoded returned and sets *rows to {0, NULL}.
 * NULL is ignored. Leaves the last error alone. */
TB_API void tb_free_rows(tb_rows* rows);

/* Closes a cursor: 0, -3 when unknown or already closed, -5 when releasing
 * failed (the id is gone either way). */
TB_API int32_t tb_rows_close(uint64_t cursor);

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

TB_STATIC_ASSERT(sizeof(tb_source) == 40, "tb_source is 40 bytes");
TB_STATIC_ASSERT(offsetof(tb_source, struct_size) == 0, "tb_source.struct_size");
TB_STATIC_ASSERT(offsetof(tb_source, user) == 8, "tb_source.user");
TB_STATIC_ASSERT(offsetof(tb_source, length) == 16, "tb_source.length");
TB_STATIC_ASSERT(offsetof(tb_source, read_at) == 24, "tb_source.read_at");
TB_STATIC_ASSERT(offsetof(tb_source, close) == 32, "tb_source.close");
TB_STATIC_ASSERT(sizeof(tb_stream) == 32, "tb_stream is 32 bytes");
TB_STATIC_ASSERT(offsetof(tb_stream, struct_size) == 0, "tb_stream.struct_size");
TB_STATIC_ASSERT(offsetof(tb_stream, user) == 8, "tb_stream.user");
TB_STATIC_ASSERT(offsetof(tb_stream, read) == 16, "tb_stream.read");
TB_STATIC_ASSERT(offsetof(tb_stream, close) == 24, "tb_stream.close");

TB_STATIC_ASSERT(sizeof(tb_cell_view) == 24, "tb_cell_view is 24 bytes");
TB_STATIC_ASSERT(offsetof(tb_cell_view, column) == 0, "tb_cell_view.column");
TB_STATIC_ASSERT(offsetof(tb_cell_view, kind) == 4, "tb_cell_view.kind");
TB_STATIC_ASSERT(offsetof(tb_cell_view, text_len) == 8, "tb_cell_view.text_len");
TB_STATIC_ASSERT(offsetof(tb_cell_view, text) == 16, "tb_cell_view.text");
TB_STATIC_ASSERT(sizeof(NativeRow) == 16, "NativeRow is 16 bytes");
TB_STATIC_ASSERT(offsetof(NativeRow, cell_count) == 0, "NativeRow.cell_count");
TB_STATIC_ASSERT(offsetof(NativeRow, cells) == 8, "NativeRow.cells");
TB_STATIC_ASSERT(sizeof(tb_rows) == 16, "tb_rows is 16 bytes");
TB_STATIC_ASSERT(offsetof(tb_rows, row_count) == 0, "tb_rows.row_count");
TB_STATIC_ASSERT(offsetof(tb_rows, rows) == 8, "tb_rows.rows");

/* ---- Column specs and schema inference --------------------------------- */

#ifdef __cplusplus
extern "C" {
#endif

/* Column type codes (tb_column_spec.type). */
#define TB_COLUMN_STRING 0
#define TB_COLUMN_INT64 1
#define TB_COLUMN_FLOAT64 2
#define TB_COLUMN_BOOL 3
#define TB_COLUMN_DATE 4
#define TB_COLUMN_TIME 5
#define TB_COLUMN_TIMESTAMP 6

/* tb_infer_schema flags: also type text cells that read as whole numbers,
 * decimals, "true"/"false" or ISO dates and date-times (what types CSV). */
#define TB_INFER_CLASSIFY_TEXT 1u

/* One typed column (32 bytes). As input (typed parsing, Arrow and writer
 * exports) every pointer belongs to the caller and is read only during the
 * call: names[j] points at name_lens[j] UTF-8 bytes without a NUL, 0 to
 * 131068 bytes each; name_count is 0 to 32, and names and name_lens may be
 * NULL only when it is 0. As output of tb_infer_schema every block is the
 * library's, released by tb_free_schema. */
typedef struct tb_column_spec {
  const char* const* names;
  const int32_t* name_lens;
  int32_t name_count;
  int32_t index;    /* zero-based column index */
  int32_t type;     /* TB_COLUMN_* */
  int32_t nullable; /* 0 false, any other value true */
} tb_column_spec;

/* An inferred schema (16 bytes): count specs at columns (NULL when count is
 * 0). Release with tb_free_schema. */
typedef struct tb_schema {
  tb_column_spec* columns;
  int32_t count;
  int32_t reserved;
} tb_schema;

/* Infers one spec per column of sheet `sheet` (zero-based), from column 0 to
 * the highest column seen, from a sample of its rows. header_row: 0 for no
 * header, else the 1-based row holding the column names (a spec then has
 * name_count 1 and the header cell's trimmed text, or name_count 0 when
 * that is empty, missing or longer than the 131068 bytes a tb_column_spec
 * name may have; the rows above it are skipped); sample_size: the number of
 * rows after it to observe. flags: 0 or TB_INFER_CLASSIFY_TEXT. Types: cell
 * kinds decide (numbers give int64 when every one is whole, else float64;
 * date cells give date when every one is a whole day, else timestamp, so
 * date-times and times keep their times; booleans bool); columns mixing
 * kinds, or holding text or errors, are string; time is never inferred.
 * nullable is 1 when the sample held an empty or missing cell in the
 * column. Each spec carries its column's index, so where a header name
 * repeats, every typed export reads each spec from its own column.
 * *out is {NULL, 0} on every result but 0 (also for a sheet without cells).
 * Checks in this order: out NULL -4; unknown workbook -3;
 * unknown flag bits, header_row < 0, sample_size <= 0, a negative sheet: -4
 * with a message; a sheet past the last one -5; a sheet that ends before
 * header_row -4 with a message; read failures -5. The workbook handle and
 * its row cursors are not disturbed: the rows are read through a fresh
 * enumerator. Release the result with tb_free_schema. */
TB_API int32_t tb_infer_schema(uint64_t workbook, int32_t sheet, int32_t header_row,
                               int32_t sample_size, uint32_t flags, tb_schema* out);

/* Frees what tb_infer_schema returned and sets *schema to {NULL, 0}. NULL is
 * ignored, and so is a schema already released. Only for results of
 * tb_infer_schema: specs the caller built are the caller's to free. Leaves
 * the last error alone. */
TB_API void tb_free_schema(tb_schema* schema);

/* ---- Encrypting packages ---------------------------------------------------
 *
 * Password-protects a plain XLSX or XLSB package (any ZIP package) with
 * Agile encryption: AES-256-CBC, SHA-512, 16-byte salts, spin count 100000,
 * with the data-integrity HMAC. The output is a compound file holding the
 * streams "EncryptionInfo" and "EncryptedPackage", which tb_open_file and
 * tb_open_memory open with the same password. Randomness comes from
 * libcrypto, loaded at run time: without it both exports return -5 naming
 * the library. The password is password_len bytes of UTF-8 (1 to 4096, not
 * NUL-terminated; each ill-formed sequence counts as one U+FFFD, exactly as
 * the password of tb_open_options and every text argument read it). Both
 * exports read the package twice and fail with -5 when it changes between
 * the readings.
 *
 * Return codes: 0; -4 without touching the last error for NULL pointers or
 * a length of 0 or less; -4 with a message for password_len above 4096; -5
 * with a message for every other failure (not a ZIP package, file system,
 * libcrypto, allocation). Never -6 or -7. */

/* Encrypts the package file at in_path into out_path. Both paths are their
 * byte lengths of bytes passed to the operating system unchanged; a path
 * holding a NUL byte fails with -5 before either file is touched.
 * Destination policy: the package is opened first (a missing package leaves
 * out_path untouched); out_path is then opened for writing, created when
 * missing. When it names the package itself (the same path, a hard link or
 * a symbolic link to it) the call fails with -5 and neither file changes.
 * Otherwise out_path is truncated before the package is examined, and a
 * later failure (a package that is not a ZIP package, a read or write
 * error) leaves it in place, empty or partly written: nothing deletes it. */
TB_API int32_t tb_encrypt_package(const char* in_path, int32_t in_path_len, const char* out_path,
                                  int32_t out_path_len, const char* password,
                                  int32_t password_len);

/* Encrypts the len bytes at data (read in place, only during the call) and
 * stores the compound file in *out, a block from malloc that the caller
 * releases with tb_free_buffer. *out is set to {NULL, 0} after the bare
 * checks and keeps that value on every failure. */
TB_API int32_t tb_encrypt_package_to_memory(const uint8_t* data, int32_t len, const char* password,
                                            int32_t password_len, tb_buffer* out);

/* ---- Writing workbooks cell by cell ----------------------------------
 *
 * A writer handle writes one workbook in the format given at open
 * (TB_FORMAT_XLS, TB_FORMAT_XLSX, TB_FORMAT_XLSB or TB_FORMAT_CSV;
 * TB_FORMAT_AUTO and every other code are refused with -4): open it on a
 * path or on memory, then tb_start_sheet, tb_start_row, cell writes,
 * tb_end_row, tb_end_sheet (as often as needed; CSV holds one sheet), and
 * tb_close_write_handle, which finishes the workbook. A memory handle's
 * bytes are fetched with tb_write_handle_bytes before the close.
 *
 * Destination: the path's bytes go to open(2) unchanged (no encoding is
 * assumed). The file is created, or truncated when it exists, once the
 * argument, option and format checks have passed, before the writer is
 * built. It is never removed: a failure after that point (options the
 * format refuses, a cell the format cannot hold, an I/O error) leaves an
 * empty or partial file at the path. A path holding a NUL byte fails with
 * -5 and creates nothing.
 *
 * Last error: the open exports clear it once their checks have passed,
 * tb_write_handle_bytes once the bytes are taken, the close once the
 * workbook finished. The sheet, row and cell exports never clear it, so
 * after one of them succeeds the last error may still hold an earlier
 * failure's message. Checks that return -4 without a message (NULL out,
 * a negative length) leave the last error as it was.
 *
 * One handle is used by one thread at a time; different handles may be used
 * from different threads.
 *
 * A writer handle belongs to the process that opened it. A child made by
 * fork() inherits a copy of every open handle, and a file handle's copy
 * shares the parent's descriptor, so the child must not write through it:
 * there every export on an inherited handle (file or memory) returns -5
 * with the message "The writer handle belongs to process <parent>, which
 * opened it; a forked child (process <child>) cannot write on it. Open a
 * new writer handle in the child." It writes nothing, flushes nothing and
 * leaves the handle as it was. tb_close_write_handle on an inherited handle
 * returns -5 at once as well, with "... cannot write on it, so closing it
 * there left the child's copy behind and wrote nothing. ...": the id is gone
 * in the child and nothing is finished, flushed, truncated or removed. The
 * child's copies of the handle's buffers are kept, not freed, and its copy
 * of the file descriptor is not closed (the child may already have closed
 * that number and reused it). The parent writes and closes the handle as if
 * there were no child. Argument checks that need no handle (-4) and unknown ids (-3)
 * answer in a child as anywhere; handles the child opens itself are its own. */

#define TB_WRITE_OPTIONS_SIZE 32

/* Options of the writing exports; NULL means every default. */
typedef struct tb_write_options {
  int32_t struct_size;        /* must be TB_WRITE_OPTIONS_SIZE */
  int32_t sheet_name_len;     /* bytes of sheet_name, 0..131068 (tested when it is not NULL) */
  const char* sheet_name;     /* UTF-8, 1-31 UTF-16 units, none of : \ / ? * [ ]; NULL = none.
                                 Names the sheet tb_write_typed writes ("Sheet1" when NULL);
                                 writer handles validate it but name sheets at tb_start_sheet */
  int32_t csv_delimiter;      /* 0 = ',', 1..255 = that byte (CSV only) */
  int32_t csv_quote;          /* 0 = '"', 1..255 = that byte (CSV only) */
  int32_t date1904;           /* tri-state: 1904 date system (XLS, XLSX, XLSB) */
  int32_t use_shared_strings; /* tri-state: strings in a shared-string table (XLSX, XLSB) */
} tb_write_options;

/* Opens a writer handle on a file. path/path_len: path bytes (not
 * NUL-terminated). NULL path, path_len < 0 or NULL out: -4 with no message.
 * Otherwise *out is 0 until success; bad options, path_len 0 or a bad
 * format: -4 with a message; failing to create the file or the writer: -5.
 * Releases with tb_close_write_handle. */
TB_API int32_t tb_open_write_handle(const char* path, int32_t path_len, int32_t format,
                                    const tb_write_options* options, uint64_t* out);

/* Opens a writer handle whose workbook is kept in memory; fetch it with
 * tb_write_handle_bytes. NULL out: -4 with no message; bad options or
 * format: -4 with a message. */
TB_API int32_t tb_open_write_handle_to_memory(int32_t format, const tb_write_options* options,
                                              uint64_t* out);

/* Sheets, rows and cells. Each returns 0, -3 for an id that names no writer
 * handle, -4 for the argument checks listed, or -5 when the writer refuses
 * the call (wrong order, a name or value the format cannot hold, I/O); a
 * refused call leaves the handle as it was. None clears the last error. */

/* name/name_len: UTF-8 sheet name. NULL name or name_len outside 0..131068: -4. */
TB_API int32_t tb_start_sheet(uint64_t writer, const char* name, int32_t name_len);
TB_API int32_t tb_start_row(uint64_t writer);
/* NULL value: an empty cell (value_len ignored). Otherwise value_len must be
 * 0..131068 (-4 with a message); 0 writes the empty string. */
TB_API int32_t tb_write_string(uint64_t writer, const char* value, int32_t value_len);
TB_API int32_t tb_write_int64(uint64_t writer, int64_t value);
TB_API int32_t tb_write_float64(uint64_t writer, double value);
/* Nonzero is true. */
TB_API int32_t tb_write_bool(uint64_t writer, int32_t value);
/* Days since 1970-01-01, -719162 (0001-01-01) to 2932896 (9999-12-31); the
 * workbook formats also refuse dates before their epoch. */
TB_API int32_t tb_write_date(uint64_t writer, int32_t days);
/* Microseconds since midnight, 0 to 86399999999. */
TB_API int32_t tb_write_time(uint64_t writer, int64_t micros);
/* Microseconds since 1970-01-01T00:00:00 UTC, 0001-01-01 to the end of 9999. */
TB_API int32_t tb_write_timestamp(uint64_t writer, int64_t micros);
/* An empty cell. column_type (TB_COLUMN_*) is accepted whatever its value. */
TB_API int32_t tb_write_null(uint64_t writer, int32_t column_type);
TB_API int32_t tb_end_row(uint64_t writer);
TB_API int32_t tb_end_sheet(uint64_t writer);

/* Finishes a memory handle's workbook (ending an open row and sheet) and
 * sets *out to a malloc'ed copy of its bytes ({NULL, 0} for none); release
 * it with tb_free_buffer. The handle stays open; later calls return another
 * copy of the same bytes, and once finished no more sheets can be added.
 * NULL out: -4 with no message; -3 for no handle; a file handle: -4 with a
 * message; a workbook that failed to finish: -5 with that failure's message,
 * on this and every later call. */
TB_API int32_t tb_write_handle_bytes(uint64_t writer, tb_buffer* out);

/* Finishes the workbook (unless tb_write_handle_bytes did), closes the
 * output and releases the handle; a memory handle's bytes are discarded.
 * The id names no handle afterwards whatever the result. -3 for no handle;
 * -5 with the message when finishing or closing failed (a workbook that
 * failed to finish earlier gives that failure again). In a forked child, on
 * a handle its parent opened: -5 at once, having written nothing (see the
 * top of this section). */
TB_API int32_t tb_close_write_handle(uint64_t writer);

/* ---- Writing a typed table ---------------------------------------------
 *
 * Writes a whole tb_table (declared below with the typed readers) as the
 * one sheet of a new workbook, through the same writers as the writer
 * handles: sheet_name of the options names it ("Sheet1" when NULL), the
 * column specs' names make the header row, and date, time and timestamp
 * columns get the styles built-in 14, "hh:mm:ss" and
 * "yyyy-mm-dd hh:mm:ss". specs holds table->column_count entries (1 to
 * 16384); of each spec only its names and its type are used. Either every
 * spec has exactly one name (a header row is written) or none has a name.
 * The table and specs are only read, during the call.
 *
 * Checks, in order: the bare pointer and length checks below (-4, the last
 * error left as it was); the specs (-4 with a message naming the field
 * and its value when malformed, -5 for a NULL name pointer); the options, the format code and the table
 * (column types matching their specs, lengths equal to row_count, values
 * present, string offsets starting at 0, never decreasing and ending at
 * data_len), each -4 with a message. The last error is cleared once they
 * have passed, and only then is any output created.
 *
 * Values the format cannot hold are found while writing and fail with -5
 * after the rows before them were written: dates outside 0001-01-01 to
 * 9999-12-31 or before the workbook's epoch (1899-12-31 or 1904-01-01),
 * times outside 0 to 86399999999 us, timestamps outside 0001 to 9999, more
 * rows or columns than the format holds (XLS: 256 columns). An XLS sheet
 * holds 65536 rows, the header row included; later rows go on to a further
 * sheet named "<name> (2)" (no header row there), and so on. Doubles must
 * be finite, except in CSV. XLS and XLSB store integers as doubles, so
 * they keep those within +-2^53; the workbook formats cut timestamps down
 * to the millisecond; CSV keeps every value.
 *
 * Return codes: 0; -4 and -5 as above; -5 with a message for a failure
 * while writing (a sheet name the format refuses, a value or limit as
 * above, I/O, allocation). */

struct tb_table;

/* Writes the table to the file at path (path_len bytes, not NUL-terminated,
 * passed to open(2) unchanged). NULL path, path_len <= 0, NULL specs, NULL
 * table or a column_count outside 1..16384: -4 without a message. The file
 * is created or truncated once every check has passed; it is never removed,
 * so a failure while writing leaves an empty or partial file. A path holding
 * a NUL byte fails with -5 and creates nothing. */
TB_API int32_t tb_write_typed(const char* path, int32_t path_len, int32_t format,
                              const tb_column_spec* specs, const struct tb_table* table,
                              const tb_write_options* options);

/* Writes the table to memory and sets *out to a malloc'ed copy of the
 * workbook ({NULL, 0} for no bytes, e.g. CSV without header and rows);
 * release it with tb_free_buffer. NULL specs, NULL table, NULL out or a
 * column_count outside 1..16384: -4 without a message. *out is {NULL, 0}
 * after those checks and stays so on every failure. */
TB_API int32_t tb_write_typed_to_memory(int32_t format, const tb_column_spec* specs,
                                        const struct tb_table* table, const tb_write_options* options,
                                        tb_buffer* out);

#ifdef __cplusplus
}
#endif

TB_STATIC_ASSERT(sizeof(tb_column_spec) == 32, "tb_column_spec is 32 bytes");
TB_STATIC_ASSERT(offsetof(tb_column_spec, names) == 0, "tb_column_spec.names");
TB_STATIC_ASSERT(offsetof(tb_column_spec, name_lens) == 8, "tb_column_spec.name_lens");
TB_STATIC_ASSERT(offsetof(tb_column_spec, name_count) == 16, "tb_column_spec.name_count");
TB_STATIC_ASSERT(offsetof(tb_column_spec, index) == 20, "tb_column_spec.index");
TB_STATIC_ASSERT(offsetof(tb_column_spec, type) == 24, "tb_column_spec.type");
TB_STATIC_ASSERT(offsetof(tb_column_spec, nullable) == 28, "tb_column_spec.nullable");
TB_STATIC_ASSERT(sizeof(tb_schema) == 16, "tb_schema is 16 bytes");
TB_STATIC_ASSERT(offsetof(tb_schema, columns) == 0, "tb_schema.columns");
TB_STATIC_ASSERT(offsetof(tb_schema, count) == 8, "tb_schema.count");

/* ---- Typed tables, typed readers and typed parsing -------------------- */

#ifdef __cplusplus
extern "C" {
#endif

/* One column of a tb_table (48 bytes). values by type: STRING int32
 * offsets, length + 1 of them, row i being data[offsets[i], offsets[i+1]);
 * INT64 int64; FLOAT64 double; BOOL one byte 0/1; DATE int32 days since
 * 1970-01-01; TIME int64 microseconds since midnight; TIMESTAMP int64
 * microseconds since 1970-01-01T00:00:00 UTC. validity: LSB-first bitmap,
 * 1 = present, NULL when every row is present (always for strings); a null
 * row stores 0. data/data_len: the UTF-8 bytes of a string column, NULL/0
 * otherwise. Every block comes from malloc. */
typedef struct NativeColumn {
  int32_t type;
  int32_t reserved; /* written as 0 */
  int64_t length;
  void* values;
  uint8_t* validity;
  uint8_t* data;
  int64_t data_len;
} NativeColumn;

/* A columnar typed table (24 bytes), one column per column spec, in their order.
 * Tables the library makes always have non-NULL columns and values. */
typedef struct tb_table {
  int32_t column_count;
  int32_t reserved; /* written as 0 */
  int64_t row_count;
  NativeColumn* columns;
} tb_table;

/* Releases every block of the table and zeroes it; NULL, or a table already
 * released, is ignored. Leaves the last error alone. */
TB_API void tb_free_table(tb_table* table);

/* Reads a sheet into a tb_table. specs: 1 to 16384 column specs, matched by
 * name against the header row (header_row, 1-based; 0 = no header, specs
 * use their index): the first of a column's names that equals a header
 * cell (trimmed, case-folded) decides; of the cells holding it, the one at
 * the column's own index, else the leftmost. Specs without names use their index.
 * degree_of_parallelism: 0 = processor count, 1 = sequential; large CSV
 * data and XLSX/XLSB sheet parts are parsed in parallel, with the same
 * result. Returns 0, -3 (unknown workbook), -4 (arguments, specs, header
 * matching; always with a message), -5 (a non-nullable value that does not
 * convert, read failures). *out is all zero unless 0 is returned; release
 * it with tb_free_table. */
TB_API int32_t tb_parse_typed(uint64_t workbook, int32_t sheet, const tb_column_spec* specs,
                              int32_t spec_count, int32_t header_row,
                              int32_t degree_of_parallelism, tb_table* out);

/* Opens a typed reader over a sheet: batches of at most max_rows rows (0 =
 * all remaining rows) as tb_tables. The workbook may be closed meanwhile.
 * Close the reader with tb_typed_reader_close. */
TB_API int32_t tb_typed_reader_open(uint64_t workbook, int32_t sheet, const tb_column_spec* specs,
                                    int32_t spec_count, int32_t header_row, int64_t max_rows,
                                    uint64_t* out);

/* The next batch: 0 with a table the caller owns, -1 at the end (again on
 * every later call), -5 on a failure (again, same message, on every later
 * call), -3 for an id that is not a live typed reader. */
TB_API int32_t tb_typed_reader_next(uint64_t reader, tb_table* out);

/* Closes a typed reader; unknown ids and second calls are ignored. Leaves
 * the last error alone. */
TB_API void tb_typed_reader_close(uint64_t reader);
/* ---- CSV aggregation through caller callbacks ----------------------------
 *
 * Folds every record of a CSV file or buffer into one state of the caller's
 * making, in parallel when the data is large enough, without the records
 * ever being collected. The caller supplies four callbacks:
 *   seed        stores a new empty state in *out_state (NULL on entry); the
 *               pointer it leaves there is the library's to pass to
 *               free_state, even when seed then returns nonzero;
 *   accumulate  folds one record into a state. The row and everything it
 *               points at live only during the call. A record without cells
 *               comes as {0, NULL}; an empty cell has text_len 0 and text
 *               pointing at a NUL;
 *   combine     merges `from` into `into` in place; `from` stays the
 *               library's and is later passed to free_state;
 *   free_state  destroys a state the library no longer needs.
 * All four are required. Any nonzero result of seed, accumulate or combine
 * ends the run, and that value becomes the export's result unchanged, with
 * an empty last error. Callers may use their own codes; note that -1 to -7
 * then look like the library's own codes.
 *
 * The run: with degree_of_parallelism 1, data under 262144 bytes, or input
 * that needs transcoding (a UTF-16/32 byte-order mark), one state is seeded,
 * every record after the header records goes to accumulate in file order,
 * and combine is never called. Otherwise the data after the header records
 * is cut into byte ranges at record boundaries, each range gets its own
 * state from seed (also a range that holds no record), and once every range
 * has been worked the states are merged in file order: the first is the
 * accumulator and each following one is passed to combine as `from`. A
 * range that turns out to start at the wrong place is parsed again from a
 * fresh seed; its first state is freed, never combined.
 *
 * Failures: a failing callback in one range does not stop the other ranges,
 * which are worked to their end; then no combine is called and the failure
 * of the earliest range in file order is the result. A combine returning
 * nonzero ends the merge at once. After any failure *out_state stays NULL
 * and every state with a non-NULL pointer has been passed to free_state
 * exactly once; after a success the caller owns exactly the result (which
 * may be NULL if seed stored NULL) and every other state has been freed.
 *
 * Threads: the export blocks the calling thread until every callback has
 * returned; no callback runs after it returns. seed, accumulate and combine
 * may run on the calling thread or on worker threads, concurrently for
 * different states (so callbacks, and whatever `user` points at, must allow
 * that), never concurrently for one state; consecutive calls for one state
 * may come from different threads. combine runs one call at a time, in file
 * order, after every range has finished, with no other callback running
 * beside it. free_state runs on the calling thread after all other
 * callbacks. */

/* The callbacks (48 bytes); read once at the start of the call. */
typedef struct csv_aggregation {
  int32_t struct_size; /* sizeof(csv_aggregation): 48 */
  int32_t reserved;
  int (*seed)(void** out_state, void* user);
  int (*accumulate)(void* state, const NativeRow* row, void* user);
  int (*combine)(void* into, void* from, void* user);
  void (*free_state)(void* state, void* user);
  void* user; /* passed unchanged as the last argument of every callback */
} csv_aggregation;

/* Options (28 bytes); pass NULL for all defaults, not a zeroed structure.
 * Checked in this order: struct_size, degree_of_parallelism, header_row,
 * max_cell_bytes, delimiter, quote, detect_bom. */
typedef struct csv_parallel_options {
  int32_t struct_size;           /* sizeof(csv_parallel_options): 28 */
  int32_t degree_of_parallelism; /* 0 = the processor count; 1 = sequential; >= 0 */
  int32_t header_row;            /* 0 = none; n = records 1 to n are skipped */
  int32_t delimiter;             /* byte; 0 = ',' */
  int32_t quote;                 /* byte; 0 = '"' */
  int32_t detect_bom;            /* tri-state; skip a byte-order mark; default true */
  int32_t max_cell_bytes;        /* limit, as tb_open_options'; 0 = 33554432 */
} csv_parallel_options;

/* Aggregates the CSV file at path (path_len bytes, no NUL needed; the bytes
 * are passed to the operating system unchanged, so any Linux file name
 * works). On success *out_state receives the result state, which the caller
 * owns. Returns 0; -4 for out_state NULL, path NULL or path_len <= 0
 * (these leave the last error as it was), or a bad csv_aggregation or
 * options structure (with a message); -5 for a path holding a NUL byte,
 * equal delimiter and quote, an unreadable file, a cell above
 * max_cell_bytes or any other failure (with a message); any other value is
 * a callback's nonzero result. */
TB_API int32_t tb_csv_aggregate_file(const char* path, int32_t path_len,
                                     const csv_aggregation* aggregation,
                                     const csv_parallel_options* options, void** out_state);

/* As tb_csv_aggregate_file over len bytes at data (NULL allowed when len is
 * 0), read in place: the buffer must stay unchanged until the call returns,
 * and is never copied. -4 without a message for out_state NULL, a negative
 * len, or data NULL with len above 0. */
TB_API int32_t tb_csv_aggregate_memory(const uint8_t* data, int32_t len,
                                       const csv_aggregation* aggregation,
                                       const csv_parallel_options* options, void** out_state);

#ifdef __cplusplus
}
#endif

TB_STATIC_ASSERT(sizeof(NativeColumn) == 48, "NativeColumn is 48 bytes");
TB_STATIC_ASSERT(offsetof(NativeColumn, type) == 0, "NativeColumn.type");
TB_STATIC_ASSERT(offsetof(NativeColumn, length) == 8, "NativeColumn.length");
TB_STATIC_ASSERT(offsetof(NativeColumn, values) == 16, "NativeColumn.values");
TB_STATIC_ASSERT(offsetof(NativeColumn, validity) == 24, "NativeColumn.validity");
TB_STATIC_ASSERT(offsetof(NativeColumn, data) == 32, "NativeColumn.data");
TB_STATIC_ASSERT(offsetof(NativeColumn, data_len) == 40, "NativeColumn.data_len");
TB_STATIC_ASSERT(sizeof(tb_table) == 24, "tb_table is 24 bytes");
TB_STATIC_ASSERT(offsetof(tb_table, column_count) == 0, "tb_table.column_count");
TB_STATIC_ASSERT(offsetof(tb_table, row_count) == 8, "tb_table.row_count");
TB_STATIC_ASSERT(offsetof(tb_table, columns) == 16, "tb_table.columns");
TB_STATIC_ASSERT(sizeof(csv_aggregation) == 48, "csv_aggregation is 48 bytes");
TB_STATIC_ASSERT(offsetof(csv_aggregation, struct_size) == 0, "csv_aggregation.struct_size");
TB_STATIC_ASSERT(offsetof(csv_aggregation, seed) == 8, "csv_aggregation.seed");
TB_STATIC_ASSERT(offsetof(csv_aggregation, accumulate) == 16, "csv_aggregation.accumulate");
TB_STATIC_ASSERT(offsetof(csv_aggregation, combine) == 24, "csv_aggregation.combine");
TB_STATIC_ASSERT(offsetof(csv_aggregation, free_state) == 32, "csv_aggregation.free_state");
TB_STATIC_ASSERT(offsetof(csv_aggregation, user) == 40, "csv_aggregation.user");
TB_STATIC_ASSERT(sizeof(csv_parallel_options) == 28, "csv_parallel_options is 28 bytes");
TB_STATIC_ASSERT(offsetof(csv_parallel_options, degree_of_parallelism) == 4,
                 "csv_parallel_options.degree_of_parallelism");
TB_STATIC_ASSERT(offsetof(csv_parallel_options, header_row) == 8, "csv_parallel_options.header_row");
TB_STATIC_ASSERT(offsetof(csv_parallel_options, delimiter) == 12, "csv_parallel_options.delimiter");
TB_STATIC_ASSERT(offsetof(csv_parallel_options, quote) == 16, "csv_parallel_options.quote");
TB_STATIC_ASSERT(offsetof(csv_parallel_options, detect_bom) == 20, "csv_parallel_options.detect_bom");
TB_STATIC_ASSERT(offsetof(csv_parallel_options, max_cell_bytes) == 24,
                 "csv_parallel_options.max_cell_bytes");

TB_STATIC_ASSERT(sizeof(tb_write_options) == 32, "tb_write_options is 32 bytes");
TB_STATIC_ASSERT(offsetof(tb_write_options, struct_size) == 0, "tb_write_options.struct_size");
TB_STATIC_ASSERT(offsetof(tb_write_options, sheet_name_len) == 4, "tb_write_options.sheet_name_len");
TB_STATIC_ASSERT(offsetof(tb_write_options, sheet_name) == 8, "tb_write_options.sheet_name");
TB_STATIC_ASSERT(offsetof(tb_write_options, csv_delimiter) == 16, "tb_write_options.csv_delimiter");
TB_STATIC_ASSERT(offsetof(tb_write_options, csv_quote) == 20, "tb_write_options.csv_quote");
TB_STATIC_ASSERT(offsetof(tb_write_options, date1904) == 24, "tb_write_options.date1904");
TB_STATIC_ASSERT(offsetof(tb_write_options, use_shared_strings) == 28,
                 "tb_write_options.use_shared_strings");

/* ---- Arrow C data and stream interfaces -------------------------------- */

/* The structures of the Arrow C data interface and C stream interface, as
 * the Apache Arrow project publishes them, under its own guards: a consumer
 * that also includes Arrow's ABI header (before or after this one) compiles
 * against one definition. All three flag values are declared because the
 * guard hides Arrow's own definitions of them when this header comes first. */
#ifndef ARROW_C_DATA_INTERFACE
#define ARROW_C_DATA_INTERFACE

#define ARROW_FLAG_DICTIONARY_ORDERED 1
#define ARROW_FLAG_NULLABLE 2
#define ARROW_FLAG_MAP_KEYS_SORTED 4

struct ArrowSchema {
  const char* format;
  const char* name;
  const char* metadata;
  int64_t flags;
  int64_t n_children;
  struct ArrowSchema** children;
  struct ArrowSchema* dictionary;
  void (*release)(struct ArrowSchema*);
  void* private_data;
};

struct ArrowArray {
  int64_t length;
  int64_t null_count;
  int64_t offset;
  int64_t n_buffers;
  int64_t n_children;
  const void** buffers;
  struct ArrowArray** children;
  struct ArrowArray* dictionary;
  void (*release)(struct ArrowArray*);
  void* private_data;
};

#endif /* ARROW_C_DATA_INTERFACE */

#ifndef ARROW_C_STREAM_INTERFACE
#define ARROW_C_STREAM_INTERFACE

struct ArrowArrayStream {
  int (*get_schema)(struct ArrowArrayStream*, struct ArrowSchema* out);
  int (*get_next)(struct ArrowArrayStream*, struct ArrowArray* out);
  const char* (*get_last_error)(struct ArrowArrayStream*);
  void (*release)(struct ArrowArrayStream*);
  void* private_data;
};

#endif /* ARROW_C_STREAM_INTERFACE */

#ifdef __cplusplus
extern "C" {
#endif

/* Reads a sheet as tb_parse_typed does and hands it out as one Arrow struct
 * array (one child per column spec, in their order) and its struct schema. Column
 * formats: STRING "u", INT64 "l", FLOAT64 "g", BOOL "b", DATE "tdD", TIME
 * "ttu", TIMESTAMP "tsu:" (microseconds, no zone: the values are UTC). A
 * child field is named after its column spec's first name, or its zero-based
 * position ("0", "1", ...) when it has none; flags ARROW_FLAG_NULLABLE for
 * nullable specs. The typed columns move into the arrays without a copy
 * (bools are repacked into bits). private_data is NULL throughout: each
 * release works from its own structure, so a child may be moved out and
 * released later. The caller releases the array and the schema, each once,
 * in either order, through their release members; releasing twice is a
 * no-op.
 * Returns: -4 without touching the outputs when specs, out_array or
 * out_schema is NULL or spec_count is outside 1..16384; otherwise both
 * outputs (all 152 bytes) are zeroed first, and stay zero unless 0 is
 * returned. A malformed spec -4. Every -4 names what was wrong; the other
 * results and messages are those of tb_parse_typed. Out of memory while
 * building: -5, nothing allocated remains. Blocks the calling thread. */
TB_API int32_t tb_parse_arrow(uint64_t workbook, int32_t sheet, const tb_column_spec* specs,
                              int32_t spec_count, int32_t header_row,
                              int32_t degree_of_parallelism, struct ArrowArray* out_array,
                              struct ArrowSchema* out_schema);

/* Opens a typed reader over a sheet (as tb_typed_reader_open) as an Arrow
 * stream: get_schema gives a new struct schema on every call; get_next a
 * struct array of at most max_rows rows (0 = all remaining rows), then, at
 * the end, 0 with an all-zero array (release NULL) on every later call. A
 * failing batch (a non-nullable value that does not convert, a read
 * failure) makes get_next return 5 (EIO) from then on, get_last_error giving
 * the message; that text stays valid until the next failing call or the
 * stream's release. Arrays and schemas received stay valid after the
 * stream's release. After release, and on a moved-from copy (release NULL),
 * every callback returns 5 or NULL and does nothing, except that a stream
 * released from inside a read of its own get_next (which then returns 5)
 * keeps answering get_last_error on that thread with "The Arrow stream was
 * released during get_next.". One thread at a time
 * per stream; get_next reads on the calling thread and may change its last
 * error. Returns: out NULL -4; otherwise *out is zeroed first; specs NULL,
 * spec_count outside 1..16384 or a malformed spec -4 (each with a message
 * naming it); then the results and messages of tb_typed_reader_open. */
TB_API int32_t tb_parse_arrow_stream(uint64_t workbook, int32_t sheet, const tb_column_spec* specs,
                                     int32_t spec_count, int32_t header_row, int64_t max_rows,
                                     struct ArrowArrayStream* out);

#ifdef __cplusplus
}
#endif

TB_STATIC_ASSERT(sizeof(struct ArrowSchema) == 72, "ArrowSchema is 72 bytes");
TB_STATIC_ASSERT(sizeof(struct ArrowArray) == 80, "ArrowArray is 80 bytes");
TB_STATIC_ASSERT(sizeof(struct ArrowArrayStream) == 40, "ArrowArrayStream is 40 bytes");
TB_STATIC_ASSERT(offsetof(struct ArrowSchema, release) == 56, "ArrowSchema.release");
TB_STATIC_ASSERT(offsetof(struct ArrowArray, release) == 64, "ArrowArray.release");
TB_STATIC_ASSERT(offsetof(struct ArrowArrayStream, private_data) == 32,
                 "ArrowArrayStream.private_data");

#endif /* TABULO_TABULO_H */
