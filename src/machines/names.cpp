/*
 * Reads machine names and the worker count from the parsed options, returning a stop in place of a
 * value when a count is unusable, and joins names for records.
 */
#include "machines/names.h"

#include "common/quote.h"

namespace ostrel::machines {

OrStop<std::vector<std::string>> machine_names(const std::string& name, const OptionTable& args) {
  std::vector<std::string> names;
  if (const auto* n = option_values(args, "n")) {
    auto count = whole_number(n->front());
    // The empty result is tested before it is dereferenced. 0 passes and leaves the list empty.
    if (!count || *count > MAX_COUNT) {
      return stop_with("Error: the count after -n must be a whole number from 0 to " + std::to_string(MAX_COUNT) +
                       ", not " + quote(n->front()) + ".");
    }
    // With -n 1 the name is "web-1", not the bare "web".
    for (unsigned long k = 1; k <= *count; ++k) names.push_back(name + "-" + std::to_string(k));
  } else {
    names.push_back(name);
  }
  return names;
}

OrStop<size_t> worker_count(const OptionTable& args) {
  const auto* w = option_values(args, "w");
  if (!w) return DEFAULT_WORKERS;
  auto count = whole_number(w->front());
  if (!count || *count < 1 || *count > MAX_WORKERS)
    return stop_with("Error: the count after -w must be a whole number from 1 to " + std::to_string(MAX_WORKERS) +
                     ", not " + quote(w->front()) + ".");
  return size_t{*count};
}

std::string name_list(const std::vector<std::string>& names) {
  std::string out;
  // The separator depends on `out`, not on a position, so nothing leads or trails the list.
  for (const auto& name : names) out += (out.empty() ? "" : ", ") + name;
  return out;
}

}  // namespace ostrel::machines
