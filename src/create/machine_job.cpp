#include "create/machine_job.h"

#include "common/failure.h"
#include "common/log.h"
#include "guest/cloud_init_boot.h"

namespace ostrel::create {

namespace {

// What cloud-init sets the first adapter of the machine `name` to.
guest::StaticNetwork static_network(const Addressing& addressing, const std::string& name) {
  return {*addressing.address_of(name), addressing.prefix, addressing.gateway, addressing.dns, addressing.domain};
}

}  // namespace

vim::CloneSpec spec_for(const vim::CloneSpec& base, const Addressing* addressing, const std::string& name,
                        size_t adapters) {
  vim::CloneSpec spec = base;
  if (!addressing) return spec;
  if (addressing->route == AddressRoute::Customization)
    spec.customization = customization_for(*addressing, name, adapters);
  if (addressing->route == AddressRoute::CloudInit) spec.power_on = false;
  return spec;
}

std::optional<guest::FixedAddress> fixed_for(const Addressing* addressing, const std::string& name) {
  if (!addressing) return std::nullopt;
  return guest::FixedAddress{*addressing->address_of(name), addressing->route == AddressRoute::Customization};
}

guest::MachineContext context_for(const MachineJob& job, const std::string& name) {
  auto index = job.index.find(name);
  return {name,
          *job.plans,
          index == job.index.end() ? std::string() : index->second,
          job.count,
          job.new_identity,
          job.first_holders.get(),
          fixed_for(job.addressing.get(), name)};
}

MachineResult make_machine(const MachineJob& job, const std::string& name) {
  using Stage = MachineResult::Stage;
  MachineResult result;
  result.name = name;
  result.stage = Stage::Cloning;
  const Addressing* addressing = job.addressing.get();
  const bool by_cloud_init = addressing && addressing->route == AddressRoute::CloudInit;
  bool made = false;
  try {
    vim::CloneSpec spec = spec_for(job.base, addressing, name, job.adapters);
    if (job.placement) {
      spec = job.placement->spec_for(name, std::move(spec));
      job.placement->log_choices(name);
    }
    if (auto vm = job.clone(name, job.destfolder, spec)) {
      made = true;
      result.vm = vm->ref;
      // Each machine's instance id is its name and this run's id.
      if (by_cloud_init &&
          !guest::boot_with_metadata(*vm, name, name + "-" + job.run_id, static_network(*addressing, name)))
        return result;
      result.stage = Stage::Configuring;
      result.outcome = job.configure(*vm, context_for(job, name));
      result.stage = Stage::Configured;
    }
  } catch (const Stopped&) {
    // The second Ctrl-C in a server task of the machine, which is left to
    // the server (the clone says so for its own).
    if (made && result.stage == Stage::Cloning)
      log::warning("[" + name + "] Interrupted; the server's task in work goes on, and the machine is left as it is");
    result.outcome.end = guest::End::Interrupted;
  } catch (const std::exception& e) {
    log::error_trace_prefixed("[" + name + "] ", e);
  }
  return result;
}

}  // namespace ostrel::create
