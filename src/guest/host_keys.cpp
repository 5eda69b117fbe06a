/*
 * Turns the text a guest prints about its SSH host keys into checked keys, and writes their
 * fingerprints and types into the parameters of a later login. A remote command prints tagged
 * lines; each is split into words, its blob decoded and matched against the type it claims, then
 * fingerprinted. Pinning needs the session of the earlier login still at hand, because that
 * session's own key is the fallback when the command yields nothing.
 */
#include "guest/host_keys.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cctype>

#include "common/log.h"

namespace ostrel::guest {

namespace {

// More keys than this in one answer is no sshd's set of host keys.
constexpr size_t MAX_KEYS = 32;
constexpr size_t MAX_BLOB = 16 * 1024;  // bytes; an RSA key of 16384 bits is about 2 KiB

const std::vector<std::string_view>& known_types() {
  static const std::vector<std::string_view> types = {
      "ssh-ed25519", "ssh-rsa", "ecdsa-sha2-nistp256", "ecdsa-sha2-nistp384", "ecdsa-sha2-nistp521",
      "ssh-dss", "sk-ssh-ed25519@openssh.com", "sk-ecdsa-sha2-nistp256@openssh.com"};
  return types;
}

std::optional<std::string> decode_base64(std::string_view text) {
  // Four characters carry three bytes, hence the 4/3 in the bound. It is tested before any
  // allocation and also keeps the size well within the int that EVP_DecodeBlock takes.
  if (text.empty() || text.size() % 4 != 0 || text.size() > MAX_BLOB * 4 / 3 + 4) return std::nullopt;
  for (char c : text)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '/' && c != '=') return std::nullopt;
  std::string out(text.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  size_t padding = 0;
  for (size_t i = text.size(); i > 0 && text[i - 1] == '='; --i) ++padding;
  if (padding > 2) return std::nullopt;
  // EVP_DecodeBlock counts whole groups of three bytes, with padding decoded as zeros: "QQ=="
  // gives n = 3 and padding 2, so one byte stays. Left in, the extra zeros would change the
  // fingerprint.
  out.resize(static_cast<size_t>(n) - padding);
  return out;
}

// The words are views into `line`, so they hold only as long as its text does. Carriage return is
// a separator too, which keeps a CR LF line end out of the last word.
std::vector<std::string_view> words_of(std::string_view line) {
  std::vector<std::string_view> words;
  size_t at = 0;
  while (at < line.size()) {
    at = line.find_first_not_of(" \t\r", at);
    if (at == std::string_view::npos) break;
    size_t end = line.find_first_of(" \t\r", at);
    if (end == std::string_view::npos) end = line.size();
    words.push_back(line.substr(at, end - at));
    at = end;
  }
  return words;
}

}  // namespace

std::string fingerprint_of(std::string_view blob) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(blob.data()), blob.size(), digest);
  // The 32 digest bytes become 44 characters, and EVP_EncodeBlock adds a NUL, so 45 are needed.
  // Dropping the one '=' below leaves 43.
  unsigned char text[4 * ((SHA256_DIGEST_LENGTH + 2) / 3) + 1];
  int n = EVP_EncodeBlock(text, digest, SHA256_DIGEST_LENGTH);
  std::string out(reinterpret_cast<char*>(text), static_cast<size_t>(n));
  while (!out.empty() && out.back() == '=') out.pop_back();
  return "SHA256:" + out;
}

std::optional<HostKey> parse_public_key(std::string_view line) {
  const auto words = words_of(line);
  if (words.size() < 2) return std::nullopt;
  const std::string_view type = words[0];
  if (std::find(known_types().begin(), known_types().end(), type) == known_types().end()) return std::nullopt;
  const auto blob = decode_base64(words[1]);
  if (!blob || blob->size() < 4) return std::nullopt;
  const auto* b = reinterpret_cast<const unsigned char*>(blob->data());
  const size_t length = size_t{b[0]} << 24 | size_t{b[1]} << 16 | size_t{b[2]} << 8 | size_t{b[3]};
  // The blob opens with its type name behind a four-byte big-endian length: for "ssh-ed25519" the
  // bytes are 0, 0, 0, 11. Comparing the length with the type's first means that a huge value from
  // the guest never reaches the sum or the compare.
  if (length != type.size() || blob->size() < 4 + length || blob->compare(4, length, type) != 0)
    return std::nullopt;
  return HostKey{std::string(type), std::string(words[1]), fingerprint_of(*blob)};
}

// Run by sh whatever root's login shell is. Each line is "sshd KEY" for a
// key of a HostKey file or "file KEY" for a .pub file. ssh-keygen gets an
// empty passphrase and no terminal input, so that it never asks.
const char* const HOST_KEYS_COMMAND =
    "sh -c 'PATH=\"$PATH:/usr/sbin:/sbin\";"
    " sshd -T </dev/null 2>/dev/null | while read -r word file; do"
    " [ \"$word\" = hostkey ] || continue;"
    " if key=$(ssh-keygen -y -P \"\" -f \"$file\" </dev/null 2>/dev/null); then echo \"sshd $key\";"
    " elif [ -r \"$file.pub\" ]; then echo \"sshd $(head -n 1 \"$file.pub\")\"; fi; done;"
    " for pub in /etc/ssh/ssh_host_*_key.pub; do"
    " [ -r \"$pub\" ] && echo \"file $(head -n 1 \"$pub\")\"; done; true'";

std::vector<HostKey> host_keys_of(std::string_view output) {
  std::vector<HostKey> from_sshd, from_files;
  for (size_t at = 0; at < output.size();) {
    size_t end = output.find('\n', at);
    if (end == std::string_view::npos) end = output.size();
    std::string_view line = output.substr(at, end - at);
    at = end + 1;
    std::vector<HostKey>* into = nullptr;
    if (line.starts_with("sshd ")) {
      into = &from_sshd;
      line.remove_prefix(5);
    } else if (line.starts_with("file ")) {
      into = &from_files;
      line.remove_prefix(5);
    } else {
      continue;
    }
    auto key = parse_public_key(line);
    // A line that does not parse, a repeated key and any key past MAX_KEYS in its list are dropped
    // silently; the remaining lines are still read.
    if (key && into->size() < MAX_KEYS && std::find(into->begin(), into->end(), *key) == into->end())
      into->push_back(std::move(*key));
  }
  // The two sources are never mixed: a single key from sshd's own configuration sets aside all
  // .pub files, which may include keys that sshd does not offer.
  return from_sshd.empty() ? from_files : from_sshd;
}

std::vector<HostKey> read_host_keys(ssh::Shell& shell) { return host_keys_of(shell.send_wait(HOST_KEYS_COMMAND)); }

std::vector<std::string> fingerprints(const std::vector<HostKey>& keys) {
  std::vector<std::string> out;
  for (const auto& key : keys) out.push_back(key.fingerprint);
  return out;
}

std::vector<HostKey> pin_host_keys(ssh::Shell& shell, const std::string& name, ssh::Params& params) {
  const std::string tag = "[" + name + "] [SSH] ";
  std::vector<HostKey> keys;
  std::string why = "neither sshd -T with ssh-keygen -y nor /etc/ssh/ssh_host_*_key.pub gave a key";
  try {
    keys = read_host_keys(shell);
  } catch (const std::exception& e) {
    // A session lost in a plan: the key it was opened with is still known.
    why = e.what();
  }
  if (keys.empty()) {
    log::warning(tag + "Cannot read the host keys that sshd of " + params.host + " offers (" + log::outside(why) +
                 "); the key of this login is pinned: " + shell.host_key());
    // The session's key line may fail to parse as well. Then `keys` stays empty and the result is
    // empty, yet the fingerprint is still pinned below, without a type.
    if (auto own = parse_public_key(shell.host_key_line())) keys.push_back(std::move(*own));
  }
  // One entry at least is set on either path, so the later login is not left without a pin.
  params.host_keys = keys.empty() ? std::vector<std::string>{shell.host_key()} : fingerprints(keys);
  params.host_key_types.clear();
  std::string listed;
  for (const auto& key : keys) {
    if (std::find(params.host_key_types.begin(), params.host_key_types.end(), key.type) ==
        params.host_key_types.end())
      params.host_key_types.push_back(key.type);
    listed += (listed.empty() ? "" : ", ") + key.fingerprint + " (" + key.type + ")";
  }
  if (!keys.empty())
    log::debug(tag + "Host keys of " + params.host + " pinned across the reboot: " + log::outside(listed));
  return keys;
}

std::string superseded(const std::string& first_key, const ssh::Params& params) {
  if (params.host_keys.empty()) return {};
  return std::find(params.host_keys.begin(), params.host_keys.end(), first_key) == params.host_keys.end()
             ? first_key
             : std::string();
}

}  // namespace ostrel::guest
