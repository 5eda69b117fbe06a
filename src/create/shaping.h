#pragma once
// The shape of the new machines, from the options of `create`: CPUs (-cpu),
// memory (-mem), the first adapter's network (-net), the folder that
// receives them (-folder), their notes (-note) and a linked clone from a
// snapshot of the template (-link). Every value is checked, and everything
// it names looked up, before anything is cloned.

#include <optional>
#include <string>
#include <vector>

#include "common/options.h"
#include "common/stop.h"
#include "create/addressing.h"
#include "create/placement.h"
#include "server/vim.h"

namespace ostrel::create {

// The option keys read here, in the order the description names them.
inline constexpr const char* SHAPING_OPTIONS[] = {"cpu", "mem", "net", "folder", "note", "link"};

struct Shape {
  vim::CloneSpec clone_spec;
  vim::MoRef folder;        // receives the new machines
  std::string description;  // "Clone settings: ..."; empty when no option is given
  size_t adapters = 0;      // the template's network adapters, when asked for
};

// What the clone needs to find on the server.
struct ShapeTargets {
  vim::MoRef datacenter;
  vim::MoRef template_vm;
  std::string template_name;
  vim::MoRef vm_folder;  // the datacenter's VM folder
  bool standalone_host = false;  // the server is an ESXi host without vCenter
  // The template's network adapters are counted (the new machines get a
  // fixed address on the first); a template without one is refused.
  bool count_adapters = false;
  int template_cores_per_socket = 0;  // 0: not reported
};

// Reads the options of the table, checks each value and looks up the
// network, folder and snapshot they name (one round trip each). Without any
// of the options (and without `count_adapters`) `base` and the VM folder
// come back as they are, and no call is made; counting the adapters costs
// one round trip unless -net reads the devices anyway. A value that does
// not hold logs one ERROR record and is the stop.
OrStop<Shape> shape(const OptionTable& args, vim::Session& session, const ShapeTargets& targets,
                           vim::CloneSpec base);

// What the command clones from.
struct CloneSource {
  vim::MoRef datacenter;
  vim::MoRef template_vm;
  std::string template_name;
  bool standalone_host = false;  // the server is an ESXi host without vCenter
};

// The command's clone specification in one place: the placement's pool and
// datastore, powered on, shaped by the options (shape; the template's
// adapters counted when the machines get fixed addresses). Then its INFO
// records: the clone settings (and how the addresses go), and the
// addresses of `names`.
OrStop<Shape> shape_clone(const OptionTable& args, vim::Session& session, const CloneSource& source,
                          const Placement& placement, const Addressing* addressing,
                          const std::vector<std::string>& names);

}  // namespace ostrel::create
