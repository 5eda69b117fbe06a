// The clone task: start the server's clone of the template and follow the
// task until it ends. A standalone ESXi host cannot clone (it answers
// NotSupported): there the machine is made by the copy route instead. A
// vCenter that refuses a clone refuses it like any other clone start.

#include "server/clone.h"

#include "common/clock.h"
#include "common/failure.h"
#include "common/log.h"
#include "common/quote.h"
#include "server/copy_route.h"
#include "server/vim.h"

namespace ostrel::vim {

namespace {
constexpr clock::Seconds POLL_INTERVAL{1.0};

// What a standalone ESXi host names itself in the service content.
constexpr const char* STANDALONE_HOST_API = "HostAgent";
}

std::optional<Object> clone_machine(const Object& tmpl, const std::string& new_name, const Object& destfolder,
                                    const CloneSpec& clone_spec) {
  Session& session = *tmpl.session;

  std::string template_name = session.read_names({tmpl.ref}).front();
  log::info("[" + new_name + "] Cloning from " + quote(template_name));

  std::optional<MoRef> started;
  try {
    started = session.clone_vm(tmpl.ref, destfolder.ref, new_name, clone_spec);
  } catch (const ServerFault& f) {
    if (f.fault_type() != "NotSupported" || session.content().api_type != STANDALONE_HOST_API) throw;
  }
  if (!started) {
    log::info("[" + new_name + "] Host cannot clone; copying the template's disks");
    auto made = copy_route::make(session, tmpl.ref, new_name, destfolder.ref, clone_spec);
    if (!made.vm) {
      log::error("Error while cloning");
      if (made.refusal)
        log::error_trace(*made.refusal);
      else
        log::error(log::outside(made.error_text));
      return std::nullopt;
    }
    log::success("[" + new_name + "] Cloned");
    return session.object(*made.vm);
  }
  const MoRef& task = *started;
  TaskInfo info = session.task_info(task);
  while (info.state == "queued" || info.state == "running") {
    try {
      clock::pause(POLL_INTERVAL);
    } catch (const Stopped&) {
      // The clone is the server's to finish: cancelling could leave half a
      // machine behind, and the operator may still want the finished one.
      log::warning("[" + new_name + "] Interrupted; the server's clone task " + log::outside(task.value) +
                   " goes on, and the machine it makes is left as it is");
      throw;
    }
    info = session.task_info(task);
  }
  info = session.task_info(task);
  if (info.state != "success") {
    log::error("Error while cloning");
    log::error(log::outside(info.error_text));
    return std::nullopt;
  }
  if (!info.result)
    throw ProtocolError("the clone task of " + quote(new_name) +
                            " succeeded without naming the new machine");
  log::success("[" + new_name + "] Cloned");
  return session.object(*info.result);
}

}  // namespace ostrel::vim
