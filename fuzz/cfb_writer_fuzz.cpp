// Stream sets drawn from the input: each record is a 2-byte size (scaled so
// that the mini-stream cutoff and sector edges are common) and a name byte.
// What the writer produces must read back through our compound-file reader
// with every stream's bytes intact.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "core/cfb/cfb_container.h"
#include "core/cfb/cfb_writer.h"
#include "core/io/errors.h"
#include "core/reader/options.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<tabulo::CfbStreamSpec> specs;
  std::vector<std::vector<uint8_t>> bodies;
  for (size_t pos = 0; pos + 3 <= size && specs.size() < 12; pos += 3) {
    int64_t length = 1 + ((data[pos] | (data[pos + 1] << 8)) % 9000);
    std::string name = "s";
    name.append(std::to_string(specs.size()));
    name.append(data[pos + 2] % 24, static_cast<char>('a' + data[pos + 2] % 26));
    std::vector<uint8_t> body(static_cast<size_t>(length));
    for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<uint8_t>(pos + i * 31);
    bodies.push_back(std::move(body));
    specs.push_back({name, length, {}});
  }
  if (specs.empty()) return 0;
  for (size_t i = 0; i < specs.size(); ++i) {
    specs[i].WriteBody = [&bodies, i](tabulo::Stream& out) { out.Write(bodies[i]); };
  }
  auto out = std::make_shared<tabulo::MemoryStream>();
  tabulo::OleCompoundWriter::Write(*out, specs);
  std::vector<uint8_t> file = out->TakeBytes();
  if (static_cast<int64_t>(file.size()) != tabulo::OleCompoundWriter::Layout::Create(specs).FileLength()) {
    std::abort();
  }
  auto container = tabulo::CfbContainer::Open(std::make_shared<tabulo::MemoryStream>(std::move(file)), true,
                                              tabulo::TabuloOptions::Default());
  for (size_t i = 0; i < specs.size(); ++i) {
    if (container->ReadStream(specs[i].Name, 0) != bodies[i]) std::abort();
  }
  return 0;
}
