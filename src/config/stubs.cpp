// Placeholders for the configuration operations until they are written.
#include "common/failure.h"
#include "ostrel.h"

namespace ostrel {
void Ostrel::_console(bool) { throw Failure("NotImplementedError", "_console"); }
}  // namespace ostrel
