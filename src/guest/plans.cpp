#include "guest/plans.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <yaml-cpp/depthguard.h>
#include <yaml-cpp/eventhandler.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <sstream>
#include <unordered_map>

#include "common/fd.h"
#include "common/log.h"
#include "common/options.h"
#include "common/output.h"
#include "common/paths.h"
#include "common/runtime.h"
#include "guest/plan_table.h"

namespace ostrel {

namespace plans {

namespace {

std::string read_bounded(const std::string& path) {
  // O_NONBLOCK: opening a FIFO with no writer must not wait; the type check
  // below then refuses it before any read.
  AutocloseFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (fd.fd() < 0) throw errno_error(errno, path);
  struct stat st {};
  if (::fstat(fd.fd(), &st) != 0) throw errno_error(errno, path);
  if (!S_ISREG(st.st_mode)) throw FileError("Not a regular file: '" + path + "'");
  const std::string too_big = "Plan file larger than " + std::to_string(MAX_FILE_BYTES) +
                              " bytes: '" + path + "'";
  if (static_cast<unsigned long long>(st.st_size) > MAX_FILE_BYTES) throw FileError(too_big);
  std::string text;
  text.resize(MAX_FILE_BYTES + 1);
  size_t got = 0;
  // One byte more than the bound, to notice a file that grew after fstat.
  while (got < text.size()) {
    ssize_t n = ::read(fd.fd(), text.data() + got, text.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw errno_error(errno, path);
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  if (got > MAX_FILE_BYTES) throw FileError(too_big);
  text.resize(got);
  return text;
}

// Counts the nodes and documents of a text without building them, so that a
// document too big for memory is refused before the reader builds it.
class NodeCounter : public YAML::EventHandler {
 public:
  // read_plan() refuses a file with more than one.
  size_t documents = 0;

  void OnDocumentStart(const YAML::Mark&) override { ++documents; }
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark&, YAML::anchor_t) override { count(); }
  // An alias counts as one node here, however large its target. What it expands to is bounded
  // later, when text is written.
  void OnAlias(const YAML::Mark&, YAML::anchor_t) override { count(); }
  void OnScalar(const YAML::Mark&, const std::string&, YAML::anchor_t,
                const std::string&) override {
    count();
  }
  void OnSequenceStart(const YAML::Mark&, const std::string&, YAML::anchor_t,
                       YAML::EmitterStyle::value) override {
    count();
  }
  void OnSequenceEnd() override {}
  void OnMapStart(const YAML::Mark&, const std::string&, YAML::anchor_t,
                  YAML::EmitterStyle::value) override {
    count();
  }
  void OnMapEnd() override {}

 private:
  // The throw leaves through the parser and so ends the parse at once. The count is not reset
  // between documents; it covers the whole file.
  void count() {
    if (++nodes_ > MAX_NODES)
      throw PlanError("Plan document has more than " + std::to_string(MAX_NODES) + " nodes");
  }
  size_t nodes_ = 0;
};

[[noreturn]] void too_long() {
  throw PlanError("Plan produces more than " + std::to_string(MAX_TEXT_BYTES) +
                  " bytes of text or " + std::to_string(MAX_ITEMS) + " items");
}

constexpr int MAX_FLOW_DEPTH = 1000;  // above the reader's own bound: only a cycle of aliases reaches it

// Tells whether a scalar can stand without quotes in flow text. Some characters are refused just
// at the front: "ls -l" stays bare while "-l" is quoted. A comma, colon, bracket or quote anywhere
// forces quotes, since it could be read as structure. Bytes from 0x80 up pass, which keeps UTF-8
// text readable.
bool plain_safe(std::string_view s) {
  if (s.empty() || s.front() == ' ' || s.back() == ' ') return false;
  if (std::string_view("-?:~>").find(s.front()) != std::string_view::npos) return false;
  // Unsigned, because isalnum() is undefined for negative values.
  for (unsigned char c : s)
    if (!(std::isalnum(c) || c >= 0x80 || std::string_view(" ._/+=^$()<>;-").find(static_cast<char>(c)) !=
                                                std::string_view::npos))
      return false;
  return true;
}

// Quoted text stays on one line: line breaks, tabs and other control characters become escapes,
// and quotes and backslashes are escaped so that the closing quote is unambiguous.
void append_scalar(std::string& out, std::string_view s) {
  if (plain_safe(s)) {
    out += s;
    return;
  }
  out += '"';
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          // Four characters such as \x1f and the terminating null.
          char buf[5];
          std::snprintf(buf, sizeof buf, "\\x%02x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}

// YAML flow style with aliases followed, at most `limit` bytes.
void append_flow(std::string& out, const YAML::Node& node, size_t limit, int depth) {
  if (depth > MAX_FLOW_DEPTH) throw PlanError("Plan value nested too deeply (a cycle of aliases?)");
  switch (node.Type()) {
    case YAML::NodeType::Scalar: append_scalar(out, node.Scalar()); break;
    case YAML::NodeType::Sequence: {
      out += '[';
      bool first = true;
      for (auto it = node.begin(); it != node.end(); ++it) {
        if (!first) out += ", ";
        first = false;
        append_flow(out, *it, limit, depth + 1);
      }
      out += ']';
      break;
    }
    case YAML::NodeType::Map: {
      out += '{';
      bool first = true;
      for (auto it = node.begin(); it != node.end(); ++it) {
        if (!first) out += ", ";
        first = false;
        // A key may itself be a collection, so it takes the same path as a value.
        append_flow(out, it->first, limit, depth + 1);
        out += ": ";
        append_flow(out, it->second, limit, depth + 1);
      }
      out += '}';
      break;
    }
    // Null is spelled out inside flow text, whereas part_text() writes nothing for it.
    default: out += "null";
  }
  // Tested after nested nodes too, so aliases that multiply the text are stopped soon after the
  // limit and not once everything has been expanded.
  if (out.size() > limit) too_long();
}

std::string flow_text(const YAML::Node& node, size_t limit) {
  std::string out;
  append_flow(out, node, limit, 0);
  return out;
}

// The size is tested before the copy is made.
std::string checked(const std::string& text, size_t limit) {
  if (text.size() > limit) too_long();
  return text;
}

// A key or value inside a mapping item: a scalar's text, nothing for null,
// flow style for a collection.
std::string part_text(const YAML::Node& node, size_t limit) {
  switch (node.Type()) {
    case YAML::NodeType::Scalar: return checked(node.Scalar(), limit);
    case YAML::NodeType::Sequence:
    case YAML::NodeType::Map: return flow_text(node, limit);
    default: return "";
  }
}

// A mapping's entries with their keys' text, later duplicates replacing the
// earlier value in place (nodes copied, never assigned).
template <typename KeyText>
std::vector<std::pair<std::string, YAML::Node>> entries(const YAML::Node& map, KeyText key_text) {
  // Values are appended and `latest` is redirected, which avoids assigning a node. Keys a, b, a
  // with values 1, 2, 3 leave keys {a, b} and latest {2, 1}, so the result is a: 3, b: 2, in the
  // order of first appearance.
  std::vector<std::string> keys;
  std::vector<YAML::Node> values;
  std::vector<size_t> latest;  // per key, its value's index in `values`
  std::unordered_map<std::string, size_t> index;
  for (auto it = map.begin(); it != map.end(); ++it) {
    // Runs for repeated keys as well, so a callback that charges a budget charges for the
    // duplicates too.
    std::string key = key_text(it->first);
    // emplace() copies the key, which leaves `key` free to be moved below. The number stored is
    // the position the key is about to take in `keys`.
    auto [at, fresh] = index.emplace(key, keys.size());
    if (fresh) {
      keys.push_back(std::move(key));
      latest.push_back(values.size());
    } else {
      latest[at->second] = values.size();
    }
    values.push_back(it->second);
  }
  std::vector<std::pair<std::string, YAML::Node>> out;
  out.reserve(keys.size());
  for (size_t i = 0; i < keys.size(); ++i) out.emplace_back(std::move(keys[i]), values[latest[i]]);
  return out;
}

// Writes a mapping on one line without braces: {a: 1, b: null, c: [x, y]} becomes "a: 1, b:, c:
// [x, y]". An entry adds at least its colon, so an empty `out` marks the first one.
std::string map_text(const YAML::Node& map, size_t limit) {
  std::string out;
  // Clamped to zero: the sizes are unsigned, and a plain subtraction would wrap to a huge
  // allowance once `out` is past the limit.
  auto left = [&] { return limit - std::min(limit, out.size()); };
  for (const auto& [key, value] : entries(map, [&](const YAML::Node& k) { return part_text(k, left()); })) {
    if (!out.empty()) out += ", ";
    out += key;
    out += ':';
    if (value.IsDefined() && !value.IsNull()) {
      out += ' ';
      out += part_text(value, left());
    }
    if (out.size() > limit) too_long();
  }
  return out;
}

// The outermost mapping loses its braces and nested ones keep them: {a: {b: 1}} becomes "a: {b:
// 1}".
std::string item_text(const YAML::Node& node, size_t limit) {
  return node.IsMap() ? map_text(node, limit) : part_text(node, limit);
}

// False for an empty string, so "0x" and "1e", which lack digits after the prefix or exponent
// mark, are not numbers.
bool all_of(std::string_view s, std::string_view allowed) {
  return !s.empty() && s.find_first_not_of(allowed) == std::string_view::npos;
}

constexpr std::string_view DIGITS = "0123456789";

// [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?
bool is_decimal(std::string_view s) {
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  // Without an exponent `e` is npos and the mantissa is the whole text. "1.5e-3" splits into "1.5"
  // and "-3", whose sign is then dropped.
  size_t e = s.find_first_of("eE");
  std::string_view mantissa = s.substr(0, e);
  if (e != std::string_view::npos) {
    std::string_view exp = s.substr(e + 1);
    if (!exp.empty() && (exp[0] == '-' || exp[0] == '+')) exp.remove_prefix(1);
    if (!all_of(exp, DIGITS)) return false;
  }
  size_t dot = mantissa.find('.');
  if (dot == std::string_view::npos) return all_of(mantissa, DIGITS);
  std::string_view whole = mantissa.substr(0, dot), fraction = mantissa.substr(dot + 1);
  // A leading dot needs digits after it: ".5" is a number and "." is not. With digits in front the
  // fraction may be empty, so "5." passes.
  if (whole.empty()) return all_of(fraction, DIGITS);
  return all_of(whole, DIGITS) && (fraction.empty() || all_of(fraction, DIGITS));
}

// A plain scalar that the YAML 1.2 core schema reads as a number or a boolean.
bool is_number_or_boolean(const YAML::Node& node) {
  if (node.Tag() != "?") return false;  // quoted or tagged: a text
  std::string_view s = node.Scalar();
  for (std::string_view word : {"true", "True", "TRUE", "false", "False", "FALSE", ".nan",
                                ".NaN", ".NAN"})
    if (s == word) return true;
  // These prefixes take no sign: "-0x1" goes on to is_decimal() and fails there at the x.
  if (s.starts_with("0o")) return all_of(s.substr(2), "01234567");
  if (s.starts_with("0x")) return all_of(s.substr(2), "0123456789abcdefABCDEF");
  // Infinity may carry a sign while the .nan words above may not. `s` keeps its sign, which
  // is_decimal() strips itself.
  std::string_view unsigned_part = s;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) unsigned_part.remove_prefix(1);
  for (std::string_view word : {".inf", ".Inf", ".INF"})
    if (unsigned_part == word) return true;
  return is_decimal(s);
}

// Null and undefined nodes count as empty, as do "" and a collection without entries. phase() uses
// this to treat a phase with no content as absent.
bool is_empty(const YAML::Node& node) {
  switch (node.Type()) {
    case YAML::NodeType::Scalar: return node.Scalar().empty();
    case YAML::NodeType::Sequence:
    case YAML::NodeType::Map: return node.begin() == node.end();
    default: return true;
  }
}

}  // namespace

// Defined here because destroying the vector needs the complete YAML::Node, which the header
// merely declares.
PlanTable::PlanTable() = default;
PlanTable::~PlanTable() = default;

bool PlanTable::empty() const { return entries_.empty(); }

// `document` is the call's own handle, so it stays valid after the old entry is destroyed, even if
// the caller passed that very entry.
void PlanTable::store(const std::string& path, YAML::Node document) {
  for (auto& [key, doc] : entries_)
    if (key == path) {
      // Replaced by a copy: assigning a YAML node would rebind the old
      // document's node in place instead of taking the new one.
      std::destroy_at(&doc);
      std::construct_at(&doc, document);
      return;
    }
  entries_.emplace_back(path, std::move(document));
}

// Compares with what is left instead of adding first, so a huge `bytes` cannot wrap round the sum.
// With a limit of 100 and 90 spent, 10 passes and 11 throws. The text that reaches the limit
// exactly is still accepted.
void Budget::spend(size_t bytes) {
  if (bytes > MAX_TEXT_BYTES - bytes_ || ++items_ > MAX_ITEMS) too_long();
  bytes_ += bytes;
}

// Parses twice: first as bare events for the counter, then for real with YAML::Load(). An empty
// file has no document and loads as a null node, which phase() later refuses as not being a
// mapping.
YAML::Node read_plan(const std::string& path) {
  const std::string text = read_bounded(path);
  try {
    std::istringstream in(text);
    YAML::Parser parser(in);
    NodeCounter counter;
    while (parser.HandleNextDocument(counter)) {
    }
    // YAML::Load() takes the first document and ignores the rest, so without this test later ones
    // would be dropped silently.
    if (counter.documents > 1)
      throw PlanError("Plan file holds " + std::to_string(counter.documents) +
                      " documents; one is expected: '" + path + "'");
    return YAML::Load(text);
  } catch (const YAML::DeepRecursion& e) {
    // The reader counts lines and columns from zero. Its other parse errors pass through unchanged
    // to the caller.
    throw PlanError("Plan nested too deeply at line " + std::to_string(e.mark.line + 1) +
                    ", column " + std::to_string(e.mark.column + 1) + ": '" + path + "'");
  }
}

// Looks at the last path component and is case-sensitive: "a.yml" passes, while ".yml", "a.YML",
// "a.yaml" and "a.yml.bak" do not.
bool has_plan_suffix(const std::string& path) {
  const std::string name = file_name(path);
  size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0 || dot + 1 == name.size()) return false;
  return name.compare(dot, std::string::npos, ".yml") == 0;
}

std::string file_name(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Walks the whole mapping instead of stopping at the first match, so the last of several equal
// keys wins, as in entries(). The value's type is not checked here; blocks() refuses anything but
// a mapping.
std::optional<YAML::Node> phase(const YAML::Node& document, const std::string& key) {
  if (!document.IsMap()) throw PlanError("The plan's top level is not a mapping");
  std::optional<YAML::Node> found;
  for (auto it = document.begin(); it != document.end(); ++it)
    if (it->first.IsScalar() && it->first.Scalar() == key) {
      found.reset();  // a copy, never an assignment (see entries)
      found.emplace(it->second);
    }
  if (!found || is_empty(*found)) return std::nullopt;
  return found;
}

// Charges the budget for block names, including repeated ones; the blocks' contents are charged
// when commands() reads them.
std::vector<std::pair<std::string, YAML::Node>> blocks(const YAML::Node& phase, Budget& budget) {
  if (!phase.IsMap()) throw PlanError("The plan's phase is not a mapping of blocks");
  return entries(phase, [&](const YAML::Node& key) { return plain_text(key, budget); });
}

// Three shapes are accepted: a sequence gives one command per item, a mapping one "key: value"
// command per entry, and a scalar a single command or, when empty, none. A null block is an error.
// Items inside a sequence are not tested for numbers, so 5 there becomes the text "5".
std::vector<std::string> commands(const std::string& block, const YAML::Node& value,
                                  Budget& budget) {
  std::vector<std::string> out;
  switch (value.Type()) {
    case YAML::NodeType::Sequence:
      for (auto it = value.begin(); it != value.end(); ++it) out.push_back(plain_text(*it, budget));
      return out;
    case YAML::NodeType::Map:
      // Keys are not charged while they are collected; the finished line is charged below. A
      // replaced duplicate therefore costs nothing here, unlike in blocks().
      for (const auto& [key, item] :
           entries(value, [&](const YAML::Node& k) { return part_text(k, budget.bytes_left()); })) {
        std::string text = key + ':';
        if (item.IsDefined() && !item.IsNull()) text += ' ' + part_text(item, budget.bytes_left());
        budget.spend(text.size() + 1);
        out.push_back(std::move(text));
      }
      return out;
    case YAML::NodeType::Scalar:
      // Applies to plain scalars: true is refused, but a quoted 'true' is text and becomes a
      // command.
      if (is_number_or_boolean(value))
        throw PlanError("Block '" + block + "' holds a number or a boolean, not commands");
      if (!value.Scalar().empty()) out.push_back(plain_text(value, budget));
      return out;
    default: throw PlanError("Block '" + block + "' has no value");
  }
}

std::string plain_text(const YAML::Node& node, Budget& budget) {
  std::string text = item_text(node, budget.bytes_left());
  // The text was already built within what was left. The extra byte makes even an empty text cost
  // something.
  budget.spend(text.size() + 1);
  return text;
}

// One budget covers both phases, so their sum is bounded. A malformed phase or block throws
// instead of giving a partial listing.
std::string listing(const std::string& path, const YAML::Node& document) {
  Budget budget;
  std::string out = path + ":";
  const std::pair<const char*, const char*> phases[] = {{"before-reboot", "Before-Reboot"},
                                                        {"after-reboot", "After-Reboot"}};
  for (const auto& [key, heading] : phases) {
    auto value = phase(document, key);
    // An absent or empty phase gets no heading; with neither phase present the result is just the
    // path and a colon.
    if (!value) continue;
    out += "\n  ";
    out += heading;
    out += ':';
    for (const auto& [name, block] : blocks(*value, budget)) {
      out += "\n    " + name + ':';
      for (const auto& command : commands(name, block, budget)) out += "\n      " + command;
    }
  }
  return out;
}

void load_plans(PlanTable& table, const OptionTable& args, bool test) {
  const auto* values = option_values(args, "f");
  if (!values) return;
  for (const std::string& value : *values) {
    const std::string path = normal_form(value);
    try {
      struct stat st {};
      if (::stat(path.c_str(), &st) != 0) {
        const int err = errno;
        if (err == ENOENT || err == ENOTDIR) {
          log::error("[YML] File not exist: " + path);
          return;
        }
        throw errno_error(err, path);
      }
      if (S_ISDIR(st.st_mode)) {
        log::error("[YML] Not a file: " + path);
        return;
      }
      if (!has_plan_suffix(path)) {
        log::error("[YML] File not YAML: " + path);
        return;
      }
      YAML::Node document = read_plan(path);
      table.store(path, document);
      if (test) {
        const std::string text = listing(path, document);
        log::debug(text);
        print_line(text);
      }
    } catch (const std::exception& e) {
      // The reader's own description names a line, not the file.
      log::error_trace_prefixed("[YML] " + path + ": ", e);
    }
  }
}

}  // namespace plans
}  // namespace ostrel
