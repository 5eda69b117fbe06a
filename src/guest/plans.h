#pragma once
// Plan files: reading them within fixed bounds, and the shapes that the
// listing and plan execution go through (phase, blocks, commands).
//
// Plain text form of the items of a plan, used by the listing and sent as
// commands:
//   - a scalar: its text as the YAML reader gives it (a plain scalar as
//     written, a quoted one without its quotes and with its escapes read);
//     numbers and booleans are scalars too ("5", "true");
//   - a null item ("- ", "- ~", "- null"): the empty text;
//   - a sequence: YAML flow style, "[a, b, [c]]", "[x, {k: v}]"; inside it
//     a text is written as is when it holds only letters, digits, non-ASCII
//     characters, inner blanks and ._/+=^$()<>;- (and does not begin with
//     one of -?:~>), else between double quotes with \" \\ \n \t \r and \xhh
//     escapes; null is "null";
//   - a mapping: its entries "key: value" joined by ", ", so that a command
//     holding ": " that YAML read as a one-entry mapping ("- echo a: b") is
//     sent as written; a null value leaves "key:"; keys and values that are
//     collections are in flow style.
// Aliases are followed: a shared value is written out in full wherever it
// is used (within the bounds below).
//
// What a block's value may be:
//   - a sequence: its items, in order;
//   - a mapping: its entries, each one item in the form above;
//   - a text (any scalar but a number or a boolean): one command, or none
//     when the text is empty;
//   - null, a number, a boolean: not a list of commands (PlanError).
// Numbers and booleans are the plain scalars the YAML 1.2 core schema
// reads as such (42, -1.5e3, 0x1F, 0o17, .inf, .nan, true, False...).
//
// Duplicate keys in a mapping: the later entry's value replaces the earlier
// one's, in the earlier one's place (as for the configuration file).
//
// Nodes are only ever copied, never assigned: the YAML reader's assignment
// rebinds the node shared with a document, which would change the document
// that other threads read (the plan table follows the same rule).

#include <yaml-cpp/yaml.h>

#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/failure.h"
#include "common/options.h"
#include "guest/plan_table.h"

namespace ostrel::ssh {
class Shell;
}

namespace ostrel::plans {

// Bounds that keep a hand-written file from exhausting memory, stack or
// time. The YAML reader needs about 500 bytes of memory per node and about
// a microsecond per byte, and it refuses nesting deeper than 500 levels by
// itself.
inline constexpr std::size_t MAX_FILE_BYTES = 1 << 20;  // bytes of one plan file (1 MiB)
inline constexpr std::size_t MAX_NODES = 100000;        // nodes of one plan document
// What one listing, or one plan's phase on one machine, may produce: texts
// of block names and commands (plus a byte per line) and items gone
// through. A document without aliases never reaches these; they stop
// aliases that fan one node out many times ("billion laughs").
inline constexpr std::size_t MAX_TEXT_BYTES = 16 << 20;  // 16 MiB
inline constexpr std::size_t MAX_ITEMS = MAX_NODES;

// A plan document that does not have the shape the listing or plan
// execution needs, or that exceeds a bound above.
class PlanError : public Failure {
 public:
  explicit PlanError(const std::string& msg,
                     std::source_location loc = std::source_location::current())
      : Failure("PlanError", msg, loc) {}
};

// The work one listing or one phase of one plan may still do.
class Budget {
 public:
  // Counts `bytes` of text and one item; PlanError past either bound.
  void spend(std::size_t bytes);
  std::size_t bytes_left() const { return MAX_TEXT_BYTES - bytes_; }

 private:
  std::size_t bytes_ = 0;
  std::size_t items_ = 0;
};

// Reads one plan file and parses its document: FileError when it cannot be
// opened or read, is not a regular file (a FIFO or a device is never read:
// it is opened without blocking and refused by its type) or exceeds
// MAX_FILE_BYTES; PlanError for more than one document or more than
// MAX_NODES nodes; the YAML reader's failure when it does not parse. An
// empty file gives an empty (null) document.
YAML::Node read_plan(const std::string& path);

// True when the path's last component ends in exactly ".yml": the text from
// the component's last dot on, that dot being neither its first nor its
// last character.
bool has_plan_suffix(const std::string& path);

// The last component of a path.
std::string file_name(const std::string& path);

// The value of `key` ("before-reboot" or "after-reboot") in a document, or
// nothing when it is absent or empty (null, an empty text, an empty
// sequence or mapping). PlanError when the document is not a mapping.
std::optional<YAML::Node> phase(const YAML::Node& document, const std::string& key);

// The blocks of a phase, in order, with their names in plain text form.
// PlanError when the phase is not a mapping.
std::vector<std::pair<std::string, YAML::Node>> blocks(const YAML::Node& phase, Budget& budget);

// The commands of a block, in plain text form. PlanError when the block's
// value is not a list of commands.
std::vector<std::string> commands(const std::string& block, const YAML::Node& value,
                                  Budget& budget);

// The plain text form of one item.
std::string plain_text(const YAML::Node& node, Budget& budget);

// The listing of one plan: "{path}:", then each non-empty phase (before-
// reboot first) with its blocks and commands, lines separated by line
// feeds, no final line feed. PlanError when the document cannot be listed.
std::string listing(const std::string& path, const YAML::Node& document);

// Loads the plan files of -f into `table`, in the order given, each under
// its normal form. A file that does not exist, is a folder or lacks the
// ".yml" suffix logs one ERROR record and ends the loading there; a file
// that cannot be read or parsed logs its ERROR with trace, and the next one
// follows. With `test` each plan's listing is printed (and logged at DEBUG).
void load_plans(PlanTable& table, const OptionTable& args, bool test);

// Runs the phase "before-reboot" (`before`) or "after-reboot" of every plan
// of `table` on the machine `name`'s shell, in the order of the table;
// returns the paths of the plans that failed in it, in order. Each plan
// under its own guard: a failure skips the rest of that plan, and the next
// follows on the same session. After the second Ctrl-C no further command
// is sent and it returns.
std::vector<std::string> execute_phase(const PlanTable& table, const std::string& name, ssh::Shell& shell,
                                       bool before);

}  // namespace ostrel::plans
