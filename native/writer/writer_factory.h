// The one place a format code and the parsed write options become a
// workbook writer. Every writing export goes through it, so a handle and a
// whole-table write of the same options produce the same file.
//
// The writer is handed to a callable as its concrete type, so the cell
// loops above it call the format's final row writer directly.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <utility>

#include "core/io/errors.h"
#include "core/io/stream.h"
#include "core/writer/csv/csv_writer.h"
#include "core/writer/writer_guards.h"
#include "core/writer/xls/xls_workbook_writer.h"
#include "core/writer/xlsb/xlsb_workbook_writer.h"
#include "core/writer/xlsx/xlsx_workbook_writer.h"
#include "native/writer/write_options.h"
#include "tabulo/tabulo.h"

namespace tabulo::native::WriterFactory {

// -4 with a message unless `format` names a format this library writes:
// "<export> needs an explicit format (XLS/XLSX/XLSB/CSV); got format N.".
void CheckFormat(std::string_view export_name, int32_t format);

inline XlsxWriterOptions ToXlsxOptions(const NativeWriteOptions& options) {
  XlsxWriterOptions o;
  o.Compression = CompressionLevel::kFastest;
  o.Date1904 = options.Date1904.value_or(false);
  o.UseSharedStrings = options.UseSharedStrings.value_or(false);
  o.PrefetchWrite = false;
  return o;
}

inline XlsbWriterOptions ToXlsbOptions(const NativeWriteOptions& options) {
  XlsbWriterOptions o;
  o.Compression = CompressionLevel::kFastest;
  o.Date1904 = options.Date1904.value_or(false);
  o.UseSharedStrings = options.UseSharedStrings.value_or(false);
  o.PrefetchWrite = false;
  return o;
}

inline XlsWriterOptions ToXlsOptions(const NativeWriteOptions& options) {
  XlsWriterOptions o;
  o.Date1904 = options.Date1904.value_or(false);
  return o;
}

inline CsvWriterOptions ToCsvOptions(const NativeWriteOptions& options) {
  CsvWriterOptions o;
  if (options.CsvDelimiter) o.Delimiter = *options.CsvDelimiter;
  if (options.CsvQuote) o.Quote = *options.CsvQuote;
  return o;
}

// Builds the workbook writer for `format` (checked by CheckFormat) over
// `stream`, which it then owns, and returns fn(std::unique_ptr<W>). When
// the writer cannot be built, the stream is closed before the failure
// propagates.
template <class Fn>
decltype(auto) Create(StreamPtr stream, int32_t format, const NativeWriteOptions& options, Fn&& fn) {
  switch (format) {
    case TB_FORMAT_XLSX: {
      std::unique_ptr<XlsxWorkbookWriter> writer;
      try {
        writer = std::make_unique<XlsxWorkbookWriter>(stream, false, ToXlsxOptions(options));
      } catch (...) {
        FailureCleanup::Dispose(stream.get());
        throw;
      }
      return std::forward<Fn>(fn)(std::move(writer));
    }
    case TB_FORMAT_XLS: {
      std::unique_ptr<XlsWorkbookWriter> writer;
      try {
        writer = std::make_unique<XlsWorkbookWriter>(stream, false, ToXlsOptions(options));
      } catch (...) {
        FailureCleanup::Dispose(stream.get());
        throw;
      }
      return std::forward<Fn>(fn)(std::move(writer));
    }
    case TB_FORMAT_XLSB: {
      std::unique_ptr<XlsbWorkbookWriter> writer;
      try {
        writer = std::make_unique<XlsbWorkbookWriter>(stream, false, ToXlsbOptions(options));
      } catch (...) {
        FailureCleanup::Dispose(stream.get());
        throw;
      }
      return std::forward<Fn>(fn)(std::move(writer));
    }
    case TB_FORMAT_CSV: {
      std::unique_ptr<CsvWorkbookWriter> writer;
      try {
        const CsvWriterOptions csv = ToCsvOptions(options);
        writer = std::make_unique<CsvWorkbookWriter>(CsvWriter::Create(stream, false, &csv));
      } catch (...) {
        FailureCleanup::Dispose(stream.get());
        throw;
      }
      return std::forward<Fn>(fn)(std::move(writer));
    }
    default:
      FailureCleanup::Dispose(stream.get());
      throw InternalError("The writer factory was called with format " + DecimalText(format) + ".");
  }
}

}  // namespace tabulo::native::WriterFactory
