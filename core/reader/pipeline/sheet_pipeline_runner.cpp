/*
 * Defines the process-wide tail counter that the header's templates increment.
 */
#include "core/reader/pipeline/sheet_pipeline_runner.h"

namespace tabulo {

std::atomic<int64_t> SheetPipelineRunner::tail_runs_{0};

}  // namespace tabulo
