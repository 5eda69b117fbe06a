/*
 * Reads three identity files from a guest in one shell command and decides whether that guest is
 * the machine the server knows by a given UUID. is_the_machine drives the work: read_identity
 * sends the command, identity_of turns the answer into a GuestIdentity, and prove compares the
 * UUID that firmware_uuid picks from it with the server's. Text in a wrong form travels on as an
 * empty optional or a worded reason and ends in the verdict Unknown, which lets the caller go on;
 * the verdict Other makes the check return false.
 */
#include "guest/identity.h"

#include <algorithm>
#include <cctype>
#include <vector>

#include "common/log.h"
#include "common/quote.h"

namespace ostrel::guest {

namespace {

constexpr std::string_view SERIAL_PREFIX = "VMware-";
// What of an unexpected file text a record shows.
constexpr size_t SHOWN_TEXT = 80;  // bytes

// Gives -1 for a character that is no hex digit. Callers test for that before they shift and join
// two digits, or the -1 would end up as bits of a byte.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The result is a view into the caller's text and must not outlive it. The casts are needed
// because isspace is undefined for negative values, which a plain char can hold for bytes from
// 0x80 up.
std::string_view trimmed(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  return text;
}

// Called with 0 and 0xff: a UUID made of one of these bytes throughout identifies no machine and
// is treated as none.
bool all_same(const Uuid& uuid, unsigned char byte) {
  return std::all_of(uuid.begin(), uuid.end(), [byte](unsigned char b) { return b == byte; });
}

// The size is tested after trimming, so surrounding blanks use up none of the 80 bytes. The dots
// stand outside the quotes, which tells a cut text from one that ends in dots itself.
std::string shown(std::string_view text) {
  text = trimmed(text);
  if (text.size() > SHOWN_TEXT) return quote(std::string(text.substr(0, SHOWN_TEXT))) + "...";
  return quote(std::string(text));
}

}  // namespace

std::optional<Uuid> parse_uuid(std::string_view text) {
  text = trimmed(text);
  if (text.size() != 36) return std::nullopt;
  Uuid uuid{};
  size_t byte = 0;
  for (size_t i = 0; i < text.size();) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (text[i] != '-') return std::nullopt;
      ++i;
      continue;
    }
    // Reading i + 1 stays in range: with the length fixed at 36 and the four dashes stepped over
    // singly, the last pair starts at 34. A dash inside a pair fails as a non-digit.
    int high = hex_value(text[i]), low = hex_value(text[i + 1]);
    if (high < 0 || low < 0 || byte >= uuid.size()) return std::nullopt;
    uuid[byte++] = static_cast<unsigned char>(high << 4 | low);
    i += 2;
  }
  return byte == uuid.size() ? std::optional<Uuid>(uuid) : std::nullopt;
}

std::string uuid_text(const Uuid& uuid) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < uuid.size(); ++i) {
    // Dashes before bytes 4, 6, 8 and 10 make groups of 4, 2, 2, 2 and 6 bytes, which is
    // 8-4-4-4-12 in digits.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += digits[uuid[i] >> 4];
    out += digits[uuid[i] & 0xf];
  }
  return out;
}

// 00112233-4455-6677 at the front becomes 33221100-5544-7766; the last eight bytes stay. Applied
// twice it gives the UUID it started from.
Uuid swapped_fields(const Uuid& uuid) {
  Uuid out = uuid;
  std::reverse(out.begin(), out.begin() + 4);
  std::reverse(out.begin() + 4, out.begin() + 6);
  std::reverse(out.begin() + 6, out.begin() + 8);
  return out;
}

std::optional<Uuid> parse_vmware_serial(std::string_view text) {
  text = trimmed(text);
  if (!text.starts_with(SERIAL_PREFIX)) return std::nullopt;
  text.remove_prefix(SERIAL_PREFIX.size());
  // Sixteen pairs of hex digits: a blank between the pairs of each half, a
  // dash between the halves.
  if (text.size() != 16 * 3 - 1) return std::nullopt;
  Uuid uuid{};
  for (size_t byte = 0; byte < uuid.size(); ++byte) {
    // Each byte takes three places, two digits and a separator: byte 7 has its digits at 21 and 22
    // and the dash at 23, and byte 15 ends the text at 46.
    const size_t at = byte * 3;
    int high = hex_value(text[at]), low = hex_value(text[at + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    uuid[byte] = static_cast<unsigned char>(high << 4 | low);
    // The last byte has no separator behind it; without the first test this would read index 47,
    // one past the end.
    if (byte + 1 < uuid.size() && text[at + 2] != (byte == 7 ? '-' : ' ')) return std::nullopt;
  }
  return uuid;
}

// Each file on a line of its own: "ok " and its text, or "no " and the
// reader's error. Root alone may read the firmware files.
const char* const IDENTITY_COMMAND =
    "for f in /sys/class/dmi/id/product_serial /sys/class/dmi/id/product_uuid /etc/machine-id; do"
    " if v=$(cat \"$f\" 2>&1); then printf 'ok %s\\n' \"$v\"; else printf 'no %s\\n' \"$v\"; fi; done";

// Expects exactly three lines. The loop also runs with `at` equal to the size, so a line break
// after the third line would count as a fourth, empty line and leave the answer unaccepted.
GuestIdentity identity_of(std::string_view output) {
  std::vector<std::string_view> lines;
  for (size_t at = 0; at <= output.size();) {
    size_t end = output.find('\n', at);
    if (end == std::string_view::npos) end = output.size();
    lines.push_back(output.substr(at, end - at));
    at = end + 1;
  }
  GuestIdentity identity;
  if (lines.size() != 3) return identity;
  // The order must match that of the files in IDENTITY_COMMAND, since the lines carry no file
  // names.
  GuestFile* files[] = {&identity.serial, &identity.product_uuid, &identity.machine_id};
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const bool ok = line.starts_with("ok");
    // Returns a fresh value so that files already filled from earlier lines are not handed on with
    // a half-understood answer.
    if (!ok && !line.starts_with("no")) return GuestIdentity{};
    line.remove_prefix(2);
    // The blank may be absent, so a bare "ok" counts as a file that was read and is empty.
    if (!line.empty() && line.front() == ' ') line.remove_prefix(1);
    files[i]->read = ok;
    files[i]->text = std::string(trimmed(line));
  }
  identity.answered = true;
  return identity;
}

GuestIdentity read_identity(ssh::Shell& shell) { return identity_of(shell.send_wait(IDENTITY_COMMAND)); }

// Words for the serial are kept while product_uuid is tried, so that `why_not` can name both
// findings when neither file gives a UUID.
FirmwareUuid firmware_uuid(const GuestIdentity& identity) {
  FirmwareUuid out;
  if (!identity.answered) {
    out.why_not = "the guest's answer to the identity read has another form";
    return out;
  }
  std::string serial_words;
  if (!identity.serial.read) {
    serial_words = "product_serial cannot be read (" + identity.serial.text + ")";
  } else if (auto uuid = parse_vmware_serial(identity.serial.text)) {
    if (!all_same(*uuid, 0) && !all_same(*uuid, 0xff)) {
      out.uuid = *uuid;
      // Tells prove that the byte order is certain, so the swapped form must not be accepted as a
      // match.
      out.from_serial = true;
      return out;
    }
    serial_words = "product_serial holds no UUID (" + shown(identity.serial.text) + ")";
  } else {
    serial_words = "product_serial is not in VMware's form (" + shown(identity.serial.text) + ")";
  }
  std::string uuid_words;
  if (!identity.product_uuid.read) {
    uuid_words = "product_uuid cannot be read (" + identity.product_uuid.text + ")";
  } else if (auto uuid = parse_uuid(identity.product_uuid.text)) {
    if (!all_same(*uuid, 0) && !all_same(*uuid, 0xff)) {
      out.uuid = *uuid;
      return out;
    }
    uuid_words = "product_uuid holds no UUID (" + shown(identity.product_uuid.text) + ")";
  } else {
    uuid_words = "product_uuid is not a UUID (" + shown(identity.product_uuid.text) + ")";
  }
  out.why_not = "its firmware gives no UUID: " + serial_words + ", and " + uuid_words;
  return out;
}

Proof prove(const GuestIdentity& identity, std::string_view server_uuid) {
  Proof proof;
  const auto server = parse_uuid(server_uuid);
  if (!server) {
    proof.reason = trimmed(server_uuid).empty() ? "the server reports no UUID for the machine"
                                                : "the server's UUID " + shown(server_uuid) + " is not a UUID";
    return proof;
  }
  const FirmwareUuid guest = firmware_uuid(identity);
  if (!guest.uuid) {
    proof.reason = guest.why_not;
    return proof;
  }
  // The serial gives the bytes in order; product_uuid may give the first
  // three fields either way round, depending on the hardware version.
  if (*guest.uuid == *server || (!guest.from_serial && swapped_fields(*guest.uuid) == *server)) {
    proof.verdict = Proof::Verdict::Same;
    return proof;
  }
  // Reached when both UUIDs were parsed and differ, so a missing or malformed value on either side
  // cannot lead to this verdict.
  proof.verdict = Proof::Verdict::Other;
  proof.guest_uuid = uuid_text(*guest.uuid);
  proof.server_uuid = uuid_text(*server);
  return proof;
}

bool is_the_machine(ssh::Shell& shell, const std::string& name, const std::string& ip,
                    std::string_view server_uuid, GuestIdentity* read) {
  GuestIdentity identity = read_identity(shell);
  const Proof proof = prove(identity, server_uuid);
  // The move comes after prove has read the identity; the proof holds strings of its own and stays
  // usable for the records below.
  if (read) *read = std::move(identity);
  const std::string tag = "[" + name + "] ";
  switch (proof.verdict) {
    case Proof::Verdict::Same:
      log::debug(tag + "The firmware UUID of " + ip + " is the server's for " + name);
      return true;
    case Proof::Verdict::Unknown:
      log::warning(tag + "Cannot check that " + ip + " is " + name + ": " + log::outside(proof.reason));
      return true;
    case Proof::Verdict::Other:
      log::error(tag + "The machine at " + ip + " is not " + name + ": its firmware UUID is " +
                 log::outside(proof.guest_uuid) + ", the server's is " + log::outside(proof.server_uuid) + ".");
      return false;
  }
  return false;
}

}  // namespace ostrel::guest
