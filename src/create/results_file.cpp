/*
 * Builds the JSON text of a create run by hand and puts it in place on disk. The text grows in a
 * Secret from the first character on, since root passwords are part of it. Plain texts and
 * passwords take separate escaping paths, because the plain one makes an ordinary string on the
 * way. The writer checks the path first, then builds the text and hands it over in one call, and
 * turns either kind of failure into a warning and a false return.
 */
#include "create/results_file.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <filesystem>

#include "common/log.h"
#include "common/quote.h"
#include "common/utf8.h"
#include "config/config_file.h"
#include "create/result_table.h"

namespace ostrel::create {

namespace {

void append(Secret& out, std::string_view text) {
  for (char c : text) out.push_back(c);
}

void append_string(Secret& out, std::string_view text) {
  out.push_back('"');
  const std::string valid = utf8_replace_invalid(text);
  // The unsigned type matters: as a signed char, byte 0xc3 would be -61, fall below 0x20 and be
  // escaped as a control character.
  for (unsigned char c : valid) {
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c < 0x20 || c == 0x7f) {
      // An escape takes six characters and the terminating null, which fits in eight.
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

}  // namespace

Secret results_json(const std::vector<std::string>& names, const std::vector<MachineResult>& results,
                    const std::optional<std::string>& stopped) {
  Secret out;
  append(out, "{\n  \"machines\": [");
  // Both lists are indexed below, so the shorter one sets the number of entries: three names with
  // two results give two.
  const Counts counts = count_results(results, std::min(names.size(), results.size()));
  for (size_t i = 0; i < counts.machines; ++i) {
    const auto& r = results[i];
    // The comma goes before each entry but the first, as JSON allows none after the last.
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
    // This does not look at the outcome: a machine that failed after its password was set still
    // shows it.
    if (r.outcome.password.empty())
      append(out, "null");
    else
      append_secret(out, r.outcome.password);
    append(out, ", \"host_keys\": ");
    // A machine -cleanup removed has no keys anyone should trust.
    if (r.outcome.host_keys.empty() || r.removed) {
      append(out, "null");
    } else {
      out.push_back('[');
      for (size_t k = 0; k < r.outcome.host_keys.size(); ++k) {
        if (k) append(out, ", ");
        append_string(out, r.outcome.host_keys[k].type + " " + r.outcome.host_keys[k].base64);
      }
      out.push_back(']');
    }
    // Without a VM the two keys are left out altogether, so a reader can tell a machine never made
    // from one whose place is not known.
    if (r.vm) {
      // Where the machine made runs and lies: null while not known.
      for (const auto& [key, value] : {std::pair<const char*, const std::string&>{"host", r.host},
                                       std::pair<const char*, const std::string&>{"datastore", r.datastore}}) {
        append(out, std::string(", \"") + key + "\": ");
        if (value.empty())
          append(out, "null");
        else
          append_string(out, value);
      }
    }
    out.push_back('}');
  }
  // With no entries the bracket closes on the same line, giving "machines": [].
  append(out, counts.machines ? "\n  ],\n" : "],\n");
  append(out, "  \"counts\": {\"machines\": " + std::to_string(counts.machines) +
                  ", \"ready\": " + std::to_string(counts.ready) + ", \"failed\": " + std::to_string(counts.failed) +
                  ", \"interrupted\": " + std::to_string(counts.interrupted) +
                  ", \"not_started\": " + std::to_string(counts.not_started) +
                  ", \"skipped\": " + std::to_string(counts.skipped) + "}");
  // The comma is written here because the counts end without one.
  if (stopped) {
    append(out, ",\n  \"stopped\": ");
    append_string(out, *stopped);
  }
  append(out, "\n}\n");
  return out;
}

bool write_results_file(const std::string& path, const std::vector<std::string>& names,
                        const std::vector<MachineResult>& results, const std::optional<std::string>& stopped) {
  namespace fs = std::filesystem;
  auto fail = [&path](const std::string& why) {
    log::warning("Results file " + quote(path) + " not written: " + why +
                 "; the console's table holds the results");
    return false;
  };
  const fs::path target(path);
  // A path such as "out/" has no last component and is refused before the text is built.
  if (path.empty() || target.filename().empty()) return fail("the name is no file name");

  // The file holds passwords: readable by its owner only, also when it
  // replaces one that others could read.
  if (int err = config::try_replace_file(path, results_json(names, results, stopped).view(), S_IRUSR | S_IWUSR))
    return fail(std::strerror(err));
  log::info("Results written to " + path);
  return true;
}

}  // namespace ostrel::create
