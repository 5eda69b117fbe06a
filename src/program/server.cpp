// The program object's operations on the server: the log-in, the inventory
// scan and the clone.

#include "common/failure.h"
#include "machines/scan.h"
#include "program/ostrel.h"
#include "server/clone.h"
#include "server/connect.h"

namespace ostrel {

Done Ostrel::_connect() {
  auto fresh = vim::connect(config, [this] { return _decrypt_pass(); }, si);
  if (!fresh) return fresh.stop();
  content = std::move(*fresh);
  return {};
}

void Ostrel::_cache_vms(const std::string& template_name, const vim::Object& datacenter) {
  machines::Inventory inventory = machines::scan_inventory(datacenter, template_name);
  vm_list = std::move(inventory.names);
  vm_by_name = std::move(inventory.by_name);
  template_ = std::move(inventory.template_machine);
}

std::optional<vim::Object> Ostrel::_clone(const std::string& new_name, const vim::Object& destfolder,
                                          const vim::CloneSpec& clone_spec) {
  if (!template_ || !template_->session) throw ValueError("no template machine to clone from");
  return vim::clone_machine(*template_, new_name, destfolder, clone_spec);
}

}  // namespace ostrel
