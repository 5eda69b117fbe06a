#pragma once
// What start-up prepares for every Part: the shared constants, the command
// line, the option table and the working directories.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/options.h"

namespace ostrel {

// Seconds: bounds the address wait and the reconnect after a reboot, and is
// the read limit of each plan command.
inline constexpr int timeout = 120;
// The characters root passwords are made of.
inline constexpr std::string_view chars =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";

struct Runtime {
  std::vector<std::string> argv;  // the whole command line, program name first
  OptionTable args;
  std::vector<std::string> dropped_options;  // keys the scan dropped for want of a value
  std::filesystem::path workdir;  // ~/.ostrel
  std::filesystem::path logdir;   // ~/.ostrel/logs

  // The first word of the command line as typed.
  const std::string& program() const { return argv.front(); }
};

// The one run context, filled by start-up and only read afterwards.
Runtime& runtime();

}  // namespace ostrel
