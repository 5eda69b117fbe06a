/*
 * Logs a program in to the simulator and walks its inventory down from the root folder to fill in
 * a clone specification. The datacenter has to be found first, since the VM folder, the datastore
 * and the compute resource are all read from it.
 */
#include "support/clone_program.h"

#include <unistd.h>

#include "common/log.h"
#include "server/vim.h"
#include "support/process.h"
#include "support/session.h"
#include "support/vsim.h"

namespace ostrel::test {

CloneProgram::CloneProgram(const Vsim& sim, const std::string& template_name) {
  log_path_ = std::filesystem::temp_directory_path() /
              ("clone-program-" + std::to_string(getpid()) + ".log");
  // The name differs by process only, so a file left under the same pid must go before the sink
  // opens it.
  std::filesystem::remove(log_path_);
  log::reset_sinks();
  log::add_file_sink(log_path_);

  program.si = log_in(sim);
  program.content = program.si->content();
  auto& s = *program.si;
  for (const auto& [ref, name] : s.read_refs_with_names(s.content().root_folder, "childEntity"))
    if (ref.type == "Datacenter") datacenter = ref;
  vim::MoRef vm_folder = *s.read_ref(datacenter, "vmFolder");
  destfolder = s.object(vm_folder);
  vim::MoRef view = s.create_container_view(vm_folder, {"VirtualMachine"}, true);
  for (const auto& [ref, name] : s.view_objects_with_names(view, "VirtualMachine"))
    if (name == template_name) program.template_ = s.object(ref);
  s.destroy_view(view);
  for (const auto& [ref, name] : s.read_refs_with_names(datacenter, "datastore"))
    if (name == "datastore1") spec.location.datastore = ref;
  vim::MoRef compute = s.read_refs(*s.read_ref(datacenter, "hostFolder"), "childEntity").at(0);
  spec.location.pool = *s.read_ref(compute, "resourcePool");
  spec.power_on = true;
}

CloneProgram::~CloneProgram() {
  // An exception leaving a destructor would end the process, so a failed logout is swallowed and
  // the clean-up below still runs.
  try {
    program.si->logout();
  } catch (...) {
  }
  log::reset_sinks();
  std::filesystem::remove(log_path_);
}

std::string CloneProgram::log_text() const { return read_file(log_path_.string()); }

}  // namespace ostrel::test
