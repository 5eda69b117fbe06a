#pragma once
// The program object: one instance per run, made on the main thread right
// before `main` is called. It holds what the commands share (the session,
// the configuration record, the inventory, the plan table) and, while
// create runs, that command's run state. Its operations, one file per
// command beside this one, are short: each calls a subsystem function with
// the state it needs as arguments, so that no subsystem knows this object.

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/secret.h"
#include "common/stop.h"
#include "config/record.h"
#include "guest/plan_table.h"
#include "server/vim_types.h"

namespace ostrel {

namespace ssh {
class Shell;
}
namespace guest {
struct Outcome;
struct MachineContext;
}  // namespace guest
namespace create {
class Run;
}

class Ostrel {
 public:
  std::shared_ptr<vim::Session> si;        // session of the latest log-in
  std::optional<vim::ServiceContent> content;
  std::optional<ConfigRecord> config;      // the configuration record
  std::set<std::string> vm_list;           // names of every machine in the datacenter
  // The same machines under their names (a name may be held by several),
  // each with whether it is a template.
  std::map<std::string, std::vector<vim::ScannedMachine>> vm_by_name;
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
  // Logs in with the record; tests true when the session is open, else
  // holds why not (its ERROR record's text).
  Done _connect();
  void _console(bool _first_init = false);
  static std::pair<std::vector<std::string>, std::vector<std::string>> _get_vm_ip(
      const vim::Object& vm);
  void _load_yml(bool test = false);
  // Returns the paths of the plans that failed in this phase, in plan order.
  // After the second Ctrl-C it sends no further command and returns.
  std::vector<std::string> _execute_yml(const std::string& name, ssh::Shell& ssh, bool _pre = true);
  std::optional<vim::Object> _clone(const std::string& new_name, const vim::Object& destfolder,
                                    const vim::CloneSpec& clone_spec);
  // Returns where the sequence ended on the machine `vm`, which is
  // `machine.name`; a failure reading the machine's UUID or addresses goes
  // to the caller.
  guest::Outcome _configure(const vim::Object& vm, const guest::MachineContext& machine);
  void _cache_vms(const std::string& template_name, const vim::Object& datacenter);
  // Returns the status the run ends with: 0 when the command ran and every
  // machine ended ready, 1 when it stopped on an error or a machine did not.
  int _create();
  // Returns 0 when every machine named was removed or not found (some
  // found), 1 otherwise.
  int _destroy();
  // Returns the status of the command dispatched (0 after an interrupt).
  int main();

  // The first step of the program's end: when create runs, asks its run to
  // finish (the machines in work carried to their end, the result table,
  // the -o file) and returns the command's status. Nothing to do (status
  // 0) otherwise.
  int _finish_create();

 private:
  std::unique_ptr<create::Run> run_;  // the create command's run state, while it runs
};

}  // namespace ostrel
