// The plan loader and its listing: the input is written to a plan file,
// read back through the bounded loader and listed, and both phases are
// gone through as plan execution does (blocks, then their commands).

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "guest/plans.h"

namespace {

const std::string& plan_path() {
  static const std::string path = [] {
    const char* dir = std::getenv("TMPDIR");
    std::string p = std::string(dir && *dir ? dir : "/tmp") + "/ostrel-fuzz-plan-" +
                    std::to_string(::getpid()) + ".yml";
    return p;
  }();
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ostrel;
  const std::string& path = plan_path();
  {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) std::abort();
    if (size && std::fwrite(data, 1, size, f) != size) std::abort();
    std::fclose(f);
  }
  YAML::Node document;
  try {
    document = plans::read_plan(path);
  } catch (const std::exception&) {
    return 0;
  }
  try {
    (void)plans::listing(path, document);
  } catch (const std::exception&) {
  }
  for (const char* key : {"before-reboot", "after-reboot"}) {
    try {
      plans::Budget budget;
      auto phase = plans::phase(document, key);
      if (!phase) continue;
      for (const auto& [name, value] : plans::blocks(*phase, budget)) {
        try {
          (void)plans::commands(name, value, budget);
        } catch (const plans::PlanError&) {
        }
      }
    } catch (const std::exception&) {
    }
  }
  return 0;
}
