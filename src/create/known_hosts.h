#pragma once
// -known-hosts FILE: the pinned host keys of the ready machines as OpenSSH's
// known_hosts lines ("NAME,IP TYPE BASE64"), so that the operator's own ssh
// checks the machines from the first connection on.

#include <string>
#include <string_view>
#include <vector>

#include "create/machine_result.h"
#include "guest/host_keys.h"

namespace ostrel::create {

struct KnownMachine {
  std::string name, ip;
  std::vector<guest::HostKey> keys;
};

// True when a host token of a known_hosts line names `host` as ssh looks
// it up: the same text in any case, or a hashed token "|1|salt|hash" whose
// HMAC-SHA1 of `host` in lower case (or as given) under the salt is the
// hash.
bool token_names(std::string_view token, std::string_view host);

// The file's text with the machines' lines: every token of an existing line
// that names a machine's name or address is taken out, and a line goes only
// when no token is left; marker lines (@cert-authority, @revoked), comments,
// blank lines and every other line stay byte for byte. Then one line per key
// of each machine, in order.
std::string rewrite_known_hosts(std::string_view old, const std::vector<KnownMachine>& machines);

// The machines that ended ready with pinned keys, in the order of the names;
// a machine -cleanup removed (a plan failed on it) is none of them.
std::vector<KnownMachine> known_machines(const std::vector<std::string>& names,
                                         const std::vector<MachineResult>& results);

// Writes the machines' lines into `path` (a link is followed). When no
// existing line has to go they are appended (O_APPEND, one write), as ssh
// appends; a new file is readable by its owner only. Otherwise the file is
// written anew beside itself with its owner, group and mode, and renamed
// over itself once a second read finds it as it was, lines appended since
// aside (those are carried over); a file changed otherwise is read and
// rewritten again. ssh takes no lock, so a line appended by a program that
// opened the file before the rename and writes after it is still lost.
// A failure logs one WARNING and leaves the file as it was; returns whether
// it was written.
bool write_known_hosts(const std::string& path, const std::vector<KnownMachine>& machines);

}  // namespace ostrel::create
