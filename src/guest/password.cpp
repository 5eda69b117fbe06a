#include "guest/password.h"

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <cctype>

#include "common/failure.h"
#include "common/log.h"
#include "common/runtime.h"

namespace ostrel::guest {

namespace {

constexpr size_t PASSWORD_LENGTH = 12;  // characters
// Appended to the password command, so that the same line reports how
// chpasswd ended; the command itself stays "echo 'root:{password}' | chpasswd".
constexpr std::string_view PASSWORD_STATUS = "; echo \"rc=$?\"";
// What a failure of chpasswd tells of its output.
constexpr size_t CHPASSWD_WORDS = 400;  // bytes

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

}  // namespace

// Twelve characters drawn uniformly from `chars`: random bytes at or above
// the largest multiple of 62 are dropped, so that every character is
// equally likely (no modulo bias).
Secret make_password() {
  constexpr unsigned LIMIT = 256 - 256 % chars.size();  // 248
  Secret password;
  unsigned char bytes[32];
  while (password.size() < PASSWORD_LENGTH) {
    if (RAND_bytes(bytes, sizeof bytes) != 1) throw RandomError("No random bytes for the root password");
    for (unsigned char b : bytes) {
      if (b >= LIMIT) continue;
      password.push_back(chars[b % chars.size()]);
      if (password.size() == PASSWORD_LENGTH) break;
    }
  }
  OPENSSL_cleanse(bytes, sizeof bytes);
  return password;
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
    throw PasswordError(fmt::format("chpasswd on {} failed with exit status {}: {}", ip, *status, said));
  throw PasswordError(fmt::format("chpasswd on {} did not report how it ended: {}", ip, said));
}

Secret new_root_password(ssh::Shell& shell, const std::string& ip, const std::string& tag) {
  Secret password = make_password();
  set_password(shell, ip, password);
  log::console_only(log::Level::Info, joined(tag + "Password for root: ", password, "").view());
  return password;
}

}  // namespace ostrel::guest
