#include "create/result_table.h"

#include <algorithm>

#include "common/utf8.h"
#include "guest/plans.h"

namespace ostrel::create {

namespace {

constexpr const char* BOLD = "\x1b[1m";
constexpr const char* GREEN = "\x1b[1;32m";
constexpr const char* RED = "\x1b[1;31m";
constexpr const char* YELLOW = "\x1b[1;33m";
constexpr const char* PLAIN = "\x1b[0m";
constexpr size_t GAP = 2;  // blanks between columns

std::string step_words(guest::Step step) {
  switch (step) {
    case guest::Step::FirstLogin: return "first login";
    case guest::Step::Password: return "root password";
    case guest::Step::HostName: return "host name";
    case guest::Step::BeforeReboot: return "before-reboot plans";
    case guest::Step::Close: return "closing the first session";
    case guest::Step::RebootRequest: return "reboot request";
    case guest::Step::SecondLogin: return "login after the reboot";
    case guest::Step::Uname: return "uname after the reboot";
    case guest::Step::AfterReboot: return "after-reboot plans";
  }
  return "unknown step";
}

std::string plan_words(const std::vector<std::string>& plans) {
  std::string out = "plan failed: ";
  for (size_t i = 0; i < plans.size(); ++i) out += (i ? ", " : "") + plans::file_name(plans[i]);
  return out;
}

std::string end_words(const guest::Outcome& outcome) {
  switch (outcome.end) {
    case guest::End::Ready: return "ready";
    case guest::End::NoAddress: return "no IPv4 address";
    case guest::End::LoginRefused: return "login refused";
    case guest::End::NotBack: return "not back after the reboot";
    case guest::End::Failed: return "failed: " + step_words(outcome.step);
  }
  return "unknown";
}

// Columns are as wide as their widest text, counted in code points.
size_t width_of(std::string_view text) {
  size_t n = 0;
  for_each_code_point(text, [&n](char32_t, std::string_view, bool) { ++n; });
  return n;
}

void append(Secret& out, std::string_view text) {
  for (char c : text) out.push_back(c);
}

void append_padded(Secret& out, std::string_view text, size_t width) {
  append(out, text);
  for (size_t n = width_of(text); n < width + GAP; ++n) out.push_back(' ');
}

}  // namespace

std::string outcome_words(const MachineResult& result) {
  using Stage = MachineResult::Stage;
  switch (result.stage) {
    case Stage::NotStarted: return "not started, interrupted";
    case Stage::Cloning: return "clone failed";
    case Stage::Configuring: return "failed: address wait";
    case Stage::Configured: break;
  }
  const auto& outcome = result.outcome;
  if (outcome.failed_plans.empty()) return end_words(outcome);
  if (outcome.end == guest::End::Ready) return plan_words(outcome.failed_plans);
  return end_words(outcome) + "; " + plan_words(outcome.failed_plans);
}

Counts count_results(const std::vector<MachineResult>& results, size_t machines) {
  Counts counts;
  counts.machines = std::min(machines, results.size());
  for (size_t i = 0; i < counts.machines; ++i) {
    if (is_ready(results[i]))
      ++counts.ready;
    else if (results[i].stage == MachineResult::Stage::NotStarted)
      ++counts.not_started;
    else
      ++counts.failed;
  }
  return counts;
}

Secret result_table(const std::vector<std::string>& names, const std::vector<MachineResult>& results,
                    bool colour) {
  struct Row {
    std::string name, ipv4, outcome;
    const Secret* password;  // null when none is shown
    const char* hue;  // the outcome's colour; null for none
  };
  std::vector<Row> rows;
  const Counts counts = count_results(results, std::min(names.size(), results.size()));
  for (size_t i = 0; i < counts.machines; ++i) {
    const auto& r = results[i];
    rows.push_back({names[i], r.outcome.ipv4.empty() ? "-" : r.outcome.ipv4, outcome_words(r),
                    r.outcome.password.empty() ? nullptr : &r.outcome.password,
                    is_ready(r) ? GREEN : r.stage == MachineResult::Stage::NotStarted ? YELLOW : RED});
  }
  const Row header{"NAME", "IPV4", "OUTCOME", nullptr, nullptr};
  size_t name_w = width_of(header.name), ip_w = width_of(header.ipv4), outcome_w = width_of(header.outcome);
  for (const auto& row : rows) {
    name_w = std::max(name_w, width_of(row.name));
    ip_w = std::max(ip_w, width_of(row.ipv4));
    outcome_w = std::max(outcome_w, width_of(row.outcome));
  }

  Secret out;
  auto line = [&](const Row& row, std::string_view last) {
    append_padded(out, row.name, name_w);
    append_padded(out, row.ipv4, ip_w);
    const bool hued = colour && row.hue;
    if (hued) append(out, row.hue);
    // The last column of the line is not padded: no blanks at line ends.
    if (last.empty())
      append(out, row.outcome);
    else
      append_padded(out, row.outcome, outcome_w);
    if (hued) append(out, PLAIN);
    append(out, last);
    out.push_back('\n');
  };
  if (colour) append(out, BOLD);
  line(header, "ROOT PASSWORD");
  if (colour) append(out, PLAIN);
  for (const auto& row : rows) line(row, row.password ? row.password->view() : std::string_view());

  std::string last = std::to_string(counts.machines) + (counts.machines == 1 ? " machine: " : " machines: ") +
                     std::to_string(counts.ready) + " ready, " + std::to_string(counts.failed) + " failed";
  if (counts.not_started) last += ", " + std::to_string(counts.not_started) + " not started";
  if (colour) last = BOLD + last + PLAIN;
  append(out, last);
  out.push_back('\n');
  return out;
}

}  // namespace ostrel::create
