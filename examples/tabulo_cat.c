/* tabulo-cat FILE [SHEET]: lists a workbook's sheets on stderr and prints
 * one sheet's rows on stdout as tab-separated text. SHEET is a sheet name
 * or a zero-based index (default 0). Columns a row skips are printed as
 * empty fields, so every value stays under its column.
 *
 * A FILE ending in .csv or .tsv (any case) is read as CSV with its dialect
 * sniffed. FILE "-" reads standard input as a stream: a piped workbook opens
 * by its signature, anything else as comma-separated CSV (a pipe cannot be
 * rewound to sniff it).
 *
 * Exit codes: 0 success, 1 usage, 2 the file could not be opened, 3 no such
 * sheet, 4 the rows could not be read, 5 writing the output failed. */
#define _POSIX_C_SOURCE 200809L /* read(2) under C11 without extensions */

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <tabulo/tabulo.h>

enum { EXIT_USAGE = 1, EXIT_OPEN = 2, EXIT_SHEET = 3, EXIT_READ = 4, EXIT_WRITE = 5 };

static const char* last_error(void) {
  int32_t n = 0;
  const char* p = tb_last_error_ptr(&n);
  return p != NULL && n > 0 ? p : "(no message)";
}

/* The sheet's name into a malloc'ed NUL-terminated string, or NULL. */
static char* sheet_name(uint64_t wb, int32_t sheet) {
  int32_t n = 0;
  int32_t status = tb_sheet_name_at(wb, sheet, NULL, 0, &n);
  if (status != TB_OK && status != TB_BUFFER_TOO_SMALL) return NULL;
  char* name = malloc((size_t)n + 1);
  if (name == NULL) return NULL;
  if (n > 0 && tb_sheet_name_at(wb, sheet, name, n, &n) != TB_OK) {
    free(name);
    return NULL;
  }
  name[n] = '\0';
  return name;
}

/* A sheet argument: an exact name first, then a zero-based index. */
static int32_t find_sheet(uint64_t wb, const char* arg, int32_t count) {
  int32_t index = -1;
  size_t len = strlen(arg);
  if (len <= INT32_MAX && tb_sheet_index(wb, arg, (int32_t)len, &index) == TB_OK && index >= 0) return index;
  char* end = NULL;
  errno = 0;
  long value = strtol(arg, &end, 10);
  if (errno == 0 && end != arg && *end == '\0' && value >= 0 && value < count) return (int32_t)value;
  return -1;
}

/* One field: tabs and line breaks inside a cell would break the layout,
 * so they are written as spaces. */
static void put_field(const char* text, int32_t len) {
  for (int32_t i = 0; i < len; ++i) {
    char c = text[i];
    putchar(c == '\t' || c == '\n' || c == '\r' ? ' ' : c);
  }
}

/* True when `path` ends in `suffix`, ASCII letters compared in any case. */
static int has_suffix(const char* path, const char* suffix) {
  size_t n = strlen(path), k = strlen(suffix);
  if (n < k) return 0;
  for (size_t i = 0; i < k; ++i) {
    char c = path[n - k + i];
    if (c >= 'A' && c <= 'Z') c = (char)(c - 'A' + 'a');
    if (c != suffix[i]) return 0;
  }
  return 1;
}

/* The tb_stream read callback over standard input. */
static int64_t read_stdin(void* user, uint8_t* buf, int64_t count) {
  (void)user;
  size_t want = count > (1 << 30) ? (size_t)1 << 30 : (size_t)count;
  for (;;) {
    ssize_t n = read(0, buf, want);
    if (n >= 0) return (int64_t)n;
    if (errno == EINTR) continue;
    const char* why = strerror(errno);
    tb_set_source_error(why, (int32_t)strlen(why));
    return -1;
  }
}

static int32_t open_input(const char* path, size_t path_len, uint64_t* wb) {
  if (strcmp(path, "-") == 0) {
    tb_stream in;
    memset(&in, 0, sizeof(in));
    in.struct_size = (int32_t)sizeof(in);
    in.read = read_stdin;
    return tb_open_stream(&in, TB_FORMAT_AUTO, NULL, wb);
  }
  if (has_suffix(path, ".csv") || has_suffix(path, ".tsv")) {
    tb_open_options o;
    memset(&o, 0, sizeof(o));
    o.struct_size = (int32_t)sizeof(o);
    o.csv_sniff_dialect = TB_OPT_TRUE;
    return tb_open_file(path, (int32_t)path_len, TB_FORMAT_CSV, &o, wb);
  }
  return tb_open_file(path, (int32_t)path_len, TB_FORMAT_AUTO, NULL, wb);
}

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    fprintf(stderr,
            "usage: tabulo-cat FILE [SHEET]\n"
            "  FILE is a workbook, a .csv/.tsv file (dialect sniffed), or - for standard input\n"
            "  SHEET is a sheet name or a zero-based index (default 0)\n");
    return EXIT_USAGE;
  }
  const char* path = argv[1];
  size_t path_len = strlen(path);
  uint64_t wb = 0;
  if (path_len > INT32_MAX || open_input(path, path_len, &wb) != TB_OK) {
    fprintf(stderr, "tabulo-cat: cannot open %s: %s\n", path, path_len > INT32_MAX ? "path too long" : last_error());
    return EXIT_OPEN;
  }

  int32_t count = 0;
  if (tb_sheet_count(wb, &count) != TB_OK) {
    fprintf(stderr, "tabulo-cat: %s: %s\n", path, last_error());
    tb_close(wb);
    return EXIT_OPEN;
  }
  static const char* const visibility[] = {"", " (hidden)", " (very hidden)"};
  for (int32_t s = 0; s < count; ++s) {
    char* name = sheet_name(wb, s);
    int32_t vis = 0;
    tb_sheet_visibility_at(wb, s, &vis);
    fprintf(stderr, "sheet %d: %s%s\n", (int)s, name != NULL ? name : "?", vis >= 0 && vis <= 2 ? visibility[vis] : "");
    free(name);
  }

  int32_t sheet = 0;
  if (argc == 3) sheet = find_sheet(wb, argv[2], count);
  if (sheet < 0 || sheet >= count) {
    fprintf(stderr, "tabulo-cat: %s has no sheet named or numbered '%s' (%d sheets)\n", path,
            argc == 3 ? argv[2] : "0", (int)count);
    tb_close(wb);
    return EXIT_SHEET;
  }

  uint64_t cursor = 0;
  if (tb_rows_open(wb, sheet, &cursor) != TB_OK) {
    fprintf(stderr, "tabulo-cat: cannot read sheet %d: %s\n", (int)sheet, last_error());
    tb_close(wb);
    return EXIT_READ;
  }
  int code = 0;
  NativeRow row;
  int32_t status;
  while ((status = tb_rows_next_view(cursor, &row)) == TB_OK) {
    int32_t next = 0; /* the next column to print; field j > 0 follows a tab */
    for (int32_t i = 0; i < row.cell_count; ++i) {
      const tb_cell_view* cell = &row.cells[i];
      /* Cells come in column order; anything else goes on after the last. */
      int32_t column = cell->column >= next ? cell->column : next;
      for (; next < column; ++next) {
        if (next > 0) putchar('\t');
      }
      if (column > 0) putchar('\t');
      put_field(cell->text, cell->text_len);
      next = column + 1;
    }
    putchar('\n');
    if (ferror(stdout)) break;
  }
  if (status != TB_OK && status != TB_END) {
    fprintf(stderr, "tabulo-cat: reading sheet %d failed: %s\n", (int)sheet, last_error());
    code = EXIT_READ;
  }
  tb_rows_close(cursor);
  tb_close(wb);
  if (fflush(stdout) != 0 || ferror(stdout)) {
    if (code == 0) fprintf(stderr, "tabulo-cat: writing the output failed\n");
    return code != 0 ? code : EXIT_WRITE;
  }
  return code;
}
