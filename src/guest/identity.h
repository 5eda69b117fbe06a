#pragma once
// The proof that a session reached the machine it was opened for: the
// guest's firmware UUID, as the SMBIOS tables give it to the kernel, against
// the machine's `config.uuid` on the server. A session to another address
// holder (a DHCP lease given twice, an address reused, a stale report of the
// tools) is found out before anything on that system is changed.

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "guest/ssh.h"

namespace ostrel::guest {

using Uuid = std::array<unsigned char, 16>;

// A UUID in its 8-4-4-4-12 form, either case, blanks and line breaks around
// it allowed; nothing for any other text.
std::optional<Uuid> parse_uuid(std::string_view text);
// Lower-case 8-4-4-4-12.
std::string uuid_text(const Uuid& uuid);
// The UUID with its first three fields in the other byte order, as some
// firmware gives them in product_uuid.
Uuid swapped_fields(const Uuid& uuid);
// The UUID in a serial number as VMware writes it,
// "VMware-42 1a 2b 3c 4d 5e 6f 70-81 92 a3 b4 c5 d6 e7 f8" (the bytes in
// order); nothing for a serial of any other form.
std::optional<Uuid> parse_vmware_serial(std::string_view text);

// One file read on the guest: its text, or why it could not be read.
struct GuestFile {
  bool read = false;
  std::string text;  // the content, or the reader's error
};

// What the guest told of itself in one command.
struct GuestIdentity {
  GuestFile serial;        // /sys/class/dmi/id/product_serial
  GuestFile product_uuid;  // /sys/class/dmi/id/product_uuid
  GuestFile machine_id;    // /etc/machine-id
  bool answered = false;   // the answer had the expected shape
};

// The command that reads the three files, one line each, and its reader.
extern const char* const IDENTITY_COMMAND;
GuestIdentity identity_of(std::string_view output);
// Sends IDENTITY_COMMAND (which changes nothing) and reads its answer.
GuestIdentity read_identity(ssh::Shell& shell);

// The firmware UUID the guest holds: the serial's when it is in VMware's
// form, else product_uuid's. `why_not` says what was found instead when
// there is none (a UUID of zeros is none: firmware that sets no UUID).
struct FirmwareUuid {
  std::optional<Uuid> uuid;
  bool from_serial = false;
  std::string why_not;
};
FirmwareUuid firmware_uuid(const GuestIdentity& identity);

// How the guest's identity compares with the server's UUID of the machine.
struct Proof {
  enum class Verdict { Same, Other, Unknown } verdict = Verdict::Unknown;
  // With Other: the guest's UUID, lower case; from the serial in its byte
  // order, from product_uuid as that file holds it (the file alone cannot
  // tell which order its first three fields are in).
  std::string guest_uuid;
  std::string server_uuid;  // with Other: the server's, lower case
  std::string reason;       // with Unknown: why the check could not be made
};
// product_uuid matches in either byte order of its first three fields.
Proof prove(const GuestIdentity& identity, std::string_view server_uuid);

// Reads the guest's identity and compares it: ERROR "[{name}] The machine
// at {ip} is not {name}: ..." and false for another machine; one WARNING
// "[{name}] Cannot check that {ip} is {name}: REASON" and true when it
// cannot be told; true without a record for the machine itself. The
// identity read is given back for the caller's further checks.
bool is_the_machine(ssh::Shell& shell, const std::string& name, const std::string& ip,
                    std::string_view server_uuid, GuestIdentity* read = nullptr);

}  // namespace ostrel::guest
