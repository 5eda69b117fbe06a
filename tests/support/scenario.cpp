/*
 * Sets up a whole test bench in one constructor: a private network, a pool of guests, a simulator
 * that hands out the guests' addresses, and a work directory holding a key. Tests then write a
 * config and plan files and run ostrel in that directory, in the foreground or as a background
 * child. The constructor writes no config, so a test that needs one calls write_config before the
 * run. The free functions work on text alone: they cut console output and logs into records, times
 * and the final result table, for tests to compare.
 */
#include "support/scenario.h"

#include <ctime>
#include <filesystem>
#include <regex>
#include <ostream>
#include <sstream>

#include "config/envelope.h"
#include "config/json_writer.h"
#include "support/netns.h"

namespace ostrel::test {

namespace fs = std::filesystem;

Scenario::Scenario(ScenarioOptions options) {
  // Must come first: the guests and the simulator share the network their parent is in when they
  // start, and the namespace has to be entered before any thread exists, while the guest pool runs
  // one of its own.
  enter_private_network();
  guests_ = std::make_unique<GuestPool>(options.guests, options.guest_options);
  std::string pool;
  for (int k = 1; k <= options.guests; ++k) pool += (k > 1 ? "," : "") + guests_->ip(k);
  std::vector<std::string> flags = {"-ip-pool", pool, "-reboot-hook", guests_->reboot_hook(), "-identity-hook",
                                    guests_->identity_hook()};
  flags.insert(flags.end(), options.vsim_flags.begin(), options.vsim_flags.end());
  vsim_ = std::make_unique<Vsim>(flags);
  workdir_ = home_.path + "/work";
  fs::create_directories(workdir_);
  guests_->write_key(workdir_);
}

void write_tool_config(const TempHome& home, const Vsim& vsim, const std::string& overrides) {
  ConfigRecord record;
  record["server"] = vsim.host();
  record["user"] = vsim.user();
  // Sealed under the same passphrase that the ostrel runs feed on standard input; with another one
  // the tool could not open the password.
  record["password"] =
      config::seal_envelope(Secret(vsim.password()), Secret(std::string_view(Scenario::PASSPHRASE)));
  record["insecure"] = true;
  record["datacenter"] = vsim.get_json("/vsim/info").value("datacenter", "DC0");
  record["datastore"] = "datastore1";
  record["resource_pool"] = nullptr;
  record["port"] = std::to_string(vsim.port());
  const ConfigRecord changes = ConfigRecord::parse(overrides);
  // Overrides work on top-level keys: a key already present has its whole value replaced, a new
  // one is added, and null is stored as null rather than removing the key.
  for (const auto& [key, value] : changes.items()) record[key] = value;
  fs::create_directories(home.path + "/.ostrel");
  write_file(home.path + "/.ostrel/config.json", config::write_json(record));
}

void Scenario::write_config(const std::string& overrides) { write_tool_config(home_, *vsim_, overrides); }

void Scenario::write_plan(const std::string& name, const std::string& yaml) {
  write_file(workdir_ + "/" + name, yaml);
}

RunResult Scenario::ostrel(std::vector<std::string> args, std::chrono::seconds limit) {
  RunOptions options;
  options.cwd = workdir_;
  options.stdin_text = std::string(PASSPHRASE) + "\n";
  options.limit = limit;
  return home_.ostrel(std::move(args), options);
}

std::unique_ptr<Child> Scenario::start_ostrel(std::vector<std::string> args) {
  RunOptions options;
  options.cwd = workdir_;
  options.stdin_text = std::string(PASSPHRASE) + "\n";
  options.limit = std::chrono::seconds(600);
  return home_.start_ostrel(std::move(args), options);
}

// Takes the first IPv4 record of the machine and looks its address up in the pool. Guests count
// from 1, so 0 means no such record or an address outside the pool. The name becomes part of a
// regular expression.
int Scenario::guest_of(const std::string& console, const std::string& machine) const {
  std::smatch m;
  std::regex re("\\[" + machine + "\\] IPv4: ([0-9.]+)");
  if (!std::regex_search(console, m, re)) return 0;
  for (int k = 1; k <= guests_->size(); ++k)
    if (guests_->ip(k) == m[1].str()) return k;
  return 0;
}

std::string Scenario::creation_log(const std::string& file) const {
  return read_file(home_.path + "/.ostrel/logs/by-new_name/" + file);
}

std::vector<std::string> record_texts(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  // The whole line must match, so trace lines without a time stamp are dropped. "2024-01-02
  // 03:04:05.678 | INFO | done" yields "INFO | done".
  const std::regex head("^\r?\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{3} \\| (.*)$");
  std::smatch m;
  for (std::string line; std::getline(in, line);)
    if (std::regex_match(line, m, head)) out.push_back(m[1].str());
  return out;
}

std::vector<std::string> records_of(const std::string& text, const std::string& machine) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string line;
  const std::string tag = "| [" + machine + "] ";
  while (std::getline(in, line))
    if (line.find(tag) != std::string::npos) out.push_back(line.substr(line.find(tag) + 2));
  return out;
}

double record_time(const std::string& line) {
  static const std::regex stamp(R"((\d{4})-(\d\d)-(\d\d) (\d\d):(\d\d):(\d\d)\.(\d{3})(\x1b\[0m)? \|)");
  std::smatch m;
  if (!std::regex_search(line, m, stamp)) return -1;
  std::tm t{};
  t.tm_year = std::stoi(m[1]) - 1900;
  t.tm_mon = std::stoi(m[2]) - 1;
  t.tm_mday = std::stoi(m[3]);
  t.tm_hour = std::stoi(m[4]);
  t.tm_min = std::stoi(m[5]);
  t.tm_sec = std::stoi(m[6]);
  // The stamp is read as if it were UTC, whatever the machine's zone, so results serve for
  // differences between records. 1970-01-01 00:01:05.250 gives 65.25.
  return static_cast<double>(timegm(&t)) + std::stoi(m[7]) / 1000.0;
}

double record_time(const std::string& text, const std::string& part) {
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (line.find(part) != std::string::npos) {
      const double t = record_time(line);
      // A line that holds the part but no stamp is passed over, and the search goes on.
      if (t >= 0) return t;
    }
  return -1;
}

ResultTable result_table_of(const std::string& console) {
  ResultTable table;
  std::vector<std::string> lines;
  std::istringstream in(console);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  // The line count stands for "no header". The loop below does not stop at a match, so the last
  // header wins.
  size_t header = lines.size();
  for (size_t i = 0; i < lines.size(); ++i)
    if (lines[i].starts_with("NAME ") && lines[i].find(" IPV4 ") != std::string::npos) header = i;
  if (header == lines.size()) return table;
  table.found = true;
  const std::string& h = lines[header];
  // The header's offsets set the column bounds for each row, so cells may contain spaces. Without
  // a ROOT PASSWORD heading the outcome runs to the line's end and the password stays empty.
  const size_t ip_at = h.find("IPV4"), outcome_at = h.find("OUTCOME"), password_at = h.find("ROOT PASSWORD");
  auto column = [](const std::string& line, size_t from, size_t to) {
    if (from >= line.size()) return std::string();
    std::string text = line.substr(from, to == std::string::npos ? std::string::npos : to - from);
    while (!text.empty() && text.back() == ' ') text.pop_back();
    return text;
  };
  // Rows up to the counts line, which ends the output.
  size_t i = header + 1;
  // Stops one short of the end: three lines after the header make two rows and the counts. With
  // none after it, both stay empty.
  for (; i + 1 < lines.size(); ++i)
    table.rows.push_back({column(lines[i], 0, ip_at), column(lines[i], ip_at, outcome_at),
                          column(lines[i], outcome_at, password_at),
                          column(lines[i], password_at, std::string::npos)});
  if (i < lines.size()) table.counts = lines[i];
  // Every line after the header is a row or the counts: no record among them.
  table.at_end = true;
  for (size_t k = header + 1; k < lines.size(); ++k)
    if (lines[k].find(" | ") != std::string::npos) table.at_end = false;
  return table;
}

std::ostream& operator<<(std::ostream& out, const TableRow& row) {
  return out << "{" << row.name << " | " << row.ipv4 << " | " << row.outcome << " | " << row.password << "}";
}

}  // namespace ostrel::test
