#include "config/config_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "common/failure.h"
#include "common/fd.h"
#include "common/log.h"
#include "common/options.h"
#include "common/paths.h"
#include "common/quote.h"
#include "common/runtime.h"
#include "config/json_writer.h"

namespace fs = std::filesystem;

namespace ostrel::config {

namespace {

constexpr mode_t NEW_FILE_MODE = 0600;  // the file holds the password envelope
constexpr size_t READ_CHUNK = 65536;    // bytes
// Arrays and objects nested deeper than this are refused: copying, comparing
// and writing a record recurse once per level, and a hand-edited file nested
// a few hundred thousand levels deep would exhaust the stack.
constexpr int MAX_DEPTH = 1000;

// The parser's own message, without its internal prefix and without the
// "last read" excerpt, which would repeat raw file bytes.
std::string parse_reason(const std::string& what) {
  std::string reason = what;
  if (reason.rfind("[json.exception.", 0) == 0) {
    auto close = reason.find("] ");
    if (close != std::string::npos) reason.erase(0, close + 2);
  }
  auto excerpt = reason.find("; last read:");
  if (excerpt != std::string::npos) reason.erase(excerpt);
  return reason;
}

// Length of the JSON number that starts at `at` (RFC 8259:
// -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?), read as greedily as the
// library's reader does; 0 when what starts there is no number (the reader
// refuses it then).
size_t number_length(std::string_view text, size_t at) {
  size_t i = at;
  auto digit = [&](size_t k) { return k < text.size() && text[k] >= '0' && text[k] <= '9'; };
  auto digits = [&] {
    size_t from = i;
    while (digit(i)) ++i;
    return i > from;
  };
  if (i < text.size() && text[i] == '-') ++i;
  if (!digit(i)) return 0;
  if (text[i] == '0') {
    ++i;
  } else {
    digits();
  }
  if (i < text.size() && text[i] == '.') {
    ++i;
    if (!digits()) return 0;
  }
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    if (!digits()) return 0;
  }
  return i - at;
}

// A number of the same length that the library reads without loss or
// refusal, so that the positions in its messages stay those of the file.
void write_placeholder(std::string& text, size_t at, size_t length) {
  if (length == 1) {
    text[at] = '0';
  } else if (length == 2) {
    text.replace(at, 2, "-0");
  } else {
    text.replace(at, length, "0." + std::string(length - 2, '0'));
  }
}

// The library's reader turns a number into a 64-bit integer or a double: it
// rounds a longer integer and refuses 1e999. So every number outside the
// texts is taken out of `text` in document order, its text kept, and a
// placeholder put in its place; the reader's callback then puts the kept
// texts in the record, one per number it meets, in the same order.
std::vector<std::string> take_numbers(std::string& text) {
  std::vector<std::string> numbers;
  size_t i = 0;
  while (i < text.size()) {
    char c = text[i];
    if (c == '"') {
      // A JSON string runs to the next quote that no backslash escapes.
      for (++i; i < text.size() && text[i] != '"'; ++i)
        if (text[i] == '\\') ++i;
      ++i;
    } else if (c == '-' || (c >= '0' && c <= '9')) {
      size_t length = number_length(text, i);
      if (length == 0) {
        ++i;  // not a number: the reader refuses it where it stands
        continue;
      }
      numbers.emplace_back(text, i, length);
      write_placeholder(text, i, length);
      i += length;
    } else {
      ++i;
    }
  }
  return numbers;
}

}  // namespace

fs::path default_path() { return runtime().workdir / "config.json"; }

std::string resolved_default_path() {
  std::error_code ec;
  fs::path resolved = fs::weakly_canonical(fs::absolute(default_path()), ec);
  return ec ? fs::absolute(default_path()).lexically_normal().string() : resolved.string();
}

ConfigRecord parse_config(std::string_view text, const std::string& path) {
  struct TooDeep {};
  std::string masked(text);
  const std::vector<std::string> numbers = take_numbers(masked);
  size_t next = 0;
  try {
    return ConfigRecord::parse(masked, [&](int depth, nlohmann::json::parse_event_t event,
                                           ConfigRecord& parsed) {
      if (depth > MAX_DEPTH) throw TooDeep{};
      if (event == nlohmann::json::parse_event_t::value && parsed.is_number() &&
          next < numbers.size())
        parsed = number_value(numbers[next++]);
      return true;
    });
  } catch (const TooDeep&) {
    throw JsonDecodeError("configuration file " + quote(path) + " is not valid JSON: nested more than " +
                          std::to_string(MAX_DEPTH) + " levels deep");
  } catch (const nlohmann::json::exception& e) {
    throw JsonDecodeError("configuration file " + quote(path) + " is not valid JSON: " + parse_reason(e.what()));
  }
}

ConfigRecord read_config(const std::string& path) {
  // O_NONBLOCK: opening a FIFO with no writer must not wait; only a regular
  // file is read, so a FIFO or a device (/dev/zero) can neither hang the
  // reader nor feed it without end.
  AutocloseFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (fd.fd() < 0) throw errno_error(errno, path);
  struct stat st{};
  if (::fstat(fd.fd(), &st) != 0) throw errno_error(errno, path);
  if (S_ISDIR(st.st_mode)) throw errno_error(EISDIR, path);
  if (!S_ISREG(st.st_mode)) throw FileError("Not a regular file: " + quote(path));
  std::string text;
  char buf[READ_CHUNK];
  for (;;) {
    ssize_t n = ::read(fd.fd(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw errno_error(errno, path);
    }
    if (n == 0) break;
    text.append(buf, size_t(n));
  }
  fd.close();
  return parse_config(text, path);
}

int try_replace_file(const std::string& path, std::string_view content, std::optional<mode_t> mode) {
  fs::path target(path);
  fs::path dir = target.parent_path().empty() ? fs::path(".") : target.parent_path();
  std::string temp = (dir / ("." + target.filename().string() + ".XXXXXX")).string();

  AutocloseFd fd(::mkostemp(temp.data(), O_CLOEXEC));
  if (fd.fd() < 0) return errno;
  auto fail = [&](int err) {
    ::unlink(temp.c_str());
    return err;
  };

  if (!mode) {
    struct stat old{};
    mode = ::stat(path.c_str(), &old) == 0 && S_ISREG(old.st_mode) ? old.st_mode & 07777 : NEW_FILE_MODE;
  }
  if (::fchmod(fd.fd(), *mode) != 0) return fail(errno);

  while (!content.empty()) {
    ssize_t n = ::write(fd.fd(), content.data(), content.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    content.remove_prefix(size_t(n));
  }
  if (::fsync(fd.fd()) != 0) return fail(errno);
  if (int err = fd.close()) return fail(err);
  if (::rename(temp.c_str(), path.c_str()) != 0) return fail(errno);

  // The rename itself reaches the disk only with the directory.
  AutocloseFd dfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dfd.fd() >= 0) ::fsync(dfd.fd());
  return 0;
}

void replace_file(const std::string& path, std::string_view content) {
  if (int err = try_replace_file(path, content)) throw errno_error(err, path);
}

std::string config_path() {
  const auto* c = option_values(runtime().args, "c");
  return c && !c->empty() ? absolute_from_cwd(c->front()) : default_path().string();
}

ConfigRecord load_config() {
  const Runtime& rt = runtime();
  std::string path = config_path();
  log::debug("using config file: " + path);

  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) {
    int err = errno;
    // A dangling link or a path through a non-directory names nothing.
    if (err == ENOENT || err == ENOTDIR || err == ELOOP) {
      log::info("Init before using program: " + rt.program() + " init");
      throw ProgramExit{0};
    }
    throw errno_error(err, path);
  }
  return read_config(path);
}

void save_config(std::optional<ConfigRecord>& held, ConfigRecord record) {
  std::string path = resolved_default_path();
  log::info("Saving: " + path + ";");
  held = std::move(record);
  replace_file(path, write_json(*held));
}

}  // namespace ostrel::config
