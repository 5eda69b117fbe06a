// Placeholders for the guest operations until they are written.
#include "common/failure.h"
#include "ostrel.h"

namespace ostrel {
std::pair<std::vector<std::string>, std::vector<std::string>> Ostrel::_get_vm_ip(
    const vim::Object&) {
  throw Failure("NotImplementedError", "_get_vm_ip");
}
void Ostrel::_configure(const vim::Object&) { throw Failure("NotImplementedError", "_configure"); }
}  // namespace ostrel
