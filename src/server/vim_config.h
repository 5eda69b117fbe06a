#pragma once
// Calls on one machine's configuration over a session: the MAC addresses of
// its network adapters together with the keys of its extraConfig (one
// property read), options set in its extraConfig (ReconfigVM_Task), its
// power-on (PowerOnVM_Task), and following a task to its end.

#include <string>
#include <string_view>
#include <vector>

#include "server/vim.h"

namespace ostrel::vim {

// One option of a machine's extraConfig, sent as text.
struct ExtraOption {
  std::string key;
  std::string value;
};

// What one read of a machine's adapters and extraConfig gives.
struct AdapterRead {
  std::vector<std::string> macs;  // of each network adapter, in device order ("" where unset)
  // Keys of the extraConfig that begin with the prefix asked for, in the
  // server's order. Their values are not kept: guestinfo may hold secrets.
  std::vector<std::string> option_keys;
};

// The MACs of `vm`'s network adapters and the keys of its extraConfig that
// begin with `key_prefix`, in one property read.
AdapterRead read_adapters(Session& session, const MoRef& vm, std::string_view key_prefix);
// Starts ReconfigVM_Task setting `options` in `vm`'s extraConfig; returns
// the task at once.
MoRef set_extra_config(Session& session, const MoRef& vm, const std::vector<ExtraOption>& options);
// Starts PowerOnVM_Task; returns the task at once.
MoRef power_on(Session& session, const MoRef& vm);
// Reads the task's info at once, then once a second while it is queued or
// running; answers the last read.
TaskInfo follow_task(Session& session, const MoRef& task);

namespace wire {
// extraConfig elements of a VirtualMachineConfigSpec, one per option, each
// value typed as xsd:string.
std::string extra_config_xml(const std::vector<ExtraOption>& options);
std::string set_extra_config_body(const MoRef& vm, const std::vector<ExtraOption>& options);
std::string power_on_body(const MoRef& vm);
// The adapters' MACs of a config.hardware.device <val> and the keys of a
// config.extraConfig <val> (either may be null) that begin with `key_prefix`.
AdapterRead adapter_read(pugi::xml_node devices, pugi::xml_node extra_config, std::string_view key_prefix);
}  // namespace wire

}  // namespace ostrel::vim
