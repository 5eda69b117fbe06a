#pragma once
// The program object: one instance per run, made on the main thread right
// before `main` is called. Its operations are defined in the files of the
// subsystems that own them (config/, server/, guest/, create/); this header
// declares the object and its operations only. Its members need their types
// whole, each from its subsystem's own header: the configuration record
// (config/record.h), the plan table (guest/plan_table.h, which needs no YAML
// reader) and the vSphere data (server/vim_types.h).

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/secret.h"
#include "config/record.h"
#include "guest/plan_table.h"
#include "server/vim_types.h"

namespace ostrel {

namespace ssh {
class Shell;
}
namespace guest {
struct Outcome;
}
namespace create {
class Batch;
}

class Ostrel {
 public:
  std::shared_ptr<vim::Session> si;        // session of the latest log-in
  std::optional<vim::ServiceContent> content;
  std::optional<ConfigRecord> config;      // the configuration record
  std::set<std::string> vm_list;           // names of every machine in the datacenter
  std::optional<vim::Object> template_;    // the template found ("template" is a C++ keyword)
  plans::PlanTable cmds;                   // the plan table

  Ostrel();
  ~Ostrel();
  Ostrel(const Ostrel&) = delete;
  Ostrel& operator=(const Ostrel&) = delete;

  // Key derivation: PBKDF2-HMAC-SHA256, 100000 iterations, 32 bytes, returned
  // in base64url with padding (44 characters).
  static Secret generate_key_from_password(const Secret& password, std::string_view salt);
  std::string _encrypt_pass(const Secret& password, bool n = true,
                            std::optional<Secret> passphrase = std::nullopt);
  Secret _decrypt_pass(bool n = true);
  void _load_config();
  bool _connect();
  void _console(bool _first_init = false);
  static std::pair<std::vector<std::string>, std::vector<std::string>> _get_vm_ip(
      const vim::Object& vm);
  void _load_yml(bool test = false);
  // Returns the paths of the plans that failed in this phase, in plan order.
  std::vector<std::string> _execute_yml(const std::string& name, ssh::Shell& ssh, bool _pre = true);
  std::optional<vim::Object> _clone(const std::string& new_name, const vim::Object& destfolder,
                                    const vim::CloneSpec& clone_spec);
  // Returns where the sequence ended; a failure reading the machine's name
  // or addresses goes to the caller.
  guest::Outcome _configure(const vim::Object& vm);
  void _cache_vms(const std::string& template_name, const vim::Object& datacenter);
  // Returns the status the run ends with: 0 when the command ran and every
  // machine ended ready, 1 when it stopped on an error or a machine did not.
  int _create();
  // Returns the status of the command dispatched (0 after an interrupt).
  int main();

  // The first step of the program's end: carries every machine handed to
  // the create command's workers to its end (a Ctrl-C meanwhile leaves out
  // the names not started yet), prints the result table and returns the
  // command's status. Nothing to do (status 0) when no machines are in work.
  int _finish_create();

 private:
  // The variables every session of the machine exports for its plans:
  // OSTREL_NAME, OSTREL_INDEX, OSTREL_COUNT and OSTREL_IPV4.
  std::vector<std::pair<std::string, std::string>> machine_values(const std::string& name,
                                                                  const std::string& ipv4) const;
  std::unique_ptr<create::Batch> batch_;  // the create command's machines in work
  // What the plans of each machine see as OSTREL_INDEX (its number with -n)
  // and OSTREL_COUNT: set before the workers start, only read by them.
  std::map<std::string, std::string> machine_index_;
  size_t machine_count_ = 1;
};

}  // namespace ostrel
