/*
 * Collects what a create command would do and prints it as one report with a verdict, instead of
 * cloning. The constructor notes the log's error count; faults found later, here or in the
 * command's lookups, count against the run by being logged as ERROR records. check_files and
 * add_lines store words for the report, which finish prints once the lookups are through. If the
 * command stops earlier, the destructor prints a shorter report, and finished_ keeps the two from
 * both printing.
 */
#include "create/check.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <filesystem>

#include "common/failure.h"
#include "common/log.h"
#include "common/output.h"
#include "common/paths.h"
#include "common/quote.h"
#include "guest/key_file_mode.h"
#include "guest/plans.h"
#include "guest/ssh.h"

namespace ostrel::create {

namespace {

// Only exactly 1 takes the singular, so an empty block reads "0 steps".
std::string counted(size_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& item : items) out += (out.empty() ? "" : ", ") + item;
  return out;
}

// The directory a file of the command would be made in must take a new
// file, and a file it rewrites (`read_old`) must be one that can be read.
// One ERROR record, naming `what`, for each fault; true when there was none.
bool check_destination(const std::string& what, const std::string& path, bool read_old) {
  namespace fs = std::filesystem;
  // A path ending in a slash, such as "out/", has an empty filename and is refused here.
  if (path.empty() || fs::path(path).filename().empty()) {
    log::error(what + ": " + quote(path) + " names no file");
    return false;
  }
  // Passing an error code keeps the file queries from throwing; one that fails simply reads as
  // false.
  std::error_code ec;
  // A link is followed: the file it names is the one replaced.
  const fs::path target = read_old && fs::is_symlink(path, ec) ? fs::weakly_canonical(path, ec) : fs::path(path);
  fs::path dir = target.parent_path();
  // A bare name such as "out.csv" has an empty parent, and access() on an empty path fails, so the
  // current directory is named outright.
  if (dir.empty()) dir = ".";
  // Making a file needs both write and search permission on its directory.
  if (::access(dir.c_str(), W_OK | X_OK) != 0) {
    // Copied at once, since building the message may change errno.
    const int err = errno;
    log::error(what + ": cannot make " + quote(path) + " in " + quote(dir.string()) + ": " + std::strerror(err));
    return false;
  }
  if (fs::is_directory(target, ec)) {
    log::error(what + ": " + quote(path) + " is a directory");
    return false;
  }
  // A file that does not exist yet is no fault; only one already there must be readable.
  if (read_old && fs::exists(target, ec) && ::access(target.c_str(), R_OK) != 0) {
    const int err = errno;
    log::error(what + ": cannot read " + quote(path) + ": " + std::strerror(err));
    return false;
  }
  return true;
}

}  // namespace

bool check_requested(const Runtime& rt) { return flag_given(rt.args, rt.dropped_options, "check"); }

// The table is held by reference and read when the report is made, so plans loaded after this
// constructor are seen. It must outlive this object.
CheckRun::CheckRun(bool active, const plans::PlanTable& cmds) : active_(active), cmds_(cmds) {
  if (!active_) return;
  // Errors logged before this point stay out of the verdict.
  errors_at_start_ = log::error_count();
  log::info("Check run: everything up to the clone is checked; nothing is cloned, no guest is touched");
}

CheckRun::~CheckRun() {
  // An exception on its way out already tells why the command ended. The catch below is needed
  // because an exception leaving a destructor would end the program.
  if (!active_ || finished_ || std::uncaught_exceptions() > 0) return;
  try {
    report(nullptr, "", 0, {});
  } catch (const std::exception&) {
    // The report is help for the operator; the command has ended already.
  }
}

void CheckRun::check_files(const Runtime& rt, const std::string& key_file) {
  if (!active_) return;
  // A key file that cannot be read becomes an ERROR record rather than ending the command, so the
  // destinations below are still checked.
  try {
    key_words_ = key_file + " (" + ssh::read_key_file(key_file) + ")";
    guest::warn_if_key_file_exposed(key_file);
  } catch (const std::exception& e) {
    log::error(e.what());
    key_words_ = key_file + " (not usable)";
  }
  // The result can be dropped: the ERROR record already counts towards the verdict.
  if (const auto* o = option_values(rt.args, "o")) check_destination("Results file", o->front(), false);
  if (const auto* k = option_values(rt.args, "known-hosts"))
    known_hosts_words_ = k->front() + (check_destination("known_hosts file", k->front(), true)
                                           ? " (can be written)"
                                           : " (cannot be written)");
  if (const auto* f = option_values(rt.args, "f")) named_plans_ = *f;
}

void CheckRun::add_lines(std::vector<std::string> lines) {
  if (!active_) return;
  extra_lines_.insert(extra_lines_.end(), lines.begin(), lines.end());
}

std::vector<std::string> describe_phase(const plans::PlanTable& cmds, const std::string& key) {
  std::vector<std::string> lines;
  // Plans are named by their path: two site.yml in different folders are
  // told apart.
  for (const auto& [file, document] : cmds.entries()) {
    // The try stands inside the loop, so one failing plan does not hide the others.
    try {
      // One budget serves all parsing of one plan and starts afresh for the next.
      plans::Budget budget;
      auto value = plans::phase(document, key);
      if (!value) {
        lines.push_back("  " + file + ": no " + key + " blocks");
        continue;
      }
      // Held back until the whole plan has been read, because the plan's own line comes first and
      // needs the totals: blocks of 2 and 3 steps give "2 blocks, 5 steps" above their two lines.
      // A plan that throws midway leaves only its "would fail" line.
      std::vector<std::string> block_lines;
      size_t steps = 0;
      const auto blocks = plans::blocks(*value, budget);
      for (const auto& [block, items] : blocks) {
        const size_t count = plans::commands(block, items, budget).size();
        steps += count;
        block_lines.push_back("    " + block + ": " + counted(count, "step", "steps"));
      }
      lines.push_back("  " + file + ": " + counted(blocks.size(), "block", "blocks") + ", " +
                      counted(steps, "step", "steps"));
      lines.insert(lines.end(), block_lines.begin(), block_lines.end());
    } catch (const std::exception& e) {
      log::error("[YML] " + file + ": the " + key + " phase would fail: " + describe(e));
      lines.push_back("  " + file + ": would fail (" + describe(e) + ")");
    }
  }
  if (lines.empty()) lines.push_back("  none");
  return lines;
}

std::vector<std::string> clone_settings(const OptionTable& args, const Placement& placement, const Shape& shaped,
                                        const Addressing* addressing) {
  std::vector<std::string> settings = placement.settings;
  if (!option_values(args, "folder")) settings.push_back("the datacenter's VM folder");
  const std::string shaping_words = "Clone settings: ";
  // The report puts the same words in front of the joined list, so they are cut off here. A
  // description that starts otherwise adds nothing.
  if (shaped.description.starts_with(shaping_words))
    settings.push_back(shaped.description.substr(shaping_words.size()));
  if (addressing) settings.push_back(route_words(*addressing));
  const bool by_cloud_init = addressing && addressing->route == AddressRoute::CloudInit;
  settings.push_back(by_cloud_init ? "powered on once the cloud-init metadata is written" : "powered on");
  return settings;
}

int CheckRun::finish(const std::vector<std::string>& names, const std::string& template_name,
                     size_t workers, const std::vector<std::string>& clone_settings) {
  if (!active_) return 0;
  return report(&names, template_name, workers, clone_settings);
}

int CheckRun::report(const std::vector<std::string>* names, const std::string& template_name,
                     size_t workers, const std::vector<std::string>& clone_settings) {
  // Set before anything can throw, so the destructor never starts a second report.
  finished_ = true;
  std::vector<std::string> lines;
  // Null names mean the command stopped early; the lines that depend on the lookups are then left
  // out.
  if (names) {
    lines.push_back("Machines (" + std::to_string(names->size()) + "): " +
                    (names->empty() ? std::string("none") : joined(*names)));
    lines.push_back("Template: " + template_name);
    lines.push_back("Clone settings: " + joined(clone_settings));
    lines.insert(lines.end(), extra_lines_.begin(), extra_lines_.end());
    lines.push_back("Machines at once: " + std::to_string(workers));
  }
  // The phases are described even after a failed lookup: their errors are
  // worth knowing before the next try.
  auto before = describe_phase(cmds_, "before-reboot");
  auto after = describe_phase(cmds_, "after-reboot");
  lines.push_back("Plans before the reboot:");
  lines.insert(lines.end(), before.begin(), before.end());
  lines.push_back("Plans after the reboot:");
  lines.insert(lines.end(), after.begin(), after.end());
  // The plans named but not in the table: their loading failed (an error
  // above says why) or stopped before them. The table holds each path in
  // its normal form.
  std::vector<std::string> not_loaded;
  for (const auto& named : named_plans_) {
    bool loaded = false;
    for (const auto& [path, document] : cmds_.entries())
      if (path == normal_form(named)) loaded = true;
    if (!loaded) not_loaded.push_back(named);
  }
  if (!not_loaded.empty()) lines.push_back("Plans not loaded: " + joined(not_loaded));
  if (!key_words_.empty()) lines.push_back("Key file: " + key_words_);
  if (!known_hosts_words_.empty()) lines.push_back("known_hosts file: " + known_hosts_words_);

  // Must come after both describe_phase calls, whose errors count too. With 2 errors at the start
  // and 5 now, the verdict says 3.
  const size_t failed = log::error_count() - errors_at_start_;
  std::string verdict =
      failed == 0 ? "Check passed: create would clone " + counted(names ? names->size() : 0, "machine", "machines")
                  : "Check failed: " + counted(failed, "error", "errors") + "; create would not go";
  lines.push_back(verdict);
  std::string text;
  for (const auto& line : lines) text += line + "\n";
  print(text);
  log::info("Check run ended. " + verdict + "; nothing was cloned");
  return failed == 0 ? 0 : 1;
}

}  // namespace ostrel::create
