// Placeholders for the guest operations until they are written.
#include "common/failure.h"
#include "ostrel.h"

namespace ostrel {
std::pair<std::vector<std::string>, std::vector<std::string>> Ostrel::_get_vm_ip(
    const vim::Object&) {
  throw Failure("NotImplementedError", "_get_vm_ip");
}
void Ostrel::_load_yml(bool) { throw Failure("NotImplementedError", "_load_yml"); }
void Ostrel::_execute_yml(const std::string&, ssh::Shell&, bool) {
  throw Failure("NotImplementedError", "_execute_yml");
}
void Ostrel::_configure(const vim::Object&) { throw Failure("NotImplementedError", "_configure"); }
}  // namespace ostrel
