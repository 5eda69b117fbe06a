// Placeholders for the create command until it is written.
#include "common/failure.h"
#include "ostrel.h"

namespace ostrel {
void Ostrel::_cache_vms(const std::string&, const vim::Object&) {
  throw Failure("NotImplementedError", "_cache_vms");
}
void Ostrel::_create() { throw Failure("NotImplementedError", "_create"); }
}  // namespace ostrel
