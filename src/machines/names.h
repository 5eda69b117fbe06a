#pragma once
// What every command over a set of machines reads from its command line in
// the same way: the machine names from NAME and -n, and the number of
// workers from -w.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/options.h"
#include "common/stop.h"

namespace ostrel::machines {

// What create adds to the template base name to find the template.
constexpr std::string_view TEMPLATE_SUFFIX = "-template";

// Machines worked on at once: two unless -w says otherwise, at most 16.
constexpr size_t DEFAULT_WORKERS = 2;
constexpr unsigned long MAX_WORKERS = 16;
// More machines than this in one command is surely a typing error.
constexpr unsigned long MAX_COUNT = 100000;

// The names, in order: with -n N, "{name}-1" … "{name}-N" (none for 0),
// else `name` alone. A count that is not a whole number up to MAX_COUNT
// logs one ERROR record and is the stop.
OrStop<std::vector<std::string>> machine_names(const std::string& name, const OptionTable& args);

// The workers from -w, DEFAULT_WORKERS without it. A count that is not a
// whole number from 1 to MAX_WORKERS logs one ERROR record and is the
// stop.
OrStop<size_t> worker_count(const OptionTable& args);

// The names as a list for a record: "web-3, web-7".
std::string name_list(const std::vector<std::string>& names);

}  // namespace ostrel::machines
