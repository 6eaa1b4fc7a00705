// A parallel loop over indexes 0..count-1 on the worker pool.
//
// The calling thread runs indexes too and, at the end, waits only for
// helpers that have actually started; a helper task that starts after the
// loop is finished returns at once. So a loop inside a pool task (nested
// use) cannot deadlock even when every worker is busy: at worst the caller
// runs every index itself.
//
// The first failure of a body is captured, no further indexes are handed
// out, and it is rethrown on the caller once the running bodies have ended.
// When `token` is cancelled no further indexes start and the caller gets
// OperationCancelledError (a cancellation raised by a body then is not a
// failure).
//
// Under a CallerOnlyScope the caller runs every index itself.
#pragma once

#include <cstdint>
#include <functional>

#include "core/parallel/cancellation.h"
#include "core/parallel/worker_pool.h"

namespace tabulo {

// `max_degree` <= 0 means the pool's size; it counts the caller.
void ParallelFor(WorkerPool& pool, int64_t count, int32_t max_degree,
                 const std::function<void(int64_t)>& body, const CancellationToken& token = {});

// On the shared pool.
inline void ParallelFor(int64_t count, int32_t max_degree, const std::function<void(int64_t)>& body,
                        const CancellationToken& token = {}) {
  ParallelFor(WorkerPool::Shared(), count, max_degree, body, token);
}

}  // namespace tabulo
