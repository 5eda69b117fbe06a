#include "guest/shell_setup.h"

#include <cctype>

namespace ostrel::guest {

namespace {
constexpr const char* BOOT_ID_COMMAND = "cat /proc/sys/kernel/random/boot_id";
}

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

// No such file on this guest, or another shell's output, is no boot id.
std::optional<std::string> boot_id_of(const std::string& text) {
  if (text.size() != 36) return std::nullopt;
  for (size_t i = 0; i < text.size(); ++i) {
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? text[i] != '-' : !std::isxdigit(static_cast<unsigned char>(text[i])))
      return std::nullopt;
  }
  return text;
}

std::optional<std::string> read_boot_id(ssh::Shell& shell, std::chrono::seconds limit) {
  return boot_id_of(shell.send_wait(BOOT_ID_COMMAND, limit));
}

void write_host_name(ssh::Shell& shell, const std::string& name) {
  shell.send_wait("echo " + shell_quote(name) + " > /etc/hostname");
}

}  // namespace ostrel::guest
