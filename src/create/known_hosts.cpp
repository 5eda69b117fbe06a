/*
 * Turns the ready machines of a create run into known_hosts lines and merges them into an existing
 * file. known_machines picks the results that have keys; write_known_hosts reads the old text, has
 * rewrite_known_hosts build the new one in memory, and replaces the file as its last step, so an
 * earlier failure leaves nothing half written. The rewrite asks token_names about each host token,
 * once with a machine's name and once with its address.
 */
#include "create/known_hosts.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/crypto.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/log.h"
#include "common/quote.h"
#include "config/config_file.h"

namespace ostrel::create {

namespace {

constexpr std::string_view HASH_MAGIC = "|1|";
// The limit is tested with a strict comparison, so a file of exactly 67108864 bytes still passes.
constexpr size_t MAX_FILE = 64 << 20;  // bytes; a known_hosts file is far smaller

// EVP_DecodeBlock counts padding as decoded bytes, so the surplus is cut off afterwards: 28
// characters ending in one '=' give n = 21 and a result of 20 bytes. Empty text, or a length that
// is no multiple of four, gives nullopt.
std::optional<std::string> base64_decoded(std::string_view text) {
  if (text.empty() || text.size() % 4 != 0) return std::nullopt;
  std::string out(text.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  size_t padding = 0;
  // Stops at two, the most padding a base64 group can have; n is at least 3 here, so the
  // subtraction below cannot wrap.
  for (size_t i = text.size(); i > 0 && text[i - 1] == '=' && padding < 2; --i) ++padding;
  out.resize(static_cast<size_t>(n) - padding);
  return out;
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// The line without its ending ("\n" or "\r\n" stays outside).
struct Line {
  std::string_view text, ending;
};

// The lines are views into `text`, which must outlive them. Empty text gives no line, and a
// closing line feed does not add an empty one.
std::vector<Line> lines_of(std::string_view text) {
  std::vector<Line> lines;
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end), ending;
    if (end == std::string_view::npos) {
      text = {};
    } else {
      ending = text.substr(end, 1);
      text.remove_prefix(end + 1);
      if (!line.empty() && line.back() == '\r') {
        line.remove_suffix(1);
        // Both bytes lie next to each other in the source text, so a view of two from the end of
        // the shortened line covers "\r\n".
        ending = std::string_view(line.data() + line.size(), 2);
      }
    }
    lines.push_back({line, ending});
  }
  return lines;
}

bool names_a_machine(std::string_view token, const std::vector<KnownMachine>& machines) {
  for (const auto& m : machines)
    if (token_names(token, m.name) || token_names(token, m.ip)) return true;
  return false;
}

// A machine name that ssh can match as a host token: no blank, comma or
// control character, no pattern character, and not read as a marker, a
// comment or a hashed token. Any other name is left out of the host field.
bool usable_token(std::string_view name) {
  if (name.empty() || name.front() == '@' || name.front() == '#' || name.front() == '|' || name.front() == '!' ||
      name.front() == '[')
    return false;
  // Read as unsigned char, so that the bytes of a UTF-8 name stay above the blank and are not
  // taken for control characters.
  for (unsigned char c : name)
    if (c <= ' ' || c == 0x7f || c == ',' || c == '*' || c == '?') return false;
  return true;
}

}  // namespace

namespace {

// Changes ASCII letters only, whatever the locale; other bytes pass through.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// The salt is the HMAC key and the host name the message. The lengths are compared first, so the
// comparison of the bytes never reads past the end of `hash`.
bool hash_holds(const std::string& salt, const std::string& hash, std::string_view host) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (!HMAC(EVP_sha1(), salt.data(), static_cast<int>(salt.size()), reinterpret_cast<const unsigned char*>(host.data()),
            host.size(), digest, &length) ||
      length != hash.size())
    return false;
  return CRYPTO_memcmp(digest, hash.data(), length) == 0;
}

}  // namespace

// ssh looks a host up by its name in lower case: it compares host tokens
// without regard to case, and hashes the lower-case name.
bool token_names(std::string_view token, std::string_view host) {
  const std::string lower = ascii_lower(host);
  // A plain token is compared as a whole, so "web-10", "[web-1]:2222" and the pattern "web-*" do
  // not name "web-1".
  if (!token.starts_with(HASH_MAGIC)) return ascii_lower(token) == lower;
  std::string_view rest = token.substr(HASH_MAGIC.size());
  size_t bar = rest.find('|');
  if (bar == std::string_view::npos) return false;
  const auto salt = base64_decoded(rest.substr(0, bar));
  const auto hash = base64_decoded(rest.substr(bar + 1));
  // An HMAC-SHA1 value has 20 bytes; any other length cannot match.
  if (!salt || !hash || hash->size() != 20) return false;
  // A token ssh-keygen -H made from a line as written keeps the name's case.
  return hash_holds(*salt, *hash, lower) || (lower != host && hash_holds(*salt, *hash, host));
}

std::string rewrite_known_hosts(std::string_view old, const std::vector<KnownMachine>& machines) {
  std::string out;
  out.reserve(old.size());
  for (const auto& [text, ending] : lines_of(old)) {
    size_t start = 0;
    while (start < text.size() && is_blank(text[start])) ++start;
    // A marker line starts with '@' in place of the host field, so it must not be split as hosts:
    // "@revoked web-1 ..." stays.
    const bool kept_whole = start == text.size() || text[start] == '#' || text[start] == '@';
    if (!kept_whole) {
      size_t field_end = start;
      while (field_end < text.size() && !is_blank(text[field_end])) ++field_end;
      const std::string_view hosts = text.substr(start, field_end - start);
      std::string left;
      bool removed = false;
      // The last token ends at hosts.size(), which puts `at` one past it and ends the loop: for
      // "web-1", `at` goes from 0 to 6.
      for (size_t at = 0; at <= hosts.size();) {
        size_t comma = hosts.find(',', at);
        if (comma == std::string_view::npos) comma = hosts.size();
        const std::string_view token = hosts.substr(at, comma - at);
        if (names_a_machine(token, machines)) {
          removed = true;
        } else {
          if (!left.empty()) left += ',';
          left += token;
        }
        at = comma + 1;
      }
      if (removed) {
        // The line's ending goes with it, so no blank line stays behind.
        if (left.empty()) continue;
        // Only the host field is rebuilt; the blanks before it and everything from the blank after
        // it are copied as they were.
        out += text.substr(0, start);
        out += left;
        out += text.substr(field_end);
        out += ending;
        continue;
      }
    }
    out += text;
    out += ending;
  }
  // An old last line without a line feed would otherwise run into the first new line.
  if (!out.empty() && out.back() != '\n') out += '\n';
  for (const auto& m : machines) {
    const std::string hosts = usable_token(m.name) ? m.name + "," + m.ip : m.ip;
    for (const auto& key : m.keys) out += hosts + " " + key.type + " " + key.base64 + "\n";
  }
  return out;
}

// Results belong to names by index, and the shorter list sets the end. Unlike is_ready, this does
// not look at failed_plans: a machine whose plan failed is listed too, if its sequence reached
// Ready and its keys were read.
std::vector<KnownMachine> known_machines(const std::vector<std::string>& names,
                                         const std::vector<MachineResult>& results) {
  std::vector<KnownMachine> machines;
  for (size_t i = 0; i < names.size() && i < results.size(); ++i) {
    const auto& r = results[i];
    if (r.stage == MachineResult::Stage::Configured && r.outcome.end == guest::End::Ready &&
        !r.outcome.host_keys.empty())
      machines.push_back({names[i], r.outcome.ipv4, r.outcome.host_keys});
  }
  return machines;
}

bool write_known_hosts(const std::string& path, const std::vector<KnownMachine>& machines) {
  namespace fs = std::filesystem;
  auto fail = [&path](const std::string& why) {
    log::warning("known_hosts file " + quote(path) + " not written: " + why + "; the file is as it was");
    return false;
  };
  if (path.empty() || fs::path(path).filename().empty()) return fail("the name is no file name");
  std::error_code ec;
  fs::path target = path;
  // The rename would replace the link itself, so the path is resolved to the file behind it first.
  if (fs::is_symlink(target, ec)) {
    target = fs::weakly_canonical(target, ec);
    if (ec) return fail(ec.message());
  }
  std::string old;
  // When there is no file yet, `old` stays empty and the new file holds the machines' lines alone.
  if (fs::exists(target, ec)) {
    if (!fs::is_regular_file(target, ec)) return fail("it is not a regular file");
    std::ifstream in(target, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    // A file that could not be opened shows up here too, as a failed stream that is not at its
    // end.
    if (!in && !in.eof()) return fail(std::string("it cannot be read: ") + std::strerror(errno));
    old = text.str();
    if (old.size() > MAX_FILE) return fail("it is larger than 64 MiB");
  }
  // Zero means replaced; any other value is an error number for strerror.
  if (int err = config::try_replace_file(target.string(), rewrite_known_hosts(old, machines)))
    return fail(std::strerror(err));
  size_t keys = 0;
  for (const auto& m : machines) keys += m.keys.size();
  log::info("Host keys written to " + path + ": " + std::to_string(keys) + (keys == 1 ? " key of " : " keys of ") +
            std::to_string(machines.size()) + (machines.size() == 1 ? " machine" : " machines"));
  return true;
}

}  // namespace ostrel::create
