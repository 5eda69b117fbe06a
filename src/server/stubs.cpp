// Placeholders for the server operations until they are written.
#include "common/failure.h"
#include "ostrel.h"

namespace ostrel {
bool Ostrel::_connect() { throw Failure("NotImplementedError", "_connect"); }
std::optional<vim::Object> Ostrel::_clone(const std::string&, const vim::Object&,
                                          const vim::CloneSpec&) {
  throw Failure("NotImplementedError", "_clone");
}
}  // namespace ostrel
