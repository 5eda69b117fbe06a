#include "create/results_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "common/log.h"
#include "common/quote.h"
#include "common/utf8.h"
#include "create/result_table.h"

namespace ostrel::create {

namespace {

void append(Secret& out, std::string_view text) {
  for (char c : text) out.push_back(c);
}

void append_string(Secret& out, std::string_view text) {
  out.push_back('"');
  const std::string valid = utf8_replace_invalid(text);
  for (unsigned char c : valid) {
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c < 0x20 || c == 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      append(out, buf);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  out.push_back('"');
}

// The same for a secret, whose text must not be copied into a plain string.
void append_secret(Secret& out, const Secret& secret) {
  out.push_back('"');
  for (char c : secret.view()) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
}

// Closes the descriptor and removes the new file unless it was renamed.
struct NewFile {
  std::string path;
  int fd = -1;
  bool renamed = false;
  ~NewFile() {
    if (fd >= 0) ::close(fd);
    if (!path.empty() && !renamed) ::unlink(path.c_str());
  }
};

}  // namespace

Secret results_json(const std::vector<std::string>& names, const std::vector<MachineResult>& results) {
  Secret out;
  append(out, "{\n  \"machines\": [");
  const Counts counts = count_results(results, std::min(names.size(), results.size()));
  for (size_t i = 0; i < counts.machines; ++i) {
    const auto& r = results[i];
    append(out, i ? ",\n    {\"name\": " : "\n    {\"name\": ");
    append_string(out, names[i]);
    append(out, ", \"ipv4\": ");
    if (r.outcome.ipv4.empty())
      append(out, "null");
    else
      append_string(out, r.outcome.ipv4);
    append(out, ", \"outcome\": ");
    append_string(out, outcome_words(r));
    append(out, is_ready(r) ? ", \"ready\": true" : ", \"ready\": false");
    append(out, ", \"root_password\": ");
    if (r.outcome.password.empty())
      append(out, "null");
    else
      append_secret(out, r.outcome.password);
    out.push_back('}');
  }
  append(out, counts.machines ? "\n  ],\n" : "],\n");
  append(out, "  \"counts\": {\"machines\": " + std::to_string(counts.machines) +
                  ", \"ready\": " + std::to_string(counts.ready) + ", \"failed\": " + std::to_string(counts.failed) +
                  ", \"not_started\": " + std::to_string(counts.not_started) + "}\n}\n");
  return out;
}

bool write_results_file(const std::string& path, const std::vector<std::string>& names,
                        const std::vector<MachineResult>& results) {
  namespace fs = std::filesystem;
  auto fail = [&path](const std::string& why) {
    log::warning("Results file " + quote(path) + " not written: " + why +
                 "; the console's table holds the results");
    return false;
  };
  auto fail_errno = [&fail](int err) { return fail(std::strerror(err)); };
  const fs::path target(path);
  if (path.empty() || target.filename().empty()) return fail("the name is no file name");

  NewFile temp;
  std::string pattern = (target.parent_path() / ("." + target.filename().string() + ".XXXXXX")).string();
  // mkstemp makes the file with mode 0600, whatever the umask.
  temp.fd = ::mkostemp(pattern.data(), O_CLOEXEC);
  if (temp.fd < 0) return fail_errno(errno);
  temp.path = pattern;
  if (::fchmod(temp.fd, S_IRUSR | S_IWUSR) != 0) return fail_errno(errno);

  const Secret text = results_json(names, results);
  std::string_view rest = text.view();
  while (!rest.empty()) {
    ssize_t n = ::write(temp.fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail_errno(errno);
    rest.remove_prefix(static_cast<size_t>(n));
  }
  if (::fsync(temp.fd) != 0) return fail_errno(errno);
  const int fd = temp.fd;
  temp.fd = -1;
  if (::close(fd) != 0) return fail_errno(errno);
  if (::rename(temp.path.c_str(), path.c_str()) != 0) return fail_errno(errno);
  temp.renamed = true;
  // The rename reaches the disk with the directory.
  const std::string dir = target.parent_path().empty() ? "." : target.parent_path().string();
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  log::info("Results written to " + path);
  return true;
}

}  // namespace ostrel::create
