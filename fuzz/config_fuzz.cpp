// The configuration loader followed by the writer: whatever loads must be
// written, and what is written must load back equal and be written again
// byte for byte the same.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <string_view>

#include "config/config_file.h"
#include "config/json_writer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ostrel;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  ConfigRecord record;
  try {
    record = config::parse_config(text, "config.json");
  } catch (const std::exception&) {
    return 0;
  }
  std::string written = config::write_json(record);
  for (unsigned char c : written)
    if (c < 0x20 || c >= 0x7f) {
      std::fprintf(stderr, "the writer wrote byte 0x%02x\n", c);
      std::abort();
    }
  ConfigRecord again = config::parse_config(written, "config.json");
  if (again != record) {
    std::fprintf(stderr, "written form loads back different: %s\n", written.c_str());
    std::abort();
  }
  if (config::write_json(again) != written) {
    std::fprintf(stderr, "second writing differs: %s\n", written.c_str());
    std::abort();
  }
  return 0;
}
