#pragma once
// A whole creation scenario for end-to-end tests: the vSphere simulator, real
// test guests whose addresses the simulator hands to the clones, a temporary
// home holding a configuration for them, and a working directory with the
// key file "rsa" where the tool runs.

#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

#include "support/guests.h"
#include "support/process.h"
#include "support/vsim.h"

namespace ostrel::test {

struct ScenarioOptions {
  int guests = 3;
  std::vector<std::string> vsim_flags;  // on top of the addresses, the reboot and the identity hook
  GuestOptions guest_options;
};

class Scenario {
 public:
  static constexpr const char* PASSPHRASE = "demo passphrase";

  explicit Scenario(ScenarioOptions options = {});

  // Writes ~/.ostrel/config.json; `overrides` replace or add keys (a JSON
  // object text such as {"datacenter": "DC1"}).
  void write_config(const std::string& overrides = "{}");
  // Writes a plan file into the working directory.
  void write_plan(const std::string& name, const std::string& yaml);
  // Runs ostrel in the working directory, the passphrase on standard input.
  RunResult ostrel(std::vector<std::string> args, std::chrono::seconds limit = std::chrono::seconds(600));
  std::unique_ptr<Child> start_ostrel(std::vector<std::string> args);

  // The guest number whose address the console showed for `machine`, or 0.
  int guest_of(const std::string& console, const std::string& machine) const;
  std::string creation_log(const std::string& file) const;

  GuestPool& guests() { return *guests_; }
  Vsim& vsim() { return *vsim_; }
  const TempHome& home() const { return home_; }
  const std::string& workdir() const { return workdir_; }

 private:
  std::unique_ptr<GuestPool> guests_;
  std::unique_ptr<Vsim> vsim_;
  TempHome home_;
  std::string workdir_;
};

// Writes ~/.ostrel/config.json in `home` for the simulator (its host, port,
// user and sealed password, under the passphrase Scenario::PASSPHRASE);
// `overrides` replace or add keys.
void write_tool_config(const TempHome& home, const Vsim& vsim, const std::string& overrides = "{}");

// The record texts ("LEVEL    | message") of every line of a log or
// console that is a record.
std::vector<std::string> record_texts(const std::string& text);

// The lines of `text` that hold "[{machine}] ".
std::vector<std::string> records_of(const std::string& text, const std::string& machine);

// The time a record line ("YYYY-MM-DD HH:MM:SS.mmm | ...", colours around
// the time allowed) was written, in seconds, its date included, so that two
// records either side of midnight are the right time apart; -1 for a line
// that is no record.
double record_time(const std::string& line);
// The time of the first record of `text` that holds `part`; -1 for none.
double record_time(const std::string& text, const std::string& part);

// The result table that ends a create command's console output, read by the
// columns of its header line.
struct TableRow {
  std::string name, ipv4, outcome, password;
  bool operator==(const TableRow&) const = default;
};
struct ResultTable {
  bool found = false;      // a header line was there
  bool at_end = false;     // nothing but the table follows the header
  std::vector<TableRow> rows;
  std::string counts;      // the last line
};
ResultTable result_table_of(const std::string& console);
std::ostream& operator<<(std::ostream& out, const TableRow& row);

}  // namespace ostrel::test
