// The guest configuration sequence: from a fresh clone's first boot to a
// ready machine, as a list of steps run in order. Each step returns whether
// the sequence goes on; one that ends it has set the outcome's end.

#include "guest/configure.h"

#include <algorithm>
#include <chrono>

#include "common/clock.h"
#include "common/failure.h"
#include "common/interrupt.h"
#include "common/log.h"
#include "common/progress.h"
#include "common/runtime.h"
#include "guest/customization.h"
#include "guest/host_keys.h"
#include "guest/identity.h"
#include "guest/new_identity.h"
#include "guest/plans.h"

namespace ostrel::guest {

namespace {

constexpr clock::Seconds POLL_PAUSE{0.99};
constexpr clock::Seconds RETRY_PAUSE{1};

class Sequence {
 public:
  Sequence(const vim::Object& vm, const MachineContext& machine)
      : vm_(vm),
        machine_(machine),
        name_(machine.name),
        tag_("[" + machine.name + "] "),
        fixed_(machine.fixed ? &*machine.fixed : nullptr) {}

  Outcome run();

 private:
  bool await_customization();
  bool await_address();
  bool first_session();
  bool host_name();
  bool new_identity();
  bool before_reboot();
  bool pin_keys();
  bool reboot();
  bool second_session();
  bool after_reboot();

  // Enters `step`: the second Ctrl-C ends the sequence here at the latest.
  void enter(Step step) {
    interrupt::stop_point();
    outcome_.step = step;
  }
  bool end(End end) {
    outcome_.end = end;
    return false;
  }
  Outcome stopped() {
    log::warning(tag_ + "Interrupted: the machine is left as it is");
    outcome_.end = End::Interrupted;
    return outcome_;
  }
  void note_failed(std::vector<std::string> plans);

  const vim::Object& vm_;
  const MachineContext& machine_;
  const std::string& name_;
  const std::string tag_;  // "[web-1] ", which begins the machine's records
  const FixedAddress* fixed_;
  Outcome outcome_;
  std::string server_uuid_;  // the machine's firmware UUID as the server reports it
  clock::TimePoint address_found_;
  ssh::Params params_;
  std::unique_ptr<ssh::Shell> first_, second_;
  std::optional<std::string> boot_id_;  // of the system before the reboot
  std::string host_key_;                // of the first session that went on
};

Outcome Sequence::run() {
  // A failure reading the firmware UUID (for the identity checks) or the
  // addresses goes to the caller. The name read with the UUID is not asked
  // for: the machine is the one the command named. The host it runs on
  // comes in the same read, for the results.
  const auto identity = vm_.session->read_machine_identity(vm_.ref);
  server_uuid_ = identity.uuid;
  outcome_.host = identity.host;
  log::info(tag_ + "Waiting VirtualMachine..");
  // The second Ctrl-C ends the sequence at its next wait or between two
  // steps; a command already sent to the guest is let finish first.
  try {
    if (!await_customization() || !await_address()) return outcome_;
  } catch (const Stopped&) {
    return stopped();
  }
  using StepFunction = bool (Sequence::*)();
  static constexpr StepFunction steps[] = {&Sequence::first_session, &Sequence::host_name,
                                           &Sequence::new_identity,  &Sequence::before_reboot,
                                           &Sequence::pin_keys,      &Sequence::reboot,
                                           &Sequence::second_session, &Sequence::after_reboot};
  try {
    for (StepFunction step : steps)
      if (!(this->*step)()) return outcome_;
    outcome_.end = End::Ready;
  } catch (const Stopped&) {
    return stopped();
  } catch (const AuthenticationError& e) {
    log::error(tag_ + "[SSH] Error: Authentication. (" + log::outside(e.what()) + ")");
    outcome_.end = End::LoginRefused;
  } catch (const std::exception& e) {
    log::error(tag_ + "[SSH] Unhandled error ");
    log::error_trace_prefixed(tag_, e);
    outcome_.end = End::Failed;
  }
  return outcome_;
}

bool Sequence::await_customization() {
  if (!fixed_ || !fixed_->customization) return true;
  progress::step(name_, "customization");
  const vim::Object vm = vm_;
  const CustomizationResult customized = guest::await_customization(
      [&vm] { return vm.session->entity_events(vm.ref, CUSTOMIZATION_EVENTS); }, POLL_PAUSE, tag_);
  if (customized.end == CustomizationEnd::Failed) {
    log::error(tag_ + "Customization failed: " + log::outside(customized.failure));
    return end(End::CustomizationFailed);
  }
  if (customized.end == CustomizationEnd::TimedOut) {
    log::error(tag_ + "Customization did not end within " +
               std::to_string(static_cast<int>(CUSTOMIZATION_LIMIT.count())) + " s.");
    return end(End::CustomizationTimedOut);
  }
  return true;
}

bool Sequence::await_address() {
  progress::step(name_, "IPv4 wait");
  const auto found = await_login_address(vm_, fixed_, POLL_PAUSE, tag_);
  if (!found) return end(End::NoAddress);
  address_found_ = clock::now();
  log::info(tag_ + "IPv4: " + log::outside(address_text(found->lists.first)));
  log::info(tag_ + "IPv6: " + log::outside(address_text(found->lists.second)));
  params_ = ssh::Params{.host = found->login,
                        .username = "root",
                        .key_file = "rsa",
                        .port = 22,
                        .timeout = ssh::CONNECT_TIMEOUT,
                        .name = name_,
                        .host_keys = {},  // any key, as on first contact
                        .host_key_types = {},
                        .exports = {}};
  // The login address is the one the plans see.
  params_.exports = plan_values(machine_, params_.host);
  outcome_.ipv4 = params_.host;
  return true;
}

// The first login, the boot id, the identity check and the new password.
// A customized guest may restart once more after it reported success (its
// tools, or cloud-init when it ends): a first session it ends before the
// password is set counts as its sshd not reached yet, and the first login is
// tried again within the same time.
bool Sequence::first_session() {
  const std::string& ip = params_.host;
  const bool may_restart = fixed_ && fixed_->customization;
  const auto login_deadline =
      address_found_ + std::chrono::duration_cast<std::chrono::steady_clock::duration>(clock::Seconds(timeout));
  GuestIdentity identity;
  bool compared = false;  // with the machines that logged in before
  for (bool connected = false;;) {
    enter(Step::FirstLogin);
    progress::step(name_, "login");
    try {
      first_ = first_login(params_, address_found_, tag_);
      // The key of the session that goes on: a guest that restarted may
      // have made new keys in between.
      host_key_ = first_->host_key();
      if (!connected) {
        log::success(tag_ + "[SSH] Connected to " + ip + " as root (key_file='rsa')");
        log::debug(tag_ + "[SSH] Host key of " + ip + ": " + host_key_ + " (accepted on first contact)");
        connected = true;
      } else {
        log::debug(tag_ + "[SSH] Connected again to " + ip + ", host key " + host_key_);
      }
      // The system before the reboot, so that a reconnect to it is not
      // mistaken for the rebooted guest. A read of the login's own, which
      // the stop may end.
      first_->set_stoppable(true);
      boot_id_ = read_boot_id(*first_);
      enter(Step::Identity);
      if (!is_the_machine(*first_, name_, ip, server_uuid_, &identity)) {
        // Another machine: its end is this machine's end, whether or not
        // the logout goes through (a lost session is no reason to try the
        // login again).
        try {
          first_->close();
        } catch (const SshError&) {
        }
        return end(End::WrongMachine);
      }
      first_->set_stoppable(false);
      if (!compared && machine_.first_holders) {
        warn_if_shared(*machine_.first_holders, name_, host_key_,
                       identity.machine_id.read ? identity.machine_id.text : std::string());
        compared = true;
      }
      enter(Step::Password);
      progress::step(name_, "root password");
      outcome_.password = new_root_password(*first_, ip, tag_);
      return true;
    } catch (const SshError& e) {
      if (!may_restart || clock::now() >= login_deadline) throw;
      log::debug(tag_ + "[SSH] First session to " + ip +
                 " lost before the password was set (the guest may be restarting): " + log::outside(e.what()));
      clock::pause(RETRY_PAUSE);
    }
  }
}

bool Sequence::host_name() {
  enter(Step::HostName);
  progress::step(name_, "host name");
  write_host_name(*first_, name_);
  return true;
}

bool Sequence::new_identity() {
  if (!machine_.new_identity) return true;
  enter(Step::NewIdentity);
  progress::step(name_, "new identity");
  return make_new_identity(*first_, name_, params_.host) || end(End::Failed);
}

bool Sequence::before_reboot() {
  enter(Step::BeforeReboot);
  log::info(tag_ + "[YML] Before-Reboot.");
  note_failed(plans::execute_phase(machine_.plans, name_, *first_, true));
  return true;
}

// The host keys sshd offers, pinned across the reboot; then the first
// session is closed.
bool Sequence::pin_keys() {
  enter(Step::HostKeys);
  first_->set_stoppable(true);
  outcome_.host_keys = pin_host_keys(*first_, name_, params_);
  first_->set_stoppable(false);
  enter(Step::Close);
  first_->close();
  return true;
}

bool Sequence::reboot() {
  enter(Step::RebootRequest);
  progress::step(name_, "reboot");
  vm_.session->reboot_guest(vm_.ref);
  log::info(tag_ + "Rebooting");
  clock::pause(REBOOT_PAUSE);
  return true;
}

// The login after the reboot, and the proof that it reached the machine.
bool Sequence::second_session() {
  const std::string& ip = params_.host;
  enter(Step::SecondLogin);
  try {
    second_ = reconnect(params_, boot_id_, superseded(host_key_, params_));
  } catch (const ssh::HostKeyMismatch& e) {
    log::error(tag_ + "[SSH] The host key of " + ip + " after the reboot is none that " + name_ +
               " held before it: " + e.presented());
    return end(End::HostKeyChanged);
  }
  if (!second_ || !second_->is_alive()) {
    log::error(tag_ + "Host startup TimeOut.");
    return end(End::NotBack);
  }
  log::success(tag_ + "[SSH] Connected to " + ip + " as root");
  const std::string later_key = second_->host_key();
  log::debug(tag_ + "[SSH] Host key of " + ip + ": " + later_key +
             (later_key == host_key_ ? " (the same as at the first login)"
                                     : " (another than at the first login, " + host_key_ + ")"));
  enter(Step::Identity);
  second_->set_stoppable(true);
  if (!is_the_machine(*second_, name_, ip, server_uuid_)) {
    second_->close();
    return end(End::WrongMachine);
  }
  second_->set_stoppable(false);
  enter(Step::Uname);
  log::debug(tag_ + "uname " + log::outside(second_->send_wait("uname -a")));
  return true;
}

bool Sequence::after_reboot() {
  enter(Step::AfterReboot);
  log::info(tag_ + "[YML] After-Reboot.");
  note_failed(plans::execute_phase(machine_.plans, name_, *second_, false));
  // A stop that came during the phase left its remaining commands out.
  interrupt::stop_point();
  return true;
}

void Sequence::note_failed(std::vector<std::string> plans) {
  for (auto& plan : plans)
    if (std::find(outcome_.failed_plans.begin(), outcome_.failed_plans.end(), plan) == outcome_.failed_plans.end())
      outcome_.failed_plans.push_back(std::move(plan));
}

}  // namespace

std::vector<std::pair<std::string, std::string>> plan_values(const MachineContext& machine, const std::string& ipv4) {
  return {{"OSTREL_NAME", machine.name},
          {"OSTREL_INDEX", machine.index},
          {"OSTREL_COUNT", std::to_string(machine.count)},
          {"OSTREL_IPV4", ipv4}};
}

Outcome configure(const vim::Object& vm, const MachineContext& machine) { return Sequence(vm, machine).run(); }

}  // namespace ostrel::guest
