// The XML parts of a package as the scanners read them: UTF-8.
//
// A part is stored in the encoding XML lets it choose (core/reader/
// xml_prolog.h decides which, once per part). A UTF-8 part is handed on as
// it is: a whole part keeps its array, a stream only passes the bytes it
// looked at before its first read on. Any other part is converted before
// any scanning. Budgets count the stored bytes (the entry stream below is
// charged as before); the readers' own limits see the converted text.
#pragma once

#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/io/stream.h"
#include "core/io/text_transcoder.h"
#include "core/reader/xml_prolog.h"
#include "core/zip/zip_index.h"

namespace tabulo {

// The part read whole, as UTF-8: `stored` itself when it is UTF-8 or
// absent, else its conversion in an array of its own (the stored array goes
// back to the pool). A declared encoding this library cannot read fails at
// its first byte from 0x80 (XmlPartEncoding::Transcoder); a conversion past
// 2,147,483,591 bytes fails with "ArrayMaxLength".
ZipEntryBytes XmlPartAsUtf8(ZipEntryBytes stored, std::string_view part_name);

// A part's entry stream read as UTF-8. Its first read decides the encoding
// on what the first inner read delivers into the caller's buffer, reading
// on into a head of its own only while that is too short to tell (short
// inner reads, a declaration cut anywhere); then the part goes on as it is
// when it is UTF-8, converted otherwise. A failed read fails every
// read after it the same way. Disposing it disposes `inner`. Read by one
// thread at a time.
class XmlPartStream final : public Stream {
 public:
  // `part_name` (for failures) is read only until the first read has
  // decided the encoding; the workbook's own copy of the name lasts longer.
  XmlPartStream(StreamPtr inner, std::string_view part_name);
  ~XmlPartStream() override;

  bool CanRead() const override { return !disposed_; }
  bool CanSeek() const override { return false; }
  size_t Read(std::span<uint8_t> dest) override;
  void Dispose() override;

  // After the first read: the encoding the part is stored in.
  const XmlPartEncoding& Encoding() const noexcept { return encoding_; }

 private:
  size_t ReadFirst(std::span<uint8_t> dest);
  size_t ReadDecided(std::span<uint8_t> dest);
  void StartConverting(std::span<const uint8_t> lead);

  StreamPtr inner_;
  std::exception_ptr failure_;
  std::string_view part_name_;
  XmlPartEncoding encoding_;
  std::unique_ptr<TextTranscodingStream> converted_;
  std::vector<uint8_t> head_;
  size_t head_pos_ = 0;
  bool decided_ = false;
  bool inner_ended_ = false;
  bool disposed_ = false;
};

}  // namespace tabulo
