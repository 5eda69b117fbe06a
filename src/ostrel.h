#pragma once
// The program object: one instance per run, made on the main thread right
// before `main` is called. Its operations are defined in the files of the
// subsystems that own them (config/, server/, guest/, machines/, create/);
// this header declares the object and its operations only. Its members need
// their types whole, each from its subsystem's own header: the configuration
// record (config/record.h), the plan table (guest/plan_table.h, which needs
// no YAML reader) and the vSphere data (server/vim_types.h).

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
#include "guest/distinct.h"
#include "guest/plan_table.h"
#include "server/vim_types.h"

namespace ostrel {

namespace ssh {
class Shell;
}
namespace guest {
struct Outcome;
struct FixedAddress;
}
namespace machines {
template <class Result>
class Batch;
}
namespace create {
struct MachineResult;
struct MachineJob;
struct Request;
}
struct StopReason;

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
  bool _connect();
  void _console(bool _first_init = false);
  static std::pair<std::vector<std::string>, std::vector<std::string>> _get_vm_ip(
      const vim::Object& vm);
  void _load_yml(bool test = false);
  // Returns the paths of the plans that failed in this phase, in plan order.
  // After the second Ctrl-C it sends no further command and returns.
  std::vector<std::string> _execute_yml(const std::string& name, ssh::Shell& ssh, bool _pre = true);
  std::optional<vim::Object> _clone(const std::string& new_name, const vim::Object& destfolder,
                                    const vim::CloneSpec& clone_spec);
  // Returns where the sequence ended; a failure reading the machine's name
  // or addresses goes to the caller. With `fixed`, the machine was made with
  // that address (and perhaps a guest customization to wait for).
  guest::Outcome _configure(const vim::Object& vm, const guest::FixedAddress* fixed = nullptr);
  void _cache_vms(const std::string& template_name, const vim::Object& datacenter);
  // Returns the status the run ends with: 0 when the command ran and every
  // machine ended ready, 1 when it stopped on an error or a machine did not.
  int _create();
  // Returns 0 when every machine named was removed or not found (some
  // found), 1 otherwise.
  int _destroy();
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
  // Notes why the create command stopped before cloning; returns status 1.
  int stop_before_cloning(const StopReason& reason);
  // Hands the names to make to the workers, each running `job`, and waits
  // until they are done (or Ctrl-C); returns _finish_create's status.
  int start_batch(create::Request request, std::vector<std::string> to_make, const std::vector<std::string>& left,
                  std::shared_ptr<const create::MachineJob> job);
  // What became of every name of the create command, in order: the
  // batch's results, with the skipped names in their places.
  std::vector<create::MachineResult> command_results() const;
  std::unique_ptr<machines::Batch<create::MachineResult>> batch_;  // the create command's machines in work
  // The create command's -o file until it is written, and why the command
  // stopped before cloning (null: it did not, or it has not said).
  std::optional<std::string> results_owed_;
  std::optional<std::string> stop_reason_;
  size_t errors_before_create_ = 0;  // ERROR records logged before the command began
  // What the plans of each machine see as OSTREL_INDEX (its number with -n)
  // and OSTREL_COUNT: set before the workers start, only read by them.
  std::map<std::string, std::string> machine_index_;
  size_t machine_count_ = 1;
  // Every name of the create command, in order, and those it left as they
  // were (-skip-existing); the batch holds the others.
  std::vector<std::string> command_names_;
  std::set<std::string> skipped_;
  // -new-identity: each machine makes its own host keys and machine id.
  // Set before the workers start, only read by them.
  bool new_identity_ = false;
  // Which machine of the run first showed each host key and machine id;
  // shared by the workers, locked inside.
  guest::FirstHolders first_holders_;
};

}  // namespace ostrel
