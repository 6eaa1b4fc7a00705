/*
 * Stores each thread's nesting depth of active caller-only scopes.
 */
#include "core/parallel/caller_only.h"

namespace tabulo::detail {

// Constant initialization lets other files skip the thread-local init check.
constinit thread_local int32_t t_caller_only_depth = 0;

}  // namespace tabulo::detail
