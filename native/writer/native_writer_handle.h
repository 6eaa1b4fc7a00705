// The object behind a writer handle id: a small state machine (ready, in a
// sheet, in a row, finished) over one workbook writer, so that a C caller's
// calls in the wrong order fail with a sentence saying what to call instead
// rather than reaching the format writers' own guards.
//
// A failing call leaves the state as it was. Finishing runs once; when it
// fails, the failure is kept and raised again by every later finish, so a
// memory handle never hands out the bytes of an abandoned workbook.
//
// A handle belongs to the process that opened it. A forked child inherits a
// copy, and a file handle's copy writes through the parent's descriptor:
// rows the child wrote, a buffer it flushed or a package it finished would
// land in the parent's file, interleaved with the parent's own writes. So
// every export tests the owner first (one atomic load) and in a child
// refuses the handle without touching its state; the child's close leaves
// its copy behind unwritten (ForkOwner).
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "core/io/fork_owner.h"
#include "core/io/stream.h"
#include "native/writer/write_options.h"

namespace tabulo::native {

class NativeWriterHandle {
 public:
  virtual ~NativeWriterHandle() = default;
  NativeWriterHandle(const NativeWriterHandle&) = delete;
  NativeWriterHandle& operator=(const NativeWriterHandle&) = delete;

  virtual void StartSheet(std::string_view name) = 0;
  virtual void StartRow() = 0;
  virtual void WriteString(std::span<const uint8_t> utf8) = 0;
  // No text at all (a NULL value): an empty cell.
  virtual void WriteAbsentString() = 0;
  virtual void WriteInt64(int64_t value) = 0;
  virtual void WriteFloat64(double value) = 0;
  virtual void WriteBool(bool value) = 0;
  virtual void WriteDate(int32_t days) = 0;
  virtual void WriteTime(int64_t micros) = 0;
  virtual void WriteTimestamp(int64_t micros) = 0;
  virtual void WriteNull(int32_t column_type) = 0;
  virtual void EndRow() = 0;
  virtual void EndSheet() = 0;
  // Ends an open row and sheet, then the workbook. Runs once; a failed
  // finish throws its failure again on every later call.
  virtual void Finish() = 0;
  // Closes the row, the sheet and the workbook writer (and with it the
  // output), then lets go of the writer and a memory handle's bytes: the
  // cell exports borrow handles through a per-thread lease, which may keep
  // this object a while after the close. Reports the first failure after
  // trying all three closes.
  virtual void Dispose() = 0;

  // The memory a memory handle writes into; null for a file handle.
  const std::shared_ptr<MemoryStream>& Memory() const noexcept { return memory_; }

  // True in a process forked since the handle was opened.
  bool Inherited() const noexcept { return owner_.Inherited(); }
  // Every export but the close, before it reaches the handle's state: in a
  // forked child, fails with an InvalidOperationError naming both processes.
  void FailIfInherited() const {
    if (owner_.Inherited()) ThrowInherited();
  }
  // The close in a forked child: leaves the child's copy of the workbook
  // writer, its buffers and its output behind, unwritten and undestroyed (a
  // file stream destroyed unclosed would still write its buffer), then
  // fails with the close's own sentence. The child's copy of the descriptor
  // stays open: the child may already have closed the inherited numbers and
  // reused this one for a file of its own.
  [[noreturn]] void ReleaseInherited();

  // The handle for `format` (checked by WriterFactory::CheckFormat) over
  // `stream`; `memory` is the same stream when the handle writes to memory.
  static std::shared_ptr<NativeWriterHandle> Create(StreamPtr stream, int32_t format,
                                                    const NativeWriteOptions& options,
                                                    std::shared_ptr<MemoryStream> memory);

 protected:
  explicit NativeWriterHandle(std::shared_ptr<MemoryStream> memory) : memory_(std::move(memory)) {}
  void ReleaseMemory() noexcept { memory_.reset(); }
  // Keeps the workbook writer for the rest of the process, never closed nor
  // destroyed, and forgets the sheet and row it was in.
  virtual void LeaveBehind() noexcept = 0;

 private:
  [[noreturn]] void ThrowInherited() const;

  std::shared_ptr<MemoryStream> memory_;
  const ForkOwner owner_;
};

}  // namespace tabulo::native
