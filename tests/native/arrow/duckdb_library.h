// The few declarations of DuckDB's C API that the Arrow tests and benchmarks
// use, bound at run time: libduckdb.so comes from TABULO_DUCKDB_LIBRARY or
// the npm package @duckdb/node-bindings under NODE_PATH, and is never a
// build dependency.
#pragma once

#include <dlfcn.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <type_traits>

namespace tabulo::testing {

// The library fills this struct through a pointer, so the order and sizes of the fields have to
// match duckdb_result in its C API.
struct DuckResult {
  uint64_t column_count, row_count, rows_changed;
  void* columns;
  char* error;
  void* internal;
};
using duck_handle = void*;
// The pointers may be called only after LoadDuck has returned true; on failure some of them can be
// null.
struct Duck {
  int (*open)(const char*, duck_handle*);
  void (*close)(duck_handle*);
  int (*connect)(duck_handle, duck_handle*);
  void (*disconnect)(duck_handle*);
  int (*query)(duck_handle, const char*, DuckResult*);
  void (*destroy_result)(DuckResult*);
  const char* (*result_error)(DuckResult*);
  char* (*value_varchar)(DuckResult*, uint64_t, uint64_t);
  void (*free)(void*);
  int (*arrow_scan)(duck_handle, const char*, void*);
  int (*arrow_array_scan)(duck_handle, const char*, void*, void*, void**);
  void (*destroy_arrow_stream)(void**);
};

// The environment setting wins and is returned without checking that the file exists. Otherwise
// the first NODE_PATH entry with an openable library is taken, and an empty result means none was
// found.
inline std::string FindDuckLibrary() {
  if (const char* p = std::getenv("TABULO_DUCKDB_LIBRARY"); p != nullptr && *p != '\0') return p;
  const char* np = std::getenv("NODE_PATH");
  std::string paths = np != nullptr ? np : "";
#if defined(__aarch64__)
  const char* package = "/@duckdb/node-bindings-linux-arm64/libduckdb.so";
#else
  const char* package = "/@duckdb/node-bindings-linux-x64/libduckdb.so";
#endif
  size_t start = 0;
  while (start <= paths.size()) {
    size_t end = paths.find(':', start);
    if (end == std::string::npos) end = paths.size();
    const std::string candidate = paths.substr(start, end - start) + package;
    // Skips empty entries, as in a::b, which would otherwise search from the file system root.
    if (end > start) {
      if (FILE* f = std::fopen(candidate.c_str(), "rb")) {
        std::fclose(f);
        return candidate;
      }
    }
    start = end + 1;
  }
  return {};
}

inline bool LoadDuck(Duck& d) {
  const std::string path = FindDuckLibrary();
  if (path.empty()) return false;
  // RTLD_NOW makes unresolved symbols fail here and not at a later call, and RTLD_LOCAL keeps the
  // library's symbols from serving other libraries.
  void* lib = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) return false;
  bool ok = true;
  // Casts each address to the type of its own field. One missing symbol makes ok false for good,
  // though the remaining ones are still looked up.
  auto sym = [&](auto& fn, const char* name) {
    void* p = dlsym(lib, name);
    ok = ok && p != nullptr;
    fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(p);
  };
  sym(d.open, "duckdb_open");
  sym(d.close, "duckdb_close");
  sym(d.connect, "duckdb_connect");
  sym(d.disconnect, "duckdb_disconnect");
  sym(d.query, "duckdb_query");
  sym(d.destroy_result, "duckdb_destroy_result");
  sym(d.result_error, "duckdb_result_error");
  sym(d.value_varchar, "duckdb_value_varchar");
  sym(d.free, "duckdb_free");
  sym(d.arrow_scan, "duckdb_arrow_scan");
  sym(d.arrow_array_scan, "duckdb_arrow_array_scan");
  sym(d.destroy_arrow_stream, "duckdb_destroy_arrow_stream");
  return ok;  // the library stays loaded for the process
}

}  // namespace tabulo::testing
