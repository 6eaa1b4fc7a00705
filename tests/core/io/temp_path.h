// Paths for the files a test writes, in a directory of this process's own.
// CTest runs each test in a process of its own, side by side, and several
// runs of a suite may share a machine: a name chosen by the test alone (or
// by its program) would let two processes read and delete each other's
// files. A name from this header is unique while the process lives; the
// test still picks a leaf that no other test of its program uses.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

#include <gtest/gtest.h>

namespace tabulo::testing {

// Made under ::testing::TempDir() (TEST_TMPDIR, TMPDIR or /tmp) by mkdtemp
// at the first use, and removed with what it holds when the process that
// made it exits; a forked child that exits through exit() leaves it to its
// parent.
class ProcessTempDir {
 public:
  static const std::string& Path() {
    static const ProcessTempDir dir;
    return dir.path_;
  }
  ProcessTempDir(const ProcessTempDir&) = delete;
  ProcessTempDir& operator=(const ProcessTempDir&) = delete;

 private:
  ProcessTempDir() : owner_(::getpid()) {
    std::string pattern = ::testing::TempDir();
    if (!pattern.empty() && pattern.back() != '/') pattern += '/';
    pattern += "tabulo-test-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
      throw std::runtime_error("Could not make a directory from '" + pattern + "' for the test's files.");
    }
    path_ = pattern;
  }
  ~ProcessTempDir() {
    if (::getpid() != owner_) return;
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }

  const pid_t owner_;
  std::string path_;
};

// `leaf` (which may name subdirectories that do not exist) inside the
// process's directory.
inline std::string TempPath(std::string_view leaf) {
  return ProcessTempDir::Path() + "/" + std::string(leaf);
}

}  // namespace tabulo::testing
