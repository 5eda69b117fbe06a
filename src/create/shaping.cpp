#include "create/shaping.h"

#include <algorithm>

#include "common/log.h"
#include "common/quote.h"
#include "common/utf8.h"
#include "server/clone_shape.h"
#include "server/entity_name.h"

namespace ostrel::create {

namespace {

// What vSphere 8 allows one machine: 768 virtual CPUs, 24 TiB of memory in
// multiples of 4 MiB.
constexpr unsigned long MAX_CPUS = 768;
constexpr unsigned long MIN_MEMORY_MIB = 4;
// 24 * 1024 * 1024 = 25165824 MiB.
constexpr unsigned long MAX_MEMORY_MIB = 24ul * 1024 * 1024;
// The vSphere disk move type that gives the clone child disks on top of the snapshot's disks
// instead of full copies.
constexpr const char* CHILD_DISKS = "createNewChildDiskBacking";

// Null means the option was not given. Further values of the same option are ignored, and a list
// that is present must not be empty, since front() is taken unchecked.
const std::string* first_value(const OptionTable& args, const char* key) {
  const auto* values = option_values(args, key);
  return values ? &values->front() : nullptr;
}

// -cpu and -mem: their values in the configuration change, and their
// words for the description.
Done size_values(const std::string* cpu, const std::string* mem, int template_cores_per_socket,
                 vim::ConfigChange& change, std::vector<std::string>& said) {
  if (cpu) {
    auto n = whole_number(*cpu);
    if (!n || *n < 1 || *n > MAX_CPUS)
      return stop_with("Error: the count after -cpu must be a whole number from 1 to " + std::to_string(MAX_CPUS) +
                       ", not " + quote(*cpu) + ".");
    change.num_cpus = static_cast<int>(*n);
    std::string words = std::to_string(*n) + (*n == 1 ? " CPU" : " CPUs");
    // vSphere refuses CPUs that are no multiple of the cores per socket,
    // which the clone takes from the template unless it sets its own.
    const auto cores = static_cast<unsigned long>(std::max(template_cores_per_socket, 0));
    if (cores > 1 && *n % cores != 0) {
      change.num_cores_per_socket = 1;
      words += " (1 core per socket)";
    }
    said.push_back(words);
  }
  if (mem) {
    auto n = whole_number(*mem);
    if (!n || *n < MIN_MEMORY_MIB || *n > MAX_MEMORY_MIB || *n % 4 != 0)
      return stop_with("Error: the size after -mem must be a whole number of MiB from " +
                       std::to_string(MIN_MEMORY_MIB) + " to " + std::to_string(MAX_MEMORY_MIB) +
                       " and a multiple of 4, not " + quote(*mem) + ".");
    change.memory_mb = static_cast<long long>(*n);
    said.push_back(std::to_string(*n) + " MiB");
  }
  return {};
}

// -net: the template's first adapter on the network named, in the
// configuration change; the template's adapters counted.
Done network_change(vim::Session& session, const ShapeTargets& targets, const std::string& net,
                    vim::ConfigChange& change, Shape& out) {
  auto found = vim::shape::read_networks(session, targets.datacenter, targets.template_vm);
  const vim::shape::Network* network = nullptr;
  for (const auto& n : found.list)
    if (n.name == vim::unescaped_name(net)) {
      network = &n;
      break;
    }
  if (!network) return stop_with("Network not found: " + net);
  vim::NetworkBacking backing;
  if (!network->switch_uuid.empty()) {
    backing.switch_uuid = network->switch_uuid;
    backing.portgroup_key = network->portgroup_key;
  } else if (network->ref.type == "Network") {
    backing.device_name = network->server_name;
    backing.network = network->ref;
  } else {
    return stop_with("Error: the network " + quote(net) + " (" + network->ref.type +
                     ") is not a port group; -net needs a standard or a distributed one.");
  }
  auto nic_edit = vim::shape::first_nic_edit(found, backing);
  if (!nic_edit) return stop_with("Template has no network adapter: " + targets.template_name);
  out.adapters = vim::shape::nic_count(found);
  change.nic_device_xml = std::move(*nic_edit);
  change.network = std::move(backing);
  return {};
}

// -folder: the folder below the VM folder at that path receives the machines.
Done destination_folder(vim::Session& session, const ShapeTargets& targets, const std::string& folder,
                        Shape& out) {
  for (const auto& [ref, path] : vim::shape::read_folders(session, targets.vm_folder))
    if (path == vim::folder_path_form(folder)) {
      out.folder = ref;
      return {};
    }
  return stop_with("Folder not found: " + folder);
}

// -link: a linked clone from the template's one snapshot of that name.
Done linked_snapshot(vim::Session& session, const ShapeTargets& targets, const std::string& link, Shape& out) {
  std::vector<vim::MoRef> named;
  for (const auto& [ref, name] : vim::shape::read_snapshots(session, targets.template_vm))
    if (name == link) named.push_back(ref);
  if (named.empty()) return stop_with("Snapshot not found: " + link);
  if (named.size() > 1)
    return stop_with("Error: the template has " + std::to_string(named.size()) + " snapshots named " + quote(link) +
                     "; -link needs a name only one of them has.");
  out.clone_spec.snapshot = named.front();
  out.clone_spec.location.disk_move_type = CHILD_DISKS;
  return {};
}

}  // namespace

OrStop<Shape> shape(const OptionTable& args, vim::Session& session, const ShapeTargets& targets,
                    vim::CloneSpec base) {
  Shape out{std::move(base), targets.vm_folder, {}};
  const std::string* cpu = first_value(args, "cpu");
  const std::string* mem = first_value(args, "mem");
  const std::string* net = first_value(args, "net");
  const std::string* folder = first_value(args, "folder");
  const std::string* note = first_value(args, "note");
  const std::string* link = first_value(args, "link");
  if (!cpu && !mem && !net && !folder && !note && !link && !targets.count_adapters) return out;

  // The values first, the lookups after them: a typing error costs no round trip.
  std::vector<std::string> said;
  vim::ConfigChange change;
  if (auto sized = size_values(cpu, mem, targets.template_cores_per_socket, change, said); !sized)
    return sized.stop();
  // The note goes into the request as XML text, which cannot carry most
  // control characters: a note that holds one would fail every clone.
  if (note && !utf8_without_controls(*note, "\t\n\r"))
    return stop_with(
        "Error: the text after -note must be UTF-8 without control characters other than tab and line breaks.");
  if (link && targets.standalone_host)
    return stop_with("Error: -link needs a vCenter; a standalone host cannot make linked clones.");

  if (targets.count_adapters && !net) {
    out.adapters = vim::shape::read_nic_count(session, targets.template_vm);
    if (out.adapters == 0) return stop_with("Template has no network adapter: " + targets.template_name);
  }
  if (net) {
    if (auto changed = network_change(session, targets, *net, change, out); !changed) return changed.stop();
    said.push_back("network " + quote(*net));
  }
  if (folder) {
    if (auto found = destination_folder(session, targets, *folder, out); !found) return found.stop();
    said.push_back("folder " + quote(*folder));
  }
  if (link) {
    if (auto linked = linked_snapshot(session, targets, *link, out); !linked) return linked.stop();
    said.push_back("linked clone from snapshot " + quote(*link));
  }
  if (note) {
    change.annotation = *note;
    said.push_back("note " + quote(*note));
  }
  if (cpu || mem || net || note) out.clone_spec.config = std::move(change);

  if (said.empty()) return out;
  out.description = "Clone settings: ";
  for (size_t i = 0; i < said.size(); ++i) out.description += (i ? ", " : "") + said[i];
  return out;
}

OrStop<Shape> shape_clone(const OptionTable& args, vim::Session& session, const CloneSource& source,
                          const Placement& placement, const Addressing* addressing,
                          const std::vector<std::string>& names) {
  const auto base = vim::shape::read_clone_base(session, source.datacenter, source.template_vm);
  auto shaped = shape(args, session,
                      {source.datacenter, source.template_vm, source.template_name, base.vm_folder,
                       source.standalone_host, addressing != nullptr, base.cores_per_socket},
                      vim::CloneSpec{vim::RelocateSpec{placement.datastore, placement.pool}, true});
  if (!shaped) return shaped;
  if (!shaped->description.empty())
    log::info(shaped->description + (addressing ? ", " + route_words(*addressing) : std::string()));
  if (addressing && !names.empty()) log::info(addressing_record(*addressing, names));
  return shaped;
}

}  // namespace ostrel::create
