#pragma once
// The shape of the new machines, from the options of `create`: CPUs (-cpu),
// memory (-mem), the first adapter's network (-net), the folder that
// receives them (-folder), their notes (-note) and a linked clone from a
// snapshot of the template (-link). Every value is checked, and everything
// it names looked up, before anything is cloned.

#include <optional>
#include <string>

#include "common/options.h"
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
// one round trip unless -net reads the devices anyway. A value that does not hold logs one ERROR record and gives
// nullopt.
std::optional<Shape> shape(const OptionTable& args, vim::Session& session, const ShapeTargets& targets,
                           vim::CloneSpec base);

}  // namespace ostrel::create
