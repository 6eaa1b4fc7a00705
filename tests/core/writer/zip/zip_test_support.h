// Output streams and read-back helpers shared by the ZIP and XLSX writer
// tests: an unseekable sink, a sink that fails one chosen write, a sparse
// seekable sink for multi-gigabyte packages, and read-back through our own
// ZIP index (CRC-checked) and, when installed, Python's zipfile and unzip.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

#include "core/io/byte_source.h"
#include "core/io/errors.h"
#include "core/io/stream.h"
#include "core/reader/options.h"
#include "core/zip/zip_index.h"
#include "tests/core/io/temp_path.h"

namespace tabulo::zip_test {

using Bytes = std::vector<uint8_t>;

// Appends everything, cannot seek, optionally fails its n-th write (1-based)
// or every write from then on.
class SinkStream final : public Stream {
 public:
  explicit SinkStream(bool seekable = false) : seekable_(seekable) {}
  bool CanRead() const override { return false; }
  bool CanSeek() const override { return seekable_; }
  bool CanWrite() const override { return true; }
  size_t Read(std::span<uint8_t>) override { throw UnsupportedError("no reads"); }
  int64_t Position() override {
    Require();
    return pos_;
  }
  int64_t Seek(int64_t offset, SeekOrigin origin) override {
    Require();
    ++seeks;
    pos_ = origin == SeekOrigin::kBegin ? offset : origin == SeekOrigin::kEnd ? Size() + offset : pos_ + offset;
    return pos_;
  }
  int64_t Length() override {
    Require();
    return Size();
  }
  void Write(std::span<const uint8_t> src) override {
    ++writes;
    if (writes == fail_at || (fail_from != 0 && writes >= fail_from)) throw IoError("The test sink failed.");
    if (static_cast<size_t>(pos_) + src.size() > bytes.size()) bytes.resize(pos_ + src.size());
    std::memcpy(bytes.data() + pos_, src.data(), src.size());
    pos_ += static_cast<int64_t>(src.size());
  }
  void Flush() override { ++flushes; }
  void Dispose() override { ++disposals; }

  Bytes bytes;
  int writes = 0;
  int seeks = 0;
  int flushes = 0;
  int disposals = 0;
  int fail_at = 0;
  int fail_from = 0;

 private:
  int64_t Size() const { return static_cast<int64_t>(bytes.size()); }
  void Require() const {
    if (!seekable_) throw UnsupportedError("The stream does not support seeking.");
  }
  bool seekable_;
  int64_t pos_ = 0;
};

// A seekable sink for packages of gigabytes: keeps small writes whole and
// only the first and last KiB of large ones (headers and descriptors), and
// reads back as a ByteSource whose other bytes are zero.
class SparseSink final : public Stream {
 public:
  bool CanRead() const override { return false; }
  bool CanSeek() const override { return true; }
  bool CanWrite() const override { return true; }
  size_t Read(std::span<uint8_t>) override { throw UnsupportedError("no reads"); }
  int64_t Position() override { return pos_; }
  int64_t Length() override { return length_; }
  int64_t Seek(int64_t offset, SeekOrigin origin) override {
    pos_ = origin == SeekOrigin::kBegin ? offset : origin == SeekOrigin::kEnd ? length_ + offset : pos_ + offset;
    return pos_;
  }
  void Write(std::span<const uint8_t> src) override {
    constexpr size_t kKeep = 1024;
    if (src.size() <= 64 * kKeep) {
      Put(pos_, src);
    } else {
      Put(pos_, src.first(kKeep));
      Put(pos_ + static_cast<int64_t>(src.size() - kKeep), src.last(kKeep));
    }
    pos_ += static_cast<int64_t>(src.size());
    length_ = std::max(length_, pos_);
  }

  // Bytes [offset, offset + n) as far as they were kept (zeros elsewhere);
  // later writes win, as patches do.
  Bytes Get(int64_t offset, size_t n) const {
    Bytes out(n);
    for (const auto& [at, b] : chunks_) {
      const int64_t lo = std::max(at, offset);
      const int64_t hi = std::min(at + static_cast<int64_t>(b.size()), offset + static_cast<int64_t>(n));
      if (lo < hi) std::memcpy(out.data() + (lo - offset), b.data() + (lo - at), static_cast<size_t>(hi - lo));
    }
    return out;
  }

  class Source final : public ByteSource {
   public:
    explicit Source(const SparseSink& sink) : sink_(sink) {}
    int64_t Length() const override { return sink_.length_; }
    size_t ReadAt(int64_t offset, std::span<uint8_t> dest) override {
      if (offset >= sink_.length_) return 0;
      const size_t n = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(dest.size()), sink_.length_ - offset));
      const Bytes b = sink_.Get(offset, n);
      std::memcpy(dest.data(), b.data(), n);
      return n;
    }

   private:
    const SparseSink& sink_;
  };

 private:
  void Put(int64_t at, std::span<const uint8_t> b) { chunks_.emplace_back(at, Bytes(b.begin(), b.end())); }
  std::vector<std::pair<int64_t, Bytes>> chunks_;
  int64_t pos_ = 0;
  int64_t length_ = 0;
};

inline ByteSourcePtr MemorySource(const Bytes& bytes) {
  auto keep = std::make_shared<Bytes>(bytes);
  return std::make_shared<MemoryByteSource>(std::span<const uint8_t>(*keep), keep);
}

// Every entry through our ZIP index, in central-directory order, with CRC
// checks on: name -> bytes.
inline std::vector<std::pair<std::string, Bytes>> ReadBack(const Bytes& package) {
  auto index = ZipIndex::Open(MemorySource(package), TabuloOptions::Default());
  std::vector<std::pair<std::string, Bytes>> out;
  for (const auto& e : index->Entries()) {
    auto whole = index->ReadEntry(e, nullptr, "", 0);
    out.emplace_back(std::string(index->NameOf(e)), Bytes(whole.Bytes().begin(), whole.Bytes().end()));
  }
  return out;
}

inline std::vector<std::string> Names(const Bytes& package) {
  std::vector<std::string> names;
  for (auto& [n, b] : ReadBack(package)) names.push_back(n);
  return names;
}

// A fresh path for each call (the callers add an extension).
inline std::string TempPath(const std::string& stem) {
  static std::atomic<int> made{0};
  return ::tabulo::testing::TempPath(stem + "-" + std::to_string(made.fetch_add(1)));
}

inline bool HaveProgram(const char* path) { return std::filesystem::exists(path); }

// Python's zipfile.testzip() and `unzip -t`, each only when installed.
// Returns "" when both accept the package (or neither is present).
// unzip refuses names longer than its own path limit, so `use_unzip` false
// leaves it out for such packages; `test_data` false only lists the central
// directory (testzip takes seconds over tens of thousands of entries).
inline std::string ExternalZipCheck(const Bytes& package, bool use_unzip = true, bool test_data = true) {
  const std::string path = TempPath("tabulo-zip") + ".zip";
  {
    std::ofstream f(path, std::ios::binary);
    f.write(reinterpret_cast<const char*>(package.data()), static_cast<std::streamsize>(package.size()));
  }
  std::string failed;
  if (HaveProgram("/usr/bin/python3")) {
    const std::string cmd =
        "/usr/bin/python3 -c \"import sys,zipfile; z=zipfile.ZipFile(sys.argv[1]); "
        "sys.exit(0 if " + std::string(test_data ? "z.testzip() is None" : "len(z.infolist()) > 0") +
        " else 1)\" '" + path + "' >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) failed += "zipfile ";
  }
  if (use_unzip && HaveProgram("/usr/bin/unzip")) {
    const std::string cmd = "/usr/bin/unzip -tqq '" + path + "' >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) failed += "unzip ";
  }
  std::filesystem::remove(path);
  return failed;
}

}  // namespace tabulo::zip_test
