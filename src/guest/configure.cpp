// The guest configuration sequence: from a fresh clone's first boot to a
// ready machine (address, root password, host name, both plan phases around
// a reboot).

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cctype>
#include <chrono>

#include "common/clock.h"
#include "common/failure.h"
#include "common/interrupt.h"
#include "common/log.h"
#include "common/progress.h"
#include "common/runtime.h"
#include "common/secret.h"
#include "guest/configure.h"
#include "guest/customization.h"
#include "guest/fixed_address.h"
#include "guest/distinct.h"
#include "guest/host_keys.h"
#include "guest/identity.h"
#include "guest/key_file_mode.h"
#include "guest/login.h"
#include "guest/machine_context.h"
#include "guest/new_identity.h"
#include "guest/outcome.h"
#include "guest/plans.h"
#include "guest/ssh.h"
#include "server/vim.h"

namespace ostrel {

namespace {
constexpr clock::Seconds POLL_PAUSE{0.99};
constexpr clock::Seconds REBOOT_PAUSE{5};
constexpr clock::Seconds RETRY_PAUSE{1};
constexpr size_t PASSWORD_LENGTH = 12;  // characters
constexpr const char* BOOT_ID_COMMAND = "cat /proc/sys/kernel/random/boot_id";
// Bound on the boot id read of a session opened after the reboot: a login
// that reached the old system just before it went down must not hold the
// reconnect window until the read limit.
constexpr std::chrono::seconds BOOT_ID_LIMIT{10};
// Appended to the password command, so that the same line reports how
// chpasswd ended; the command itself stays "echo 'root:{password}' | chpasswd".
constexpr std::string_view PASSWORD_STATUS = "; echo \"rc=$?\"";
// What a failure of chpasswd tells of its output.
constexpr size_t CHPASSWD_WORDS = 400;  // bytes

}  // namespace

namespace guest {

std::pair<std::vector<std::string>, std::vector<std::string>> address_lists(const std::vector<vim::GuestNic>& nics) {
  std::vector<std::string> ipv4, ipv6;
  for (const auto& nic : nics) {
    if (!nic.has_ip_config) continue;
    for (const auto& address : nic.addresses)
      (address.find(':') != std::string::npos ? ipv6 : ipv4).push_back(address);
  }
  return {std::move(ipv4), std::move(ipv6)};
}

std::optional<std::string> login_address(const std::vector<vim::GuestNic>& nics) {
  for (const auto& nic : nics) {
    if (!nic.has_ip_config || (nic.device_config_id && *nic.device_config_id < 0)) continue;
    for (const auto& address : nic.addresses) {
      in_addr a{};
      if (inet_pton(AF_INET, address.c_str(), &a) != 1) continue;
      const uint32_t host_order = ntohl(a.s_addr);
      if ((host_order & 0xffff0000u) == 0xa9fe0000u) continue;  // 169.254.0.0/16
      return address;
    }
  }
  return std::nullopt;
}

std::optional<std::string> fixed_login_address(const std::vector<vim::GuestNic>& nics, const std::string& fixed) {
  for (const auto& nic : nics) {
    if (!nic.has_ip_config || (nic.device_config_id && *nic.device_config_id < 0)) continue;
    for (const auto& address : nic.addresses)
      if (address == fixed) return address;
  }
  return std::nullopt;
}

// Twelve characters drawn uniformly from `chars`: random bytes at or above
// the largest multiple of 62 are dropped, so that every character is
// equally likely (no modulo bias).
Secret make_password() {
  constexpr unsigned LIMIT = 256 - 256 % chars.size();  // 248
  Secret password;
  unsigned char bytes[32];
  while (password.size() < PASSWORD_LENGTH) {
    if (RAND_bytes(bytes, sizeof bytes) != 1) throw Failure("RandomError", "No random bytes for the root password");
    for (unsigned char b : bytes) {
      if (b >= LIMIT) continue;
      password.push_back(chars[b % chars.size()]);
      if (password.size() == PASSWORD_LENGTH) break;
    }
  }
  OPENSSL_cleanse(bytes, sizeof bytes);
  return password;
}

// The text between single quotes for the shell, each single quote written
// as '\'' so that nothing in the text is read by the shell.
std::string shell_quote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  out += '\'';
  return out;
}

// The guest's boot id as the command printed it, or nothing when it does
// not look like one (no such file on this guest, another shell's output).
std::optional<std::string> boot_id_of(const std::string& text) {
  if (text.size() != 36) return std::nullopt;
  for (size_t i = 0; i < text.size(); ++i) {
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? text[i] != '-' : !std::isxdigit(static_cast<unsigned char>(text[i])))
      return std::nullopt;
  }
  return text;
}

std::optional<int> exit_status_of(std::string_view output) {
  while (!output.empty() && (output.back() == '\n' || output.back() == '\r')) output.remove_suffix(1);
  size_t line = output.rfind('\n');
  std::string_view last = line == std::string_view::npos ? output : output.substr(line + 1);
  if (!last.starts_with("rc=") || last.size() < 4 || last.size() > 6) return std::nullopt;
  int status = 0;
  for (char c : last.substr(3)) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
    status = status * 10 + (c - '0');
  }
  return status;
}

std::string without_secret(std::string text, std::string_view secret) {
  if (secret.empty()) return text;
  for (size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at))
    text.replace(at, secret.size(), "********");
  return text;
}

}  // namespace guest

namespace {

using guest::boot_id_of;
using guest::exit_status_of;
using guest::make_password;
using guest::shell_quote;
using guest::without_secret;


Secret joined(std::string_view a, const Secret& secret, std::string_view b) {
  Secret out;
  for (char c : a) out.push_back(c);
  for (char c : secret.view()) out.push_back(c);
  for (char c : b) out.push_back(c);
  return out;
}

// A prompt-waiting send of a command that holds a secret; the command's
// only plain copy is wiped afterwards.
std::string send_secret(ssh::Shell& shell, const Secret& command) {
  std::string line(command.view());
  try {
    std::string out = shell.send_wait(line);
    OPENSSL_cleanse(line.data(), line.size());
    return out;
  } catch (...) {
    OPENSSL_cleanse(line.data(), line.size());
    throw;
  }
}

std::string join(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& item : items) {
    if (!out.empty()) out += ", ";
    out += item;
  }
  return out;
}

// Sets root's password with chpasswd, on the line that also reports how
// chpasswd ended. A failure (no chpasswd, a password-quality module that
// refuses, a read-only /etc) raises PasswordError with what the command
// printed, the password taken out.
void set_password(ssh::Shell& shell, const std::string& ip, const Secret& password) {
  Secret command = joined("echo 'root:", password, "' | chpasswd");
  for (char c : PASSWORD_STATUS) command.push_back(c);
  std::string output = without_secret(send_secret(shell, command), password.view());
  const auto status = exit_status_of(output);
  if (status == 0) return;
  size_t end = output.rfind("rc=");
  std::string said = output.substr(0, status && end != std::string::npos ? end : output.size());
  while (!said.empty() && (said.back() == '\n' || said.back() == ' ')) said.pop_back();
  if (said.size() > CHPASSWD_WORDS) said = "..." + said.substr(said.size() - CHPASSWD_WORDS);
  if (status)
    throw Failure("PasswordError",
                  fmt::format("chpasswd on {} failed with exit status {}: {}", ip, *status, said));
  throw Failure("PasswordError", fmt::format("chpasswd on {} did not report how it ended: {}", ip, said));
}

void close_quietly(ssh::Shell& shell) {
  try {
    shell.close();
  } catch (const std::exception&) {
  }
}

}  // namespace

namespace guest {

std::unique_ptr<ssh::Shell> first_login(const ssh::Params& params, clock::TimePoint address_found,
                                        const std::string& tag) {
  const auto deadline =
      address_found + std::chrono::duration_cast<std::chrono::steady_clock::duration>(clock::Seconds(timeout));
  std::exception_ptr last;
  guest::warn_if_key_file_exposed(params.key_file);
  guest::LoginAttempts attempts(params, tag);
  for (;;) {
    try {
      auto shell = attempts.open();
      attempts.log_success(*shell);
      return shell;
    } catch (const ssh::GivenUp&) {
      // Getting nowhere: tried again at once, without the pause.
      last = std::current_exception();
      if (clock::now() < deadline) continue;
    } catch (const std::exception& e) {
      if (!ssh::not_reached(e)) {
        attempts.log_failure();
        throw;
      }
      last = std::current_exception();
      log::debug(tag + "[SSH] First login to " + params.host + " failed, sshd not reached yet: " + log::outside(e.what()));
    }
    if (clock::now() < deadline) clock::pause(RETRY_PAUSE);
    if (clock::now() >= deadline) {
      attempts.log_failure();
      std::rethrow_exception(last);
    }
  }
}

std::unique_ptr<ssh::Shell> reconnect(const ssh::Params& params, const std::optional<std::string>& old_boot_id,
                                      const std::string& superseded_key) {
  const auto deadline = clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                           clock::Seconds(timeout) - REBOOT_PAUSE);
  guest::LoginAttempts attempts(params, "[" + (params.name.empty() ? params.host : params.name) + "] ");
  while (clock::now() < deadline) {
    std::unique_ptr<ssh::Shell> shell;
    try {
      shell = attempts.open();
      if (!old_boot_id) {
        attempts.log_success(*shell);
        return shell;
      }
      shell->set_stoppable(true);
      auto now_id = boot_id_of(shell->send_wait(BOOT_ID_COMMAND, BOOT_ID_LIMIT));
      shell->set_stoppable(false);
      if (!now_id || *now_id != *old_boot_id) {
        attempts.log_success(*shell);
        return shell;
      }
      close_quietly(*shell);
    } catch (const ssh::HostKeyMismatch& e) {
      // The system before the reboot still offers the key it loaded at its
      // start; any other key ends the attempts.
      if (superseded_key.empty() || e.presented() != superseded_key) {
        attempts.log_failure();
        throw;
      }
    } catch (const ssh::GivenUp&) {
      continue;  // getting nowhere: tried again at once, without the pause
    } catch (const std::exception&) {
      // Any other failed attempt, an authentication failure included, is retried.
    }
    clock::pause(RETRY_PAUSE);
  }
  attempts.log_failure();
  return nullptr;
}

}  // namespace guest

namespace guest {

std::vector<std::pair<std::string, std::string>> plan_values(const MachineContext& machine, const std::string& ipv4) {
  return {{"OSTREL_NAME", machine.name},
          {"OSTREL_INDEX", machine.index},
          {"OSTREL_COUNT", std::to_string(machine.count)},
          {"OSTREL_IPV4", ipv4}};
}

}  // namespace guest

guest::Outcome guest::configure(const vim::Object& vm, const MachineContext& machine) {
  using guest::End;
  using guest::Step;
  guest::Outcome outcome;
  const std::string& name = machine.name;
  const FixedAddress* fixed = machine.fixed ? &*machine.fixed : nullptr;
  // A failure reading the firmware UUID (for the identity checks) or the
  // addresses goes to the caller. The name read with the UUID is not asked
  // for: the machine is the one the command named. The host it runs on
  // comes in the same read, for the results.
  const auto identity = vm.session->read_machine_identity(vm.ref);
  const std::string& server_uuid = identity.uuid;
  outcome.host = identity.host;
  const std::string tag = "[" + name + "] ";
  log::info(tag + "Waiting VirtualMachine..");

  // The second Ctrl-C ends the sequence at its next wait or between two
  // steps; a command already sent to the guest is let finish first.
  auto stopped = [&outcome, &tag] {
    log::warning(tag + "Interrupted: the machine is left as it is");
    outcome.end = End::Interrupted;
    return outcome;
  };
  auto enter = [&outcome](Step step) {
    interrupt::stop_point();
    outcome.step = step;
  };

  if (fixed && fixed->customization) {
    progress::step(name, "customization");
    const vim::Object machine = vm;
    guest::CustomizationResult customized;
    try {
      customized = guest::await_customization(
          [&machine] { return machine.session->entity_events(machine.ref, guest::CUSTOMIZATION_EVENTS); },
          POLL_PAUSE, tag);
    } catch (const Stopped&) {
      return stopped();
    }
    if (customized.end == guest::CustomizationEnd::Failed) {
      log::error(tag + "Customization failed: " + log::outside(customized.failure));
      outcome.end = End::CustomizationFailed;
      return outcome;
    }
    if (customized.end == guest::CustomizationEnd::TimedOut) {
      log::error(tag + "Customization did not end within " +
                 std::to_string(static_cast<int>(guest::CUSTOMIZATION_LIMIT.count())) + " s.");
      outcome.end = End::CustomizationTimedOut;
      return outcome;
    }
  }
  progress::step(name, "IPv4 wait");

  // The wait goes on while no address the login can use is reported, as if
  // there were none; with a fixed address, until the guest reports that one.
  std::pair<std::vector<std::string>, std::vector<std::string>> addresses;
  std::optional<std::string> login;
  std::vector<std::string> unusable_seen;
  try {
    for (int polls = 0;;) {
      const auto nics = vm.session->guest_net(vm.ref);
      addresses = guest::address_lists(nics);
      login = fixed ? guest::fixed_login_address(nics, fixed->ipv4) : guest::login_address(nics);
      if (login) break;
      if (addresses.first != unusable_seen) {
        unusable_seen = addresses.first;
        if (!unusable_seen.empty())
          log::debug(tag + "No IPv4 address for the login yet: " + log::outside(join(unusable_seen)) +
                     (fixed ? " (not the machine's fixed address " + fixed->ipv4 + " on its own adapter)"
                            : std::string(" (an interface the guest made itself, or link-local)")));
      }
      clock::pause(POLL_PAUSE);
      if (++polls > timeout) {
        log::error(tag + "No IPv4 address found.");
        outcome.end = End::NoAddress;
        return outcome;
      }
    }
  } catch (const Stopped&) {
    return stopped();
  }
  const clock::TimePoint address_found = clock::now();
  log::info(tag + "IPv4: " + log::outside(join(addresses.first)));
  log::info(tag + "IPv6: " + log::outside(join(addresses.second)));
  ssh::Params params{.host = *login,
                           .username = "root",
                           .key_file = "rsa",
                           .port = 22,
                           .timeout = ssh::CONNECT_TIMEOUT,
                           .name = name,
                           .host_keys = {},  // any key, as on first contact
                           .host_key_types = {},
                           .exports = {}};
  // The login address is the one the plans see.
  params.exports = plan_values(machine, params.host);
  const std::string& ip = params.host;
  outcome.ipv4 = ip;
  auto note_failed = [&outcome](std::vector<std::string> plans) {
    for (auto& plan : plans)
      if (std::find(outcome.failed_plans.begin(), outcome.failed_plans.end(), plan) ==
          outcome.failed_plans.end())
        outcome.failed_plans.push_back(std::move(plan));
  };

  try {
    // A customized guest may restart once more after it reported success
    // (its tools, or cloud-init when it ends): a first session it ends before
    // the password is set counts as its sshd not reached yet, and the first
    // login is tried again within the same time.
    const bool may_restart = fixed && fixed->customization;
    const auto login_deadline =
        address_found + std::chrono::duration_cast<std::chrono::steady_clock::duration>(clock::Seconds(timeout));
    std::unique_ptr<ssh::Shell> first;
    std::optional<std::string> boot_id;
    std::string host_key;
    guest::GuestIdentity identity;
    bool compared = false;  // with the machines that logged in before
    for (bool connected = false;;) {
      enter(Step::FirstLogin);
      progress::step(name, "login");
      try {
        first = guest::first_login(params, address_found, tag);
        // The key of the session that goes on: a guest that restarted may
        // have made new keys in between.
        host_key = first->host_key();
        if (!connected) {
          log::success(tag + "[SSH] Connected to " + ip + " as root (key_file='rsa')");
          log::debug(tag + "[SSH] Host key of " + ip + ": " + host_key + " (accepted on first contact)");
          connected = true;
        } else {
          log::debug(tag + "[SSH] Connected again to " + ip + ", host key " + host_key);
        }
        // The system before the reboot, so that a reconnect to it is not
        // mistaken for the rebooted guest. A read of the login's own, which
        // the stop may end.
        first->set_stoppable(true);
        boot_id = boot_id_of(first->send_wait(BOOT_ID_COMMAND));
        enter(Step::Identity);
        if (!guest::is_the_machine(*first, name, ip, server_uuid, &identity)) {
          // Another machine: its end is this machine's end, whether or not
          // the logout goes through (a lost session is no reason to try
          // the login again).
          try {
            first->close();
          } catch (const SshError&) {
          }
          outcome.end = End::WrongMachine;
          return outcome;
        }
        first->set_stoppable(false);
        if (!compared && machine.first_holders) {
          guest::warn_if_shared(*machine.first_holders, name, host_key,
                                identity.machine_id.read ? identity.machine_id.text : std::string());
          compared = true;
        }
        enter(Step::Password);
        progress::step(name, "root password");
        const Secret password = make_password();
        set_password(*first, ip, password);
        log::console_only(log::Level::Info, joined(tag + "Password for root: ", password, "").view());
        outcome.password = password;
        break;
      } catch (const SshError& e) {
        if (!may_restart || clock::now() >= login_deadline) throw;
        log::debug(tag + "[SSH] First session to " + ip +
                   " lost before the password was set (the guest may be restarting): " + log::outside(e.what()));
        clock::pause(RETRY_PAUSE);
      }
    }
    enter(Step::HostName);
    progress::step(name, "host name");
    first->send_wait("echo " + shell_quote(name) + " > /etc/hostname");
    if (machine.new_identity) {
      enter(Step::NewIdentity);
      progress::step(name, "new identity");
      if (!guest::make_new_identity(*first, name, ip)) {
        outcome.end = End::Failed;
        return outcome;
      }
    }
    enter(Step::BeforeReboot);
    log::info(tag + "[YML] Before-Reboot.");
    note_failed(plans::execute_phase(machine.plans, name, *first, true));
    enter(Step::HostKeys);
    first->set_stoppable(true);
    outcome.host_keys = guest::pin_host_keys(*first, name, params);
    first->set_stoppable(false);
    enter(Step::Close);
    first->close();

    enter(Step::RebootRequest);
    progress::step(name, "reboot");
    vm.session->reboot_guest(vm.ref);
    log::info(tag + "Rebooting");
    clock::pause(REBOOT_PAUSE);
    enter(Step::SecondLogin);
    std::unique_ptr<ssh::Shell> second;
    try {
      second = guest::reconnect(params, boot_id, guest::superseded(host_key, params));
    } catch (const ssh::HostKeyMismatch& e) {
      log::error(tag + "[SSH] The host key of " + ip + " after the reboot is none that " + name +
                 " held before it: " + e.presented());
      outcome.end = End::HostKeyChanged;
      return outcome;
    }
    if (!second || !second->is_alive()) {
      log::error(tag + "Host startup TimeOut.");
      outcome.end = End::NotBack;
      return outcome;
    }
    log::success(tag + "[SSH] Connected to " + ip + " as root");
    const std::string later_key = second->host_key();
    log::debug(tag + "[SSH] Host key of " + ip + ": " + later_key +
               (later_key == host_key ? " (the same as at the first login)"
                                      : " (another than at the first login, " + host_key + ")"));
    enter(Step::Identity);
    second->set_stoppable(true);
    if (!guest::is_the_machine(*second, name, ip, server_uuid)) {
      second->close();
      outcome.end = End::WrongMachine;
      return outcome;
    }
    second->set_stoppable(false);
    enter(Step::Uname);
    log::debug(tag + "uname " + log::outside(second->send_wait("uname -a")));
    enter(Step::AfterReboot);
    log::info(tag + "[YML] After-Reboot.");
    note_failed(plans::execute_phase(machine.plans, name, *second, false));
    // A stop that came during the phase left its remaining commands out.
    interrupt::stop_point();
    outcome.end = End::Ready;
  } catch (const Stopped&) {
    return stopped();
  } catch (const AuthenticationError& e) {
    log::error(tag + "[SSH] Error: Authentication. (" + log::outside(e.what()) + ")");
    outcome.end = End::LoginRefused;
  } catch (const std::exception& e) {
    log::error(tag + "[SSH] Unhandled error ");
    log::error_trace_prefixed(tag, e);
    outcome.end = End::Failed;
  }
  return outcome;
}

}  // namespace ostrel
