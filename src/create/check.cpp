#include "create/check.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <filesystem>

#include "common/failure.h"
#include "common/log.h"
#include "common/output.h"
#include "common/quote.h"
#include "guest/plans.h"
#include "guest/ssh.h"

namespace ostrel::create {

namespace {

std::string counted(size_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& item : items) out += (out.empty() ? "" : ", ") + item;
  return out;
}

// The directory a results file would be made in must take a new file.
void check_results_destination(const std::string& path) {
  namespace fs = std::filesystem;
  fs::path dir = fs::path(path).parent_path();
  if (dir.empty()) dir = ".";
  if (path.empty() || fs::path(path).filename().empty()) {
    log::error("Results file: " + quote(path) + " names no file");
    return;
  }
  if (::access(dir.c_str(), W_OK | X_OK) != 0) {
    const int err = errno;
    log::error("Results file: cannot make " + quote(path) + " in " + quote(dir.string()) + ": " +
               std::strerror(err));
    return;
  }
  std::error_code ec;
  if (fs::is_directory(path, ec)) log::error("Results file: " + quote(path) + " is a directory");
}

}  // namespace

bool check_requested(const Runtime& rt) {
  if (option_values(rt.args, "check")) return true;
  for (const auto& key : rt.dropped_options)
    if (key == "check") return true;
  return false;
}

CheckRun::CheckRun(bool active, const plans::PlanTable& cmds) : active_(active), cmds_(cmds) {
  if (!active_) return;
  errors_at_start_ = log::error_count();
  log::info("Check run: everything up to the clone is checked; nothing is cloned, no guest is touched");
}

CheckRun::~CheckRun() {
  if (!active_ || finished_ || std::uncaught_exceptions() > 0) return;
  try {
    report(nullptr, "", 0, {});
  } catch (const std::exception&) {
    // The report is help for the operator; the command has ended already.
  }
}

void CheckRun::check_files(const Runtime& rt, const std::string& key_file) {
  if (!active_) return;
  try {
    key_words_ = key_file + " (" + ssh::read_key_file(key_file) + ")";
  } catch (const std::exception& e) {
    log::error(e.what());
    key_words_ = key_file + " (not usable)";
  }
  if (const auto* o = option_values(rt.args, "o")) check_results_destination(o->front());
  if (const auto* f = option_values(rt.args, "f")) named_plans_ = *f;
}

std::vector<std::string> describe_phase(const plans::PlanTable& cmds, const std::string& key) {
  std::vector<std::string> lines;
  for (const auto& [path, document] : cmds.entries()) {
    const std::string file = plans::file_name(path);
    try {
      plans::Budget budget;
      auto value = plans::phase(document, key);
      if (!value) {
        lines.push_back("  " + file + ": no " + key + " blocks");
        continue;
      }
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

int CheckRun::finish(const std::vector<std::string>& names, const std::string& template_name,
                     size_t workers, const std::vector<std::string>& clone_settings) {
  if (!active_) return 0;
  return report(&names, template_name, workers, clone_settings);
}

int CheckRun::report(const std::vector<std::string>* names, const std::string& template_name,
                     size_t workers, const std::vector<std::string>& clone_settings) {
  finished_ = true;
  std::vector<std::string> lines;
  if (names) {
    lines.push_back("Machines (" + std::to_string(names->size()) + "): " +
                    (names->empty() ? std::string("none") : joined(*names)));
    lines.push_back("Template: " + template_name);
    lines.push_back("Clone settings: " + joined(clone_settings));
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
  // above says why, not always with the file's name) or stopped before them.
  std::vector<std::string> not_loaded;
  for (const auto& named : named_plans_) {
    bool loaded = false;
    for (const auto& [path, document] : cmds_.entries())
      if (plans::file_name(path) == plans::file_name(named)) loaded = true;
    if (!loaded) not_loaded.push_back(named);
  }
  if (!not_loaded.empty()) lines.push_back("Plans not loaded: " + joined(not_loaded));
  if (!key_words_.empty()) lines.push_back("Key file: " + key_words_);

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
