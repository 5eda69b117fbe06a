#include "create/known_hosts.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/crypto.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <chrono>
#include <filesystem>
#include <thread>
#include <utility>

#include "common/fd.h"
#include "common/log.h"
#include "common/quote.h"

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

namespace {

// The file's text with every token naming a machine taken out, and a line
// only when no token is left.
std::string without_machines(std::string_view old, const std::vector<KnownMachine>& machines) {
  std::string out;
  out.reserve(old.size());
  for (const auto& [text, ending] : lines_of(old)) {
    size_t start = 0;
    while (start < text.size() && is_blank(text[start])) ++start;
    const bool kept_whole = start == text.size() || text[start] == '#' || text[start] == '@';
    if (!kept_whole) {
      size_t field_end = start;
      while (field_end < text.size() && !is_blank(text[field_end])) ++field_end;
      const std::string_view hosts = text.substr(start, field_end - start);
      std::string left;
      bool removed = false;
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
        if (left.empty()) continue;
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
  return out;
}

// One line per key of each machine, in order.
std::string machine_lines(const std::vector<KnownMachine>& machines) {
  std::string out;
  for (const auto& m : machines) {
    const std::string hosts = usable_token(m.name) ? m.name + "," + m.ip : m.ip;
    for (const auto& key : m.keys) out += hosts + " " + key.type + " " + key.base64 + "\n";
  }
  return out;
}

}  // namespace

std::string rewrite_known_hosts(std::string_view old, const std::vector<KnownMachine>& machines) {
  std::string out = without_machines(old, machines);
  if (!out.empty() && out.back() != '\n') out += '\n';
  return out + machine_lines(machines);
}

std::vector<KnownMachine> known_machines(const std::vector<std::string>& names,
                                         const std::vector<MachineResult>& results) {
  std::vector<KnownMachine> machines;
  for (size_t i = 0; i < names.size() && i < results.size(); ++i) {
    const auto& r = results[i];
    if (r.stage == MachineResult::Stage::Configured && r.outcome.end == guest::End::Ready &&
        !r.outcome.host_keys.empty() && !r.removed)
      machines.push_back({names[i], r.outcome.ipv4, r.outcome.host_keys});
  }
  return machines;
}

namespace {

namespace fs = std::filesystem;

constexpr int MAX_TRIES = 20;        // reads and rewrites while another program keeps changing the file
constexpr mode_t NEW_FILE_MODE = 0600;
// How long the old file is watched after the rename for lines still being
// appended to it, and how often.
constexpr auto CARRY_PAUSE = std::chrono::milliseconds(20);
constexpr int CARRY_ROUNDS = 20;

std::string error_text(int err) { return std::strerror(err); }

// The file as it was read, through the descriptor it was read by: that
// descriptor stays on this very file, also once a rename has replaced it.
struct Snapshot {
  AutocloseFd file;  // not open: there was no file
  struct stat st {};
  std::string text;
};

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Reads from `offset` to the end; "" or why it failed.
std::string read_from(int fd, off_t offset, std::string& text) {
  char buffer[65536];
  for (;;) {
    ssize_t n = ::pread(fd, buffer, sizeof buffer, offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      return "it cannot be read: " + error_text(errno);
    }
    if (n == 0) return {};
    text.append(buffer, static_cast<size_t>(n));
    offset += n;
    if (text.size() > MAX_FILE) return "it is larger than 64 MiB";
  }
}

// "" or why the file cannot be read. No file is an empty snapshot.
std::string read_snapshot(const fs::path& target, Snapshot& out) {
  out = Snapshot{};
  // Not blocking on a FIFO put in its place; a regular file reads the same.
  AutocloseFd file(::open(target.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!file.valid()) return errno == ENOENT ? std::string() : "it cannot be read: " + error_text(errno);
  if (::fstat(file.fd(), &out.st) != 0) return "it cannot be read: " + error_text(errno);
  if (!S_ISREG(out.st.st_mode)) return "it is not a regular file";
  if (auto why = read_from(file.fd(), 0, out.text); !why.empty()) return why;
  out.file = std::move(file);
  return {};
}

// "" or why it failed.
std::string write_whole(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return error_text(errno);
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

void sync_directory(const fs::path& dir) {
  AutocloseFd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (d.valid()) ::fsync(d.fd());
}

fs::path directory_of(const fs::path& target) {
  return target.parent_path().empty() ? fs::path(".") : target.parent_path();
}

// How one try ended: written, failed, or the file changed under it (read
// it again).
struct Try {
  enum class End { Written, Failed, Changed } end;
  std::string why;
};
const Try WRITTEN{Try::End::Written, {}};
const Try CHANGED{Try::End::Changed, {}};
Try failed(std::string why) { return {Try::End::Failed, std::move(why)}; }

// No line of the file has to go: the machines' lines are appended, in one
// write with O_APPEND, as ssh appends a host it meets, so that a line
// another program appends at the same time lands before or after them and
// nothing is rewritten. A new file is readable by its owner only.
Try append_lines(const fs::path& target, const Snapshot& old, const std::string& lines) {
  if (!old.file.valid()) {
    AutocloseFd file(::open(target.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_NOCTTY | O_CLOEXEC,
                         NEW_FILE_MODE));
    if (!file.valid()) return errno == EEXIST ? CHANGED : failed(error_text(errno));
    std::string why;
    if (::fchmod(file.fd(), NEW_FILE_MODE) != 0) why = error_text(errno);
    if (why.empty()) why = write_whole(file.fd(), lines);
    if (why.empty() && ::fsync(file.fd()) != 0) why = error_text(errno);
    if (why.empty()) why = file.close() ? error_text(errno) : std::string();
    if (!why.empty()) {
      ::unlink(target.c_str());
      return failed(why);
    }
    sync_directory(directory_of(target));
    return WRITTEN;
  }
  AutocloseFd file(::open(target.c_str(), O_RDWR | O_APPEND | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!file.valid()) return errno == ENOENT ? CHANGED : failed(error_text(errno));
  struct stat st {};
  if (::fstat(file.fd(), &st) != 0) return failed(error_text(errno));
  if (!same_file(st, old.st)) return CHANGED;  // replaced since it was read
  // A last line without its line break (a hand edit) is ended first.
  std::string data = lines;
  char last = '\n';
  if (st.st_size > 0 && ::pread(file.fd(), &last, 1, st.st_size - 1) == 1 && last != '\n') data.insert(0, 1, '\n');
  ssize_t n;
  do n = ::write(file.fd(), data.data(), data.size());
  while (n < 0 && errno == EINTR);
  if (n != static_cast<ssize_t>(data.size())) {
    const int err = n < 0 ? errno : ENOSPC;
    // A part written is taken back, unless another program has appended
    // after it since.
    struct stat now {};
    const bool last = n > 0 && ::fstat(file.fd(), &now) == 0 && now.st_size == st.st_size + n;
    if (last && ::ftruncate(file.fd(), st.st_size) != 0)
      return failed(error_text(err) + ", and a part of the lines stays at its end");
    return failed(error_text(err));
  }
  if (::fsync(file.fd()) != 0) return failed(error_text(errno));
  return WRITTEN;
}

// Lines that another program appended to the old file after its first
// `kept` bytes: they reach the new file too (without the tokens naming the
// machines, as the rest). The descriptor still reaches the old file after
// the rename, where a program that opened it just before may still be
// writing: it is read again after a pause, until it stops growing.
void carry_over(int old_file, size_t kept, const fs::path& target, const std::vector<KnownMachine>& machines) {
  std::string why;
  for (int round = 0; round < CARRY_ROUNDS && why.empty(); ++round) {
    if (round) std::this_thread::sleep_for(CARRY_PAUSE);
    struct stat st {};
    if (::fstat(old_file, &st) != 0) {
      why = error_text(errno);
      break;
    }
    if (st.st_size <= static_cast<off_t>(kept)) {
      if (round) break;
      continue;
    }
    std::string added;
    why = read_from(old_file, static_cast<off_t>(kept), added);
    if (!why.empty()) break;
    // Up to the last line break: the rest of a line being written comes
    // with the next round (in the last, as it is).
    const size_t whole = round + 1 == CARRY_ROUNDS ? added.size() : added.rfind('\n') + 1;
    if (whole == 0) continue;
    kept += whole;
    std::string lines = without_machines(std::string_view(added).substr(0, whole), machines);
    if (!lines.empty() && lines.back() != '\n') lines += '\n';
    if (lines.empty()) continue;
    AutocloseFd file(::open(target.c_str(), O_WRONLY | O_APPEND | O_NOCTTY | O_CLOEXEC));
    why = file.valid() ? write_whole(file.fd(), lines) : error_text(errno);
    if (why.empty() && ::fsync(file.fd()) != 0) why = error_text(errno);
  }
  if (!why.empty())
    log::warning("known_hosts file " + quote(target.string()) +
                 ": lines another program added while it was rewritten are not in it: " + why);
}

// Lines have to go: the file is written anew beside itself, with its owner,
// group and mode, and renamed over itself, but only when it still holds
// what was read, lines appended after it aside (else the try starts again
// from a new read).
Try replace(const fs::path& target, const Snapshot& old, const std::string& content,
            const std::vector<KnownMachine>& machines) {
  const fs::path dir = directory_of(target);
  std::string temp = (dir / ("." + target.filename().string() + ".XXXXXX")).string();
  AutocloseFd file(::mkostemp(temp.data(), O_CLOEXEC));
  if (!file.valid()) return failed(error_text(errno));
  auto drop = [&temp](std::string why) {
    ::unlink(temp.c_str());
    return failed(std::move(why));
  };
  struct stat made {};
  if (::fstat(file.fd(), &made) != 0) return drop(error_text(errno));
  // Run as root (sudo) on a user's file, the new file would be root's.
  if ((made.st_uid != old.st.st_uid || made.st_gid != old.st.st_gid) &&
      ::fchown(file.fd(), old.st.st_uid, old.st.st_gid) != 0)
    return drop("its owner and group cannot be kept: " + error_text(errno));
  if (::fchmod(file.fd(), old.st.st_mode & 07777) != 0) return drop(error_text(errno));
  if (auto why = write_whole(file.fd(), content); !why.empty()) return drop(why);
  if (::fsync(file.fd()) != 0) return drop(error_text(errno));
  if (int err = file.close()) return drop(error_text(err));

  // ssh adds a line when it meets a new host, with no lock. Read just
  // before the rename, a file that only grew keeps the lines added: they
  // are carried over after the rename, with any that come until then. A
  // file changed otherwise, or replaced, is read and rewritten again.
  Snapshot now;
  if (auto why = read_snapshot(target, now); !why.empty()) return drop(why);
  if (!now.file.valid() || !same_file(now.st, old.st) || !now.text.starts_with(old.text)) {
    ::unlink(temp.c_str());
    return CHANGED;
  }
  if (::rename(temp.c_str(), target.c_str()) != 0) return drop(error_text(errno));
  carry_over(now.file.fd(), old.text.size(), target, machines);
  sync_directory(dir);
  return WRITTEN;
}

}  // namespace

bool write_known_hosts(const std::string& path, const std::vector<KnownMachine>& machines) {
  auto fail = [&path](const std::string& why) {
    log::warning("known_hosts file " + quote(path) + " not written: " + why + "; the file is as it was");
    return false;
  };
  if (path.empty() || fs::path(path).filename().empty()) return fail("the name is no file name");
  // The file a link names, also one not made yet (ssh too writes through
  // the link).
  std::error_code ec;
  fs::path target = path;
  for (int hops = 0; fs::is_symlink(target, ec); ++hops) {
    if (hops == 40) return fail(std::strerror(ELOOP));
    fs::path next = fs::read_symlink(target, ec);
    if (ec) return fail(ec.message());
    target = next.is_absolute() ? next : directory_of(target) / next;
  }
  const std::string lines = machine_lines(machines);
  bool written = false;
  for (int tries = 0; tries < MAX_TRIES && !written; ++tries) {
    Snapshot old;
    if (auto why = read_snapshot(target, old); !why.empty()) return fail(why);
    std::string kept = without_machines(old.text, machines);
    Try t;
    if (kept == old.text) {
      t = append_lines(target, old, lines);
    } else {
      if (!kept.empty() && kept.back() != '\n') kept += '\n';
      t = replace(target, old, kept + lines, machines);
    }
    if (t.end == Try::End::Failed) return fail(t.why);
    written = t.end == Try::End::Written;
  }
  if (!written) return fail("another program changed it on each of " + std::to_string(MAX_TRIES) + " tries");
  size_t keys = 0;
  for (const auto& m : machines) keys += m.keys.size();
  log::info("Host keys written to " + path + ": " + std::to_string(keys) + (keys == 1 ? " key of " : " keys of ") +
            std::to_string(machines.size()) + (machines.size() == 1 ? " machine" : " machines"));
  return true;
}

}  // namespace ostrel::create
