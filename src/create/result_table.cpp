/*
 * Puts the results of a create run into words, counts and a table. result_table takes the counts
 * from count_results and the outcome texts from outcome_words, which joins the way the sequence
 * ended, the step it failed in and the plans that failed. Names and results belong together by
 * index.
 */
#include "create/result_table.h"

#include <algorithm>

#include "guest/plans.h"
#include "machines/table.h"

namespace ostrel::create {

namespace {

std::string step_words(guest::Step step) {
  switch (step) {
    case guest::Step::FirstLogin: return "first login";
    case guest::Step::Identity: return "identity check";
    case guest::Step::Password: return "root password";
    case guest::Step::HostName: return "host name";
    case guest::Step::NewIdentity: return "new identity";
    case guest::Step::BeforeReboot: return "before-reboot plans";
    case guest::Step::HostKeys: return "host key read";
    case guest::Step::Close: return "closing the first session";
    case guest::Step::RebootRequest: return "reboot request";
    case guest::Step::SecondLogin: return "login after the reboot";
    case guest::Step::Uname: return "uname after the reboot";
    case guest::Step::AfterReboot: return "after-reboot plans";
  }
  return "unknown step";
}

// Shows file names without their directories: "b.yml" and "dir/a.yml" give "plan failed: b.yml,
// a.yml".
std::string plan_words(const std::vector<std::string>& plans) {
  std::string out = "plan failed: ";
  for (size_t i = 0; i < plans.size(); ++i) out += (i ? ", " : "") + plans::file_name(plans[i]);
  return out;
}

// The step is named for End::Failed alone; the other ends say enough by themselves.
std::string end_words(const guest::Outcome& outcome) {
  switch (outcome.end) {
    case guest::End::Ready: return "ready";
    case guest::End::CustomizationFailed: return "customization failed";
    case guest::End::CustomizationTimedOut: return "customization timed out";
    case guest::End::NoAddress: return "no IPv4 address";
    case guest::End::LoginRefused: return "login refused";
    case guest::End::NotBack: return "not back after the reboot";
    case guest::End::WrongMachine: return "wrong machine";
    case guest::End::HostKeyChanged: return "host key changed";
    case guest::End::Failed: return "failed: " + step_words(outcome.step);
    case guest::End::Interrupted: return "interrupted";
  }
  return "unknown";
}

}  // namespace

// Declared ahead because outcome_words calls it before its definition.
std::string end_of_run_words(const MachineResult& result);

std::string outcome_words(const MachineResult& result) {
  return result.removed ? end_of_run_words(result) + ", removed" : end_of_run_words(result);
}

// Stages before Configured are answered in the switch, from the stage and at most outcome.end, so
// their failed_plans are not looked at.
std::string end_of_run_words(const MachineResult& result) {
  using Stage = MachineResult::Stage;
  switch (result.stage) {
    case Stage::NotStarted: return "not started, interrupted";
    // The second Ctrl-C in the clone, or in a wait of the job outside the
    // configuration sequence's own.
    case Stage::Cloning:
      return result.outcome.end == guest::End::Interrupted ? "interrupted" : "clone failed";
    case Stage::Configuring:
      return result.outcome.end == guest::End::Interrupted ? "interrupted" : "failed: address wait";
    case Stage::Skipped: return "existed, skipped";
    case Stage::Configured: break;
  }
  const auto& outcome = result.outcome;
  // A Ready end with a failed plan shows the plan alone, as "ready" would mislead; any other end
  // comes first, as in "interrupted; plan failed: a.yml".
  if (outcome.failed_plans.empty()) return end_words(outcome);
  if (outcome.end == guest::End::Ready) return plan_words(outcome.failed_plans);
  return end_words(outcome) + "; " + plan_words(outcome.failed_plans);
}

Counts count_results(const std::vector<MachineResult>& results, size_t machines) {
  Counts counts;
  // Capped at the results there are, so the loop stays in range.
  counts.machines = std::min(machines, results.size());
  for (size_t i = 0; i < counts.machines; ++i) {
    // The first test that holds takes the machine, so each lands in one count and the five add up
    // to `machines`. NotStarted is tested before the interrupted end, which keeps names no worker
    // took out of `interrupted`.
    if (is_ready(results[i]))
      ++counts.ready;
    else if (results[i].stage == MachineResult::Stage::NotStarted)
      ++counts.not_started;
    else if (results[i].outcome.end == guest::End::Interrupted)
      ++counts.interrupted;
    else if (results[i].stage == MachineResult::Stage::Skipped)
      ++counts.skipped;
    else
      ++counts.failed;
  }
  return counts;
}

Secret result_table(const std::vector<std::string>& names, const std::vector<MachineResult>& results,
                    bool colour) {
  const Counts counts = count_results(results, std::min(names.size(), results.size()));
  // These texts are all built before the first row is added, and the vectors are declared before
  // the table, so they outlive it.
  std::vector<std::string> ipv4s, outcomes;
  for (size_t i = 0; i < counts.machines; ++i) {
    ipv4s.push_back(results[i].outcome.ipv4.empty() ? "-" : results[i].outcome.ipv4);
    outcomes.push_back(outcome_words(results[i]));
  }
  machines::Table table({"NAME", "IPV4", "OUTCOME", "ROOT PASSWORD"}, 2);
  for (size_t i = 0; i < counts.machines; ++i) {
    const auto& r = results[i];
    // The hues follow the groups of count_results, with interrupted and not started sharing
    // Pending. A failed plan makes the row Bad, though its sequence ended Ready.
    table.add_row({names[i], ipv4s[i], outcomes[i], r.outcome.password.view()},
                  is_ready(r) ? machines::Hue::Good
                  : r.stage == MachineResult::Stage::NotStarted || r.outcome.end == guest::End::Interrupted
                      ? machines::Hue::Pending
                  : r.stage == MachineResult::Stage::Skipped ? machines::Hue::None
                                                             : machines::Hue::Bad);
  }
  std::string last = machines::machine_count_words(counts.machines) + ": " + std::to_string(counts.ready) +
                     " ready, " + std::to_string(counts.failed) + " failed";
  // Ready and failed are printed even at zero; the other three appear only when they are not.
  if (counts.interrupted) last += ", " + std::to_string(counts.interrupted) + " interrupted";
  if (counts.not_started) last += ", " + std::to_string(counts.not_started) + " not started";
  if (counts.skipped) last += ", " + std::to_string(counts.skipped) + " skipped";
  return table.text(last, colour);
}

}  // namespace ostrel::create
