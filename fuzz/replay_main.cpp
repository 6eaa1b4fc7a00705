// Replays every file of the given directories (or files) through the fuzz
// entry point, so that a normal build keeps each target's seeds passing
// without libFuzzer. A missing directory is not an error: a target may have
// no seeds yet, and the empty input always runs. Inputs run in name order and
// each is named before it runs, so a crash points at its seed.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

// libFuzzer never passes a null pointer, not even for an empty input, and
// targets may rely on that (memcpy from `data` with size 0 is undefined for
// null). An empty vector's data() is null, so empty inputs point here.
const uint8_t kEmptyInput[1] = {0};

void RunBytes(const uint8_t* data, size_t size) {
  LLVMFuzzerTestOneInput(size == 0 ? kEmptyInput : data, size);
}

bool RunFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "cannot open %s\n", path.c_str());
    return false;
  }
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::printf("%s (%zu bytes)\n", path.c_str(), bytes.size());
  std::fflush(stdout);
  RunBytes(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  RunBytes(nullptr, 0);
  size_t count = 1;
  bool ok = true;
  for (int i = 1; i < argc; ++i) {
    std::filesystem::path p(argv[i]);
    std::error_code ec;
    if (std::filesystem::is_directory(p, ec)) {
      std::vector<std::filesystem::path> files;
      for (const auto& e : std::filesystem::recursive_directory_iterator(p)) {
        if (e.is_regular_file()) files.push_back(e.path());
      }
      std::sort(files.begin(), files.end());
      for (const auto& f : files) {
        ok = RunFile(f) && ok;
        ++count;
      }
    } else if (std::filesystem::is_regular_file(p, ec)) {
      ok = RunFile(p) && ok;
      ++count;
    }
  }
  std::printf("replayed %zu inputs\n", count);
  return ok ? 0 : 1;
}
