// tabulo.h must compile as C++20 with -pedantic -Werror and give C linkage,
// so a C++ caller binds to the same tb_* symbols a C caller does.
#include "tabulo/tabulo.h"

#include <cstdio>
#include <type_traits>

static_assert(std::is_same_v<decltype(&tb_abi_version), int32_t (*)()>);

int main() {
  if (tb_abi_version() != TB_ABI_VERSION) {
    std::fprintf(stderr, "tb_abi_version() = %d, header says %d\n", static_cast<int>(tb_abi_version()),
                 TB_ABI_VERSION);
    return 1;
  }
  return 0;
}
