/* A C11 host that sees only tabulo.h and libtabulo.so: opens a workbook
 * (by path and from memory), reads every sheet through each of the four
 * row exports and checks that they agree cell for cell, then releases
 * everything. Run under valgrind, a leak after any release export fails. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <tabulo/tabulo.h>

/* Each reader turns a cursor into a flat, a byte string built by put, put_cell and end_row, so
   four differently shaped results compare with one memcmp. read_workbook opens a new cursor per
   reader, because a reader runs its cursor to the end, and it closes the workbook handle it was
   given. main calls it once per way of opening and compares the row totals. A failed CHECK only
   raises failures and the run goes on; main turns the count into the exit status. */
static int failures = 0;

#define CHECK(cond)                                                              \
  do {                                                                           \
    if (!(cond)) {                                                               \
      int32_t n_ = 0;                                                            \
      const char* e_ = tb_last_error_ptr(&n_);                                   \
      fprintf(stderr, "%s:%d: %s failed (last error: %.*s)\n", __FILE__, __LINE__, \
              #cond, (int)n_, e_ != NULL ? e_ : "");                             \
      ++failures;                                                                \
    }                                                                            \
  } while (0)

/* Every row of a sheet as one flat byte string: per cell column, kind,
 * length and text; per row a marker. Equal strings mean equal rows. */
typedef struct {
  char* data;
  size_t len, cap;
  int rows;
} flat;

/* Capacity starts at 256 and doubles until the bytes fit: with 250 bytes held and 300 to add, 550
   are needed, so it goes 256, 512, 1024. */
static void put(flat* f, const void* p, size_t n) {
  if (f->len + n > f->cap) {
    size_t cap = f->cap ? f->cap : 256;
    while (cap < f->len + n) cap *= 2;
    char* d = realloc(f->data, cap);
    if (d == NULL) abort();
    f->data = d;
    f->cap = cap;
  }
  memcpy(f->data + f->len, p, n);
  f->len += n;
}

/* The length stored ahead of the text keeps cell borders distinct: "ab","c" and "a","bc" give
   different bytes. */
static void put_cell(flat* f, int32_t column, int32_t kind, const char* text, int32_t len) {
  int32_t head[3] = {column, kind, len};
  put(f, head, sizeof head);
  put(f, text, (size_t)len);
}

static void end_row(flat* f) {
  put(f, "\n", 1);
  ++f->rows;
}

/* A row blob is a cell count, then column, kind, text length and text for each cell. One cell with
   3 bytes of text takes 4 + 12 + 3 = 19 bytes. Integers go through memcpy because text of odd
   length leaves the next header unaligned. */
static void put_blob_row(flat* f, const uint8_t* b, int32_t n) {
  int32_t count, p = 4;
  memcpy(&count, b, 4);
  for (int32_t i = 0; i < count; ++i) {
    int32_t h[3];
    memcpy(h, b + p, 12);
    put_cell(f, h[0], h[1], (const char*)b + p + 12, h[2]);
    p += 12 + h[2];
  }
  CHECK(p == n);
  end_row(f);
}

static flat by_blob(uint64_t cur) {
  flat f = {0};
  uint8_t* buf = NULL;
  for (;;) {
    int32_t len = 0;
    /* The size query must leave the cursor on the same row, since the second call fetches that
       row. */
    int32_t st = tb_rows_next(cur, NULL, 0, &len);
    if (st == TB_END) break;
    CHECK(st == TB_BUFFER_TOO_SMALL);
    /* CHECK does not stop the loop, so an unexpected status has to break here or it could repeat
       forever. */
    if (st != TB_BUFFER_TOO_SMALL) break;
    uint8_t* b = realloc(buf, (size_t)len);
    if (b == NULL) abort();
    buf = b;
    CHECK(tb_rows_next(cur, buf, len, &len) == TB_OK);
    put_blob_row(&f, buf, len);
  }
  /* The end must be repeatable: asking again still gives TB_END. */
  CHECK(tb_rows_next(cur, NULL, 0, &(int32_t){0}) == TB_END);
  free(buf);
  return f;
}

static flat by_view(uint64_t cur) {
  flat f = {0};
  NativeRow row;
  int32_t st;
  while ((st = tb_rows_next_view(cur, &row)) == TB_OK) {
    for (int32_t i = 0; i < row.cell_count; ++i) {
      const tb_cell_view* c = &row.cells[i];
      CHECK(c->text[c->text_len] == '\0');
      put_cell(&f, c->column, c->kind, c->text, c->text_len);
    }
    end_row(&f);
  }
  CHECK(st == TB_END);
  return f;
}

/* Layout: a row count, then each row's length and blob, so a single 19-byte row makes 4 + 4 + 19 =
   27 bytes. A sheet without rows still needs the count, so the size query is expected to report a
   small buffer there too. */
static flat by_all_blob(uint64_t cur) {
  flat f = {0};
  int32_t len = 0;
  CHECK(tb_rows_read_all_blob(cur, NULL, 0, &len) == TB_BUFFER_TOO_SMALL);
  uint8_t* all = malloc((size_t)len);
  if (all == NULL) abort();
  CHECK(tb_rows_read_all_blob(cur, all, len, &len) == TB_OK);
  int32_t rows, p = 4;
  memcpy(&rows, all, 4);
  for (int32_t r = 0; r < rows; ++r) {
    int32_t m;
    memcpy(&m, all + p, 4);
    put_blob_row(&f, all + p + 4, m);
    p += 4 + m;
  }
  CHECK(p == len);
  free(all);
  return f;
}

static flat by_decoded(uint64_t cur) {
  flat f = {0};
  tb_rows rows;
  CHECK(tb_rows_read_all_decoded(cur, &rows) == TB_OK);
  for (int32_t r = 0; r < rows.row_count; ++r) {
    for (int32_t i = 0; i < rows.rows[r].cell_count; ++i) {
      const tb_cell_view* c = &rows.rows[r].cells[i];
      put_cell(&f, c->column, c->kind, c->text, c->text_len);
    }
    end_row(&f);
  }
  tb_free_rows(&rows);
  CHECK(rows.row_count == 0 && rows.rows == NULL);
  return f;
}

static int same(const flat* a, const flat* b) {
  /* Without rows data stays NULL, which memcmp must not be given. */
  return a->len == b->len && a->rows == b->rows && (a->len == 0 || memcmp(a->data, b->data, a->len) == 0);
}

static int read_workbook(uint64_t wb) {
  int32_t count = 0, total_rows = 0;
  CHECK(tb_sheet_count(wb, &count) == TB_OK);
  CHECK(count > 0);
  for (int32_t s = 0; s < count; ++s) {
    flat (*readers[4])(uint64_t) = {by_blob, by_view, by_all_blob, by_decoded};
    flat got[4];
    for (int k = 0; k < 4; ++k) {
      uint64_t cur = 0;
      CHECK(tb_rows_open(wb, s, &cur) == TB_OK);
      got[k] = readers[k](cur);
      CHECK(tb_rows_close(cur) == TB_OK);
      CHECK(tb_rows_close(cur) == TB_UNKNOWN_HANDLE);
    }
    for (int k = 1; k < 4; ++k) {
      if (!same(&got[0], &got[k])) {
        fprintf(stderr, "sheet %d: row export %d disagrees with tb_rows_next\n", (int)s, k);
        ++failures;
      }
    }
    total_rows += got[0].rows;
    for (int k = 0; k < 4; ++k) free(got[k].data);

    int32_t n = 0;
    CHECK(tb_sheet_name_at(wb, s, NULL, 0, &n) == TB_BUFFER_TOO_SMALL || n == 0);
    /* The extra byte keeps malloc from being asked for 0 bytes when the name is empty. */
    char* name = malloc((size_t)n + 1);
    CHECK(tb_sheet_name_at(wb, s, name, n, &n) == TB_OK);
    /* No sheet has index -2, so an output left unwritten fails the check. */
    int32_t index = -2;
    CHECK(tb_sheet_index(wb, name, n, &index) == TB_OK && index == s);
    free(name);
  }
  /* A cursor outlives its workbook's handle. */
  uint64_t cur = 0;
  CHECK(tb_rows_open(wb, 0, &cur) == TB_OK);
  CHECK(tb_close(wb) == TB_OK);
  flat late = by_view(cur);
  free(late.data);
  CHECK(tb_rows_close(cur) == TB_OK);
  return total_rows;
}

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: host_rows FILE.xlsx\n");
    return 2;
  }
  const char* path = argv[1];
  uint64_t wb = 0;
  CHECK(tb_open_file(path, (int32_t)strlen(path), TB_FORMAT_AUTO, NULL, &wb) == TB_OK);
  if (wb == 0) return 1;
  int by_path = read_workbook(wb);

  FILE* f = fopen(path, "rb");
  if (f == NULL) return 1;
  fseek(f, 0, SEEK_END);
  long size = ftell(f);
  fseek(f, 0, SEEK_SET);
  uint8_t* bytes = malloc((size_t)size);
  if (bytes == NULL || fread(bytes, 1, (size_t)size, f) != (size_t)size) return 1;
  fclose(f);
  CHECK(tb_open_memory(bytes, (int32_t)size, TB_FORMAT_AUTO, NULL, &wb) == TB_OK);
  /* Wiping the buffer before any row is read shows that the workbook does not depend on the
     caller's bytes after the open. */
  memset(bytes, 0, (size_t)size);
  free(bytes);
  /* -1 never equals a row total, so a failed open also fails the comparison below. */
  int by_memory = wb != 0 ? read_workbook(wb) : -1;
  CHECK(by_path == by_memory && by_path > 0);

  /* Failures release what they built, too. */
  CHECK(tb_open_file("/nonexistent.xlsx", 17, TB_FORMAT_AUTO, NULL, &wb) == TB_ERROR);
  /* Just the ZIP signature, with no archive behind it. */
  CHECK(tb_open_memory((const uint8_t*)"PK\3\4", 4, TB_FORMAT_AUTO, NULL, &wb) == TB_ERROR);
  CHECK(wb == 0);

  printf("host_rows: %d rows per read, %s\n", by_path, failures == 0 ? "ok" : "FAILED");
  return failures == 0 ? 0 : 1;
}
