/*
 * Writes the XML for calls on one virtual machine, sends it over a session and reads what comes
 * back. The two functions that start a task return its reference without waiting, so a caller
 * hands that reference to follow_task and looks at the state it returns to learn the outcome. The
 * functions in wire take no session and work on strings and XML nodes alone.
 */
#include "server/vim_config.h"

#include "common/clock.h"
#include "common/failure.h"
#include "server/clone_shape.h"
#include "server/vim_wire.h"
#include "server/xml.h"

namespace ostrel::vim {

namespace {

constexpr clock::Seconds POLL_INTERVAL{1.0};

MoRef task_of(const pugi::xml_document& answer) {
  return xml::moref(answer.document_element().child("returnval"));
}

}  // namespace

namespace wire {

std::string extra_config_xml(const std::vector<ExtraOption>& options) {
  // Each value is an xsd:anyType and must say its type.
  std::string b;
  for (const auto& o : options) {
    b += "<extraConfig xsi:type=\"OptionValue\">";
    xml::append_element(b, "key", o.key);
    b += "<value xsi:type=\"xsd:string\">";
    // Escaped, since an option's text may hold characters such as < or & that would break the
    // surrounding element.
    xml::append_escaped(b, o.value);
    b += "</value></extraConfig>";
  }
  return b;
}

std::string set_extra_config_body(const MoRef& vm, const std::vector<ExtraOption>& options) {
  std::string b;
  xml::append_moref(b, "_this", vm);
  b += "<spec>" + extra_config_xml(options) + "</spec>";
  return b;
}

std::string power_on_body(const MoRef& vm) {
  std::string b;
  xml::append_moref(b, "_this", vm);
  return b;
}

AdapterRead adapter_read(pugi::xml_node devices, pugi::xml_node extra_config, std::string_view key_prefix) {
  AdapterRead out;
  for (pugi::xml_node d : devices.children("VirtualDevice"))
    if (shape::is_nic(d)) out.macs.push_back(xml::child_text(d, "macAddress"));
  for (pugi::xml_node o : extra_config.children("OptionValue")) {
    std::string key = xml::child_text(o, "key");
    // An empty prefix matches every key.
    if (key.starts_with(key_prefix)) out.option_keys.push_back(std::move(key));
  }
  return out;
}

}  // namespace wire

AdapterRead read_adapters(Session& session, const MoRef& vm, std::string_view key_prefix) {
  AdapterRead out;
  // Tells a machine reported with no adapters and no matching keys, which is a valid empty answer,
  // from one that was not reported at all.
  bool seen = false;
  session.retrieve({{vm.type, {"config.hardware.device", "config.extraConfig"}}}, {{vm, false, std::nullopt}},
                   [&](const wire::ObjectContent& c) {
                     if (c.obj != vm) return;
                     seen = true;
                     out = wire::adapter_read(c.find("config.hardware.device"), c.find("config.extraConfig"),
                                              key_prefix);
                   });
  if (!seen) throw ProtocolError("the server did not report the new machine's configuration");
  return out;
}

MoRef set_extra_config(Session& session, const MoRef& vm, const std::vector<ExtraOption>& options) {
  return task_of(session.call("ReconfigVM_Task", wire::set_extra_config_body(vm, options)));
}

MoRef power_on(Session& session, const MoRef& vm) {
  return task_of(session.call("PowerOnVM_Task", wire::power_on_body(vm)));
}

TaskInfo follow_task(Session& session, const MoRef& task) {
  TaskInfo info = session.task_info(task);
  // Any other state ends the loop, failure included, so the caller must check state and not take a
  // return as success.
  while (info.state == "queued" || info.state == "running") {
    clock::pause(POLL_INTERVAL);
    info = session.task_info(task);
  }
  return info;
}

}  // namespace ostrel::vim
