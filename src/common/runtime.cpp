/*
 * Keeps the run context, created on first use with one word in argv, so program() has something to
 * return.
 */
#include "common/runtime.h"

namespace ostrel {

Runtime& runtime() {
  static Runtime r{{"ostrel"}, {}, {}, {}, {}};
  return r;
}

}  // namespace ostrel
