/*
 * Gives a guest new SSH host keys and a new machine id through one shell script, and judges the
 * result by what the script prints. make_new_identity sends the script, new_identity_of sorts the
 * printed lines by their first word into a NewIdentity, and the first problem found there is
 * logged. Success needs the closing "end" line, at least one key, a machine id and no failure.
 */
#include "guest/new_identity.h"

#include "common/log.h"

namespace ostrel::guest {

namespace {

// The bound on the command: RSA keys of 4096 bits take seconds on a slow guest.
constexpr std::chrono::seconds NEW_IDENTITY_LIMIT{120};

// Puts the separator between items, not before the first: "ed25519" and then "rsa" give "ed25519,
// rsa".
void add(std::string& list, std::string_view item, std::string_view separator) {
  if (!list.empty()) list += separator;
  list += item;
}

}  // namespace

// Run by sh whatever root's login shell is. Lines: "missing TOOL...", "key
// TYPE FILE", "failed WHAT: OUTPUT", "machine-id ID", and "end" last. The
// machine id goes first into the D-Bus file where that is a file of its own
// (emptied, since systemd-machine-id-setup would copy it back), and that
// file is linked to /etc/machine-id again afterwards.
const char* const NEW_IDENTITY_COMMAND =
    "sh -c 'PATH=\"$PATH:/usr/sbin:/sbin\"; missing=;"
    " for tool in sshd ssh-keygen systemd-machine-id-setup; do"
    " command -v \"$tool\" >/dev/null 2>&1 || missing=\"$missing $tool\"; done;"
    " if [ -n \"$missing\" ]; then echo \"missing$missing\"; echo end; exit 0; fi;"
    " sshd -T </dev/null 2>/dev/null | while read -r word file; do"
    " [ \"$word\" = hostkey ] || continue;"
    " info=$(ssh-keygen -l -f \"$file\" </dev/null 2>/dev/null) || continue;"
    " bits=${info%% *}; type=${info##*(}; type=${type%)};"
    " case $type in RSA) t=rsa;; ECDSA) t=ecdsa;; ED25519) t=ed25519;; DSA) t=dsa;;"
    " *) echo \"failed $file: a key of type $type\"; continue;; esac;"
    " new=\"$file.ostrel-new\"; rm -f \"$new\" \"$new.pub\";"
    " if out=$(ssh-keygen -q -t \"$t\" -b \"$bits\" -N \"\" -f \"$new\" </dev/null 2>&1)"
    " && mv -f \"$new.pub\" \"$file.pub\" && mv -f \"$new\" \"$file\"; then"
    " command -v restorecon >/dev/null 2>&1 && restorecon \"$file\" \"$file.pub\" 2>/dev/null;"
    " echo \"key $t $file\";"
    " else echo \"failed $file: $out\"; rm -f \"$new\" \"$new.pub\"; fi; done;"
    " dbus=/var/lib/dbus/machine-id; old=$(cat /etc/machine-id 2>/dev/null); linked=;"
    " if [ -L \"$dbus\" ]; then linked=1; elif [ -f \"$dbus\" ]; then linked=1; : > \"$dbus\"; fi;"
    " rm -f /etc/machine-id;"
    " if out=$(systemd-machine-id-setup 2>&1) && id=$(cat /etc/machine-id) && [ -n \"$id\" ]; then"
    " echo \"machine-id $id\";"
    " else echo \"failed /etc/machine-id: $out\"; rm -f /etc/machine-id;"
    " [ -z \"$old\" ] || printf \"%s\\n\" \"$old\" > /etc/machine-id; fi;"
    " [ -z \"$linked\" ] || ln -sf /etc/machine-id \"$dbus\"; echo end'";

// Takes a last line without a line break as well. A line with no known first word is dropped,
// unless a failure came before it and "end" has not yet been seen.
NewIdentity new_identity_of(std::string_view output) {
  NewIdentity result;
  for (size_t at = 0; at < output.size();) {
    size_t end = output.find('\n', at);
    if (end == std::string_view::npos) end = output.size();
    std::string_view line = output.substr(at, end - at);
    at = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.starts_with("missing ")) {
      std::string_view tools = line.substr(8);
      while (!tools.empty()) {
        const size_t blank = tools.find(' ');
        // A blank at the front means an empty piece, which is skipped. For the last tool `blank`
        // is npos, and substr then takes all that is left: "sshd ssh-keygen" becomes "sshd,
        // ssh-keygen".
        if (blank != 0) add(result.missing, tools.substr(0, blank), ", ");
        tools.remove_prefix(blank == std::string_view::npos ? tools.size() : blank + 1);
      }
    } else if (line.starts_with("key ")) {
      std::string_view rest = line.substr(4);
      // The line goes on with the key's file, which is not kept: "key rsa FILE" gives "rsa".
      std::string_view type = rest.substr(0, rest.find(' '));
      if (result.key_types.find(type) == std::string::npos) add(result.key_types, type, ", ");
    } else if (line.starts_with("failed ")) {
      add(result.failures, line.substr(7), "; ");
    } else if (line.starts_with("machine-id ")) {
      result.machine_id = std::string(line.substr(11));
    } else if (line == "end") {
      // Printed on the missing-tools path too, so this alone does not mean that anything was made.
      result.ended = true;
    } else if (!result.failures.empty() && !result.ended) {
      // A failure's output of several lines.
      add(result.failures, line, " ");
    }
  }
  return result;
}

// A false return does not mean an unchanged guest: the script replaces the keys one by one and
// goes on after a failure, so some keys or the machine id may already be new.
bool make_new_identity(ssh::Shell& shell, const std::string& name, const std::string& ip) {
  const std::string tag = "[" + name + "] ";
  const NewIdentity result = new_identity_of(shell.send_wait(NEW_IDENTITY_COMMAND, NEW_IDENTITY_LIMIT));
  std::string problem;
  // The order of the tests matters. Missing tools come first because that report has neither keys
  // nor a machine id and would otherwise be put down to sshd; a report without its end comes
  // before the failures, since its list of them may be cut short.
  if (!result.missing.empty())
    problem = "the guest lacks " + result.missing + "; nothing was changed";
  else if (!result.ended)
    problem = "the command did not run to its end";
  else if (!result.failures.empty())
    problem = result.failures;
  else if (result.key_types.empty())
    problem = "sshd names no host key that could be made anew";
  else if (result.machine_id.empty())
    problem = "no new machine id was reported";
  if (!problem.empty()) {
    log::error(tag + "A new identity for " + name + " at " + ip + " failed: " + log::outside(problem));
    return false;
  }
  // Reached with every check passed, so both the key types and the machine id are non-empty here.
  log::info(tag + "New identity: SSH host keys (" + log::outside(result.key_types) + ") and machine id " +
            log::outside(result.machine_id));
  return true;
}

}  // namespace ostrel::guest
