// Names the server keeps escaped ('/' as %2f, '%' as %25, '\' as %5c), as
// the simulator keeps them in its vCenter model: the tool finds, compares
// and shows them unescaped.

#include <gtest/gtest.h>

#include <filesystem>
#include <iostream>
#include <nlohmann/json.hpp>
#include <set>

#include "support/guests.h"
#include "support/scenario.h"

namespace ostrel::test {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> errors_in(const std::string& out) {
  std::vector<std::string> errors;
  for (const auto& rec : record_texts(out))
    if (rec.rfind("ERROR    | ", 0) == 0) errors.push_back(rec.substr(11));
  return errors;
}

// Machines named with '/' and '%' keep their index, the template and the
// lookups are found by their names as written, the name clash test sees an
// escaped name as the same name, and the creation log is named as the
// server keeps the name.
TEST(EscapedNames, MachinesTemplateAndLookups) {
  ScenarioOptions o;
  o.guests = 2;
  o.vsim_flags = {"-template", "base%2fx-template", "-datacenter", "DC/1", "-datastore", "ds%1", "-pool", "a\\b",
                  "-network", "10.0.0.0/24", "-folder", "lab/a%2fb"};
  Scenario s(o);
  s.write_config(R"({"datacenter": "DC/1", "datastore": "ds%1", "resource_pool": "a\\b"})");
  const std::string command = "echo \"$OSTREL_NAME|$OSTREL_INDEX|$OSTREL_COUNT\"";
  s.write_plan("values.yml", "before-reboot:\n  keep:\n    - " + command + " > /root/values\n");

  auto r = s.ostrel({"create", "base/x", "db/50%", "-n", "2", "-f", "values.yml", "-net", "10.0.0.0/24", "-folder",
                     "lab/a%2fb"});
  std::cout << r.out;
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(errors_in(r.out).empty()) << r.out;
  for (int k = 1; k <= 2; ++k) {
    const std::string name = "db/50%-" + std::to_string(k);
    const int g = s.guest_of(r.out, name);
    ASSERT_NE(g, 0) << r.out;
    EXPECT_EQ(s.guests().read_guest_file(g, "/root/values"), name + "|" + std::to_string(k) + "|2\n");
  }
  std::set<std::string> made;
  for (const auto& vm : s.vsim().get_json("/vsim/vms"))
    if (vm["folder"] == "lab/a%2fb") {
      made.insert(vm["name"].get<std::string>());
      EXPECT_EQ(vm["networks"], nlohmann::json::array({"10.0.0.0%2f24"})) << vm.dump();
    }
  EXPECT_EQ(made, (std::set<std::string>{"db%2f50%25-1", "db%2f50%25-2"}));
  EXPECT_TRUE(fs::exists(s.home().path + "/.ostrel/logs/by-new_name/db%2f50%25.log"));

  // The same names again, written unescaped or escaped: a clash.
  for (const char* written : {"db/50%", "db%2f50%25", "db%2F50%"}) {
    r = s.ostrel({"create", "base/x", written, "-n", "2"});
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_EQ(errors_in(r.out), std::vector<std::string>{"Error: 'db/50%-1' already exist."}) << written;
  }
  EXPECT_TRUE(fs::exists(s.home().path + "/.ostrel/logs/by-new_name/db%2f50%25 (3).log"));
}

}  // namespace
}  // namespace ostrel::test
