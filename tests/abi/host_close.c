/* A C11 host that sees only tabulo.h and libtabulo.so, counting how often the
 * library calls a callback source's or stream's close: never for a structure
 * the open refused, exactly once on every other road (open failures after the
 * structure was accepted, read failures during the open and during the rows,
 * and the close of the last of workbook and cursors). Single-threaded and
 * quick: the racing reads are the engine tests' business. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <tabulo/tabulo.h>

static int failures = 0;

static int last_error_is(const char* expected) {
  int32_t n = 0;
  const char* e = tb_last_error_ptr(&n);
  const size_t len = strlen(expected);
  return (size_t)n == len && (len == 0 || (e != NULL && memcmp(e, expected, len) == 0));
}

#define CHECK(cond)                                                              \
  do {                                                                           \
    if (!(cond)) {                                                               \
      int32_t n_ = 0;                                                            \
      const char* e_ = tb_last_error_ptr(&n_);                                   \
      fprintf(stderr, "%s:%d [%s]: %s failed (last error: %.*s)\n", __FILE__,   \
              __LINE__, road, #cond, (int)n_, e_ != NULL ? e_ : "");           \
      ++failures;                                                                \
    }                                                                            \
  } while (0)

/* A memory-backed caller. Reads at or past fail_from (source: the offset;
 * stream: the call number) return `result`, after leaving `message` with
 * tb_set_source_error when it is not NULL. */
typedef struct {
  const uint8_t* bytes;
  int64_t size;
  int64_t position; /* streams */
  int64_t max_read;
  int64_t fail_from;
  int64_t result;
  const char* message;
  int reads;
  int closes;
} caller;

static caller make_caller(const uint8_t* bytes, int64_t size) {
  caller c;
  memset(&c, 0, sizeof c);
  c.bytes = bytes;
  c.size = size;
  c.max_read = INT64_MAX;
  c.fail_from = INT64_MAX;
  c.result = -1;
  return c;
}

static int64_t min64(int64_t a, int64_t b) { return a < b ? a : b; }

static int64_t fail_read(caller* c) {
  if (c->message != NULL) tb_set_source_error(c->message, (int32_t)strlen(c->message));
  return c->result;
}

static int64_t read_at(void* user, int64_t offset, uint8_t* buf, int64_t count) {
  caller* c = user;
  ++c->reads;
  if (offset >= c->fail_from) return fail_read(c);
  const int64_t n = min64(min64(count, c->max_read), c->size - offset);
  memcpy(buf, c->bytes + offset, (size_t)n);
  return n;
}

static int64_t read_next(void* user, uint8_t* buf, int64_t count) {
  caller* c = user;
  if (c->reads++ >= c->fail_from) return fail_read(c);
  const int64_t n = min64(min64(count, c->max_read), c->size - c->position);
  memcpy(buf, c->bytes + c->position, (size_t)n);
  c->position += n;
  return n;
}

static void count_close(void* user) { ++((caller*)user)->closes; }

static tb_source source_of(caller* c) {
  tb_source s;
  memset(&s, 0, sizeof s);
  s.struct_size = (int32_t)sizeof s;
  s.user = c;
  s.length = c->size;
  s.read_at = read_at;
  s.close = count_close;
  return s;
}

static tb_stream stream_of(caller* c) {
  tb_stream s;
  memset(&s, 0, sizeof s);
  s.struct_size = (int32_t)sizeof s;
  s.user = c;
  s.read = read_next;
  s.close = count_close;
  return s;
}

static tb_open_options options(void) {
  tb_open_options o;
  memset(&o, 0, sizeof o);
  o.struct_size = (int32_t)sizeof o;
  return o;
}

enum { kSource = 0, kStream = 1 };

static int32_t open_with(int kind, caller* c, int32_t format, const tb_open_options* o, uint64_t* h) {
  if (kind == kSource) {
    tb_source s = source_of(c);
    return tb_open_source(&s, format, o, h);
  }
  tb_stream s = stream_of(c);
  return tb_open_stream(&s, format, o, h);
}

/* Reads every row of sheet 0; the status that ended the walk, with the
 * message it left in rows_error (the cursor's close clears the last error). */
static char rows_error[256];

static int32_t drain(uint64_t wb, int* rows) {
  uint64_t cur = 0;
  int32_t st = tb_rows_open(wb, 0, &cur);
  if (st != TB_OK) return st;
  NativeRow row;
  *rows = 0;
  while ((st = tb_rows_next_view(cur, &row)) == TB_OK) ++*rows;
  int32_t n = 0;
  const char* e = tb_last_error_ptr(&n);
  snprintf(rows_error, sizeof rows_error, "%.*s", (int)n, e != NULL ? e : "");
  /* The cursor's close is no read: it succeeds after a failed read too. */
  if (tb_rows_close(cur) != TB_OK) return -100;
  return st;
}

static const char* const kinds[2] = {"tb_open_source", "tb_open_stream"};

static void refused_structures(const uint8_t* xlsx, int64_t size) {
  const char* road = "refused";
  caller c = make_caller(xlsx, size);
  uint64_t h = 7;
  tb_source s = source_of(&c);
  s.struct_size = 32;
  CHECK(tb_open_source(&s, TB_FORMAT_AUTO, NULL, &h) == TB_INVALID_ARGUMENT && h == 0);
  s = source_of(&c);
  s.struct_size = 48;
  CHECK(tb_open_source(&s, TB_FORMAT_AUTO, NULL, &h) == TB_INVALID_ARGUMENT);
  s = source_of(&c);
  s.read_at = NULL;
  CHECK(tb_open_source(&s, TB_FORMAT_AUTO, NULL, &h) == TB_INVALID_ARGUMENT);
  s = source_of(&c);
  s.length = -1;
  CHECK(tb_open_source(&s, TB_FORMAT_AUTO, NULL, &h) == TB_INVALID_ARGUMENT);
  s = source_of(&c);
  CHECK(tb_open_source(&s, TB_FORMAT_AUTO, NULL, NULL) == TB_INVALID_ARGUMENT);
  CHECK(tb_open_source(NULL, TB_FORMAT_AUTO, NULL, &h) == TB_INVALID_ARGUMENT);

  tb_stream st = stream_of(&c);
  st.struct_size = 40;
  CHECK(tb_open_stream(&st, TB_FORMAT_AUTO, NULL, &h) == TB_INVALID_ARGUMENT);
  st = stream_of(&c);
  st.struct_size = 0;
  CHECK(tb_open_stream(&st, TB_FORMAT_AUTO, NULL, &h) == TB_INVALID_ARGUMENT);
  st = stream_of(&c);
  st.read = NULL;
  CHECK(tb_open_stream(&st, TB_FORMAT_AUTO, NULL, &h) == TB_INVALID_ARGUMENT);
  st = stream_of(&c);
  CHECK(tb_open_stream(&st, TB_FORMAT_AUTO, NULL, NULL) == TB_INVALID_ARGUMENT);
  CHECK(tb_open_stream(NULL, TB_FORMAT_AUTO, NULL, &h) == TB_INVALID_ARGUMENT);

  CHECK(c.closes == 0);
  CHECK(c.reads == 0);
}

/* Accepted structures whose open fails anyway: each closes once, before the
 * export returns, and leaves no handle. */
static void failed_opens(const uint8_t* xlsx, int64_t size) {
  enum { kBadOptions, kBadFormat, kCutPackage, kReadFails, kReadFailsWithMessage, kTooMuch,
         kNegativeTwo, kEndsEarly, kBufferLimit, kRoads };
  static const char* const names[kRoads] = {
      "options refused", "format refused", "cut package", "read fails",
      "read fails with a message", "read returns more than asked", "read returns -2",
      "source ends before its length", "stream over max_buffered_bytes"};
  for (int kind = kSource; kind <= kStream; ++kind) {
    for (int k = 0; k < kRoads; ++k) {
      char road[96];
      snprintf(road, sizeof road, "%s: %s", kinds[kind], names[k]);
      if (kind == kStream && k == kEndsEarly) continue;   /* a stream has no length */
      if (kind == kSource && k == kBufferLimit) continue; /* a source is not buffered */
      caller c = make_caller(xlsx, size);
      tb_open_options o = options();
      int32_t format = TB_FORMAT_AUTO;
      int32_t expected = TB_ERROR;
      const char* message = NULL;
      char ended[128];
      switch (k) {
        case kBadOptions:
          o.struct_size = 100;
          expected = TB_INVALID_ARGUMENT;
          break;
        case kBadFormat:
          format = 9;
          expected = TB_INVALID_ARGUMENT;
          message = "format must be one of the TB_FORMAT_* values; got 9.";
          break;
        case kCutPackage: c.size = 100; break;
        case kReadFails:
          c.fail_from = 0;
          message = kind == kSource ? "tb_source.read_at at offset 0 failed." : "tb_stream.read failed.";
          break;
        case kReadFailsWithMessage:
          c.fail_from = 0;
          c.message = "the share went away";
          message = c.message;
          break;
        case kTooMuch:
          c.fail_from = 0;
          c.result = (int64_t)1 << 40;
          break;
        case kNegativeTwo:
          c.fail_from = 0;
          c.result = -2;
          break;
        case kEndsEarly:
          c.fail_from = 0;
          c.result = 0;
          snprintf(ended, sizeof ended,
                   "The source ended at offset 0, before its declared length of %lld bytes.",
                   (long long)size);
          message = ended;
          break;
        case kBufferLimit: o.max_buffered_bytes = 100; break;
      }
      uint64_t h = 0;
      const int32_t status = open_with(kind, &c, format, &o, &h);
      CHECK(status == expected);
      if (message != NULL) CHECK(last_error_is(message));
      CHECK(h == 0);
      CHECK(c.closes == 1);
    }
  }
}

/* Opens that succeed: close waits for the workbook and its last cursor. */
static void successful_opens(const uint8_t* xlsx, int64_t size) {
  for (int kind = kSource; kind <= kStream; ++kind) {
    const char* road = kinds[kind];
    caller c = make_caller(xlsx, size);
    c.max_read = 7;
    uint64_t wb = 0, cur = 0;
    CHECK(open_with(kind, &c, TB_FORMAT_AUTO, NULL, &wb) == TB_OK);
    /* A workbook stream is read whole and closed during the open. */
    CHECK(c.closes == (kind == kStream ? 1 : 0));
    CHECK(tb_rows_open(wb, 0, &cur) == TB_OK);
    CHECK(tb_close(wb) == TB_OK);
    CHECK(tb_close(wb) == TB_UNKNOWN_HANDLE);
    CHECK(c.closes == (kind == kStream ? 1 : 0));
    NativeRow row;
    CHECK(tb_rows_next_view(cur, &row) == TB_OK);
    CHECK(tb_rows_close(cur) == TB_OK);
    CHECK(c.closes == 1);
    CHECK(tb_rows_close(cur) == TB_UNKNOWN_HANDLE);
    CHECK(c.closes == 1);

    /* No cursor: the workbook's own close is the last. */
    caller plain = make_caller(xlsx, size);
    CHECK(open_with(kind, &plain, TB_FORMAT_AUTO, NULL, &wb) == TB_OK);
    CHECK(tb_close(wb) == TB_OK);
    CHECK(plain.closes == 1);

    /* A NULL close is allowed. */
    caller quiet = make_caller(xlsx, size);
    if (kind == kSource) {
      tb_source s = source_of(&quiet);
      s.close = NULL;
      CHECK(tb_open_source(&s, TB_FORMAT_AUTO, NULL, &wb) == TB_OK);
    } else {
      tb_stream s = stream_of(&quiet);
      s.close = NULL;
      CHECK(tb_open_stream(&s, TB_FORMAT_AUTO, NULL, &wb) == TB_OK);
    }
    CHECK(tb_close(wb) == TB_OK);
    CHECK(quiet.closes == 0);
  }
}

/* A CSV read front to back that fails part way: the rows export reports the
 * read's message, and close still runs once, with the last handle. */
static void csv_read_failures(void) {
  enum { kLines = 20000 };
  static char csv[kLines * 16];
  int64_t size = 0;
  for (int i = 0; i < kLines; ++i) size += snprintf(csv + size, sizeof csv - (size_t)size, "%d,x%d\n", i, i);
  for (int kind = kSource; kind <= kStream; ++kind) {
    const char* road = kinds[kind];
    caller c = make_caller((const uint8_t*)csv, size);
    c.max_read = 4096;
    /* Source: every read in the second half; stream: from its 20th read on
     * (the first 80 KiB arrive). */
    c.fail_from = kind == kSource ? size / 2 : 20;
    c.message = "disk gone";
    tb_open_options o = options();
    o.source_cache_block_bytes = -1;
    uint64_t wb = 0;
    CHECK(open_with(kind, &c, TB_FORMAT_CSV, &o, &wb) == TB_OK);
    int rows = 0;
    CHECK(drain(wb, &rows) == TB_ERROR);
    CHECK(strcmp(rows_error, "disk gone") == 0);
    CHECK(rows > 0 && rows < kLines);
    CHECK(c.closes == 0);
    CHECK(tb_close(wb) == TB_OK);
    CHECK(c.closes == 1);

    /* The whole file, for contrast, reads every line. */
    caller whole = make_caller((const uint8_t*)csv, size);
    whole.max_read = 4096;
    CHECK(open_with(kind, &whole, TB_FORMAT_CSV, NULL, &wb) == TB_OK);
    CHECK(drain(wb, &rows) == TB_END && rows == kLines);
    CHECK(tb_close(wb) == TB_OK);
    CHECK(whole.closes == 1);
  }
}

/* A source of length 0 is never read, and still closed once per open. */
static void empty_source(void) {
  const char* road = "length 0";
  static const uint8_t nothing[1] = {0};
  caller c = make_caller(nothing, 0);
  uint64_t wb = 0;
  CHECK(open_with(kSource, &c, TB_FORMAT_AUTO, NULL, &wb) == TB_ERROR);
  CHECK(last_error_is("Unrecognized file format; expected an XLSX/XLSB (ZIP) or XLS (OLE2) workbook."));
  CHECK(c.closes == 1);
  CHECK(open_with(kSource, &c, TB_FORMAT_CSV, NULL, &wb) == TB_OK);
  int rows = -1;
  CHECK(drain(wb, &rows) == TB_END && rows == 0);
  CHECK(tb_close(wb) == TB_OK);
  CHECK(c.reads == 0);
  CHECK(c.closes == 2);
}

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: host_close FILE.xlsx\n");
    return 2;
  }
  FILE* f = fopen(argv[1], "rb");
  if (f == NULL) return 1;
  fseek(f, 0, SEEK_END);
  const long size = ftell(f);
  fseek(f, 0, SEEK_SET);
  uint8_t* xlsx = malloc((size_t)size);
  if (xlsx == NULL || fread(xlsx, 1, (size_t)size, f) != (size_t)size) return 1;
  fclose(f);

  refused_structures(xlsx, size);
  failed_opens(xlsx, size);
  successful_opens(xlsx, size);
  csv_read_failures();
  empty_source();
  free(xlsx);

  printf("host_close: %s\n", failures == 0 ? "ok" : "FAILED");
  return failures == 0 ? 0 : 1;
}
