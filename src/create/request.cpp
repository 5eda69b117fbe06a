#include "create/request.h"

#include <algorithm>

#include "common/log.h"
#include "common/options.h"
#include "common/quote.h"
#include "common/utf8.h"
#include "machines/names.h"

namespace ostrel::create {

OrStop<Request> read_request(const Runtime& rt, const std::string& new_name, bool standalone_host) {
  Request request;
  auto names = machines::machine_names(new_name, rt.args);
  if (!names) return names.stop();
  request.names = std::move(*names);
  request.numbered = option_values(rt.args, "n") != nullptr;
  // The name goes into the clone request as XML text, which cannot carry
  // control characters.
  if (!utf8_without_controls(new_name))
    return stop_with("Error: the new name must be UTF-8 without control characters, not " + quote(new_name) + ".");
  const auto workers = machines::worker_count(rt.args);
  if (!workers) return workers.stop();
  request.workers = *workers;
  auto address_check = check_addressing(rt.args, request.names, standalone_host);
  if (!address_check.error.empty()) return stop_with(address_check.error);
  if (address_check.addressing)
    request.addressing = std::make_shared<const Addressing>(std::move(*address_check.addressing));
  // Any value asks for it; so does the option given last without one, as a
  // new identity asked for and left out would leave the clones alike.
  request.new_identity = option_values(rt.args, "new-identity") != nullptr ||
                         std::find(rt.dropped_options.begin(), rt.dropped_options.end(), "new-identity") !=
                             rt.dropped_options.end();
  return request;
}

OrStop<Existing> sort_existing(const std::vector<std::string>& names, const machines::MachinesByName& held,
                               const std::optional<vim::Object>& template_machine, bool skip_existing) {
  Existing out;
  for (const auto& name : names) {
    const auto& holders = machines::held_by(held, name);
    if (holders.empty()) {
      out.to_make.push_back(name);
      continue;
    }
    if (!skip_existing || holders.size() > 1 || machines::is_template(holders.front(), template_machine))
      return stop_with("Error: " + quote(name) + " already exist.");
    out.left.push_back(name);
  }
  if (!out.left.empty()) log::info("Existing, left as they are: " + machines::name_list(out.left));
  return out;
}

}  // namespace ostrel::create
