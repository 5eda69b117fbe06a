// Each machine's clone specification and address wait, built from the
// command's one specification and the fixed addresses.

#include "create/machine_job.h"

#include <gtest/gtest.h>

namespace ostrel::create {
namespace {

// The command's specification as the shaping makes it: placement, power-on,
// a configuration change and a linked clone's snapshot.
vim::CloneSpec command_spec() {
  vim::CloneSpec base{vim::RelocateSpec{{"Datastore", "datastore-1"}, {"ResourcePool", "resgroup-9"}}, true};
  base.location.disk_move_type = "createNewChildDiskBacking";
  base.config = vim::ConfigChange{};
  base.config->num_cpus = 4;
  base.config->annotation = "lab";
  base.snapshot = vim::MoRef{"VirtualMachineSnapshot", "snapshot-3"};
  return base;
}

Addressing addressing(AddressRoute route) {
  auto check = check_addressing({{"ip", {"10.0.0.11/24"}}, {"gw", {"10.0.0.1"}}, {"dns", {"10.0.0.2"}},
                                 {"ip-by", {route == AddressRoute::CloudInit ? "cloud-init" : "customization"}}},
                                {"web-1", "web-2"}, false);
  EXPECT_TRUE(check.error.empty()) << check.error;
  return *check.addressing;
}

TEST(MachineJob, EachMachineGetsItsOwnSpecificationFromTheCommandsOne) {
  const Addressing by_customization = addressing(AddressRoute::Customization);
  const Addressing by_cloud_init = addressing(AddressRoute::CloudInit);
  struct Case {
    std::string title;
    const Addressing* addressing;
    std::string name;
    bool power_on;
    std::string customized_ip;  // empty: no customization
    std::optional<guest::FixedAddress> fixed;
  };
  const Case cases[] = {
      {"no fixed addresses", nullptr, "web-2", true, "", std::nullopt},
      {"first machine by customization", &by_customization, "web-1", true, "10.0.0.11",
       guest::FixedAddress{"10.0.0.11", true}},
      {"second machine by customization", &by_customization, "web-2", true, "10.0.0.12",
       guest::FixedAddress{"10.0.0.12", true}},
      // Powered on only once the metadata naming its MACs is written.
      {"by cloud-init", &by_cloud_init, "web-2", false, "", guest::FixedAddress{"10.0.0.12", false}},
  };
  const vim::CloneSpec base = command_spec();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    const vim::CloneSpec spec = spec_for(base, c.addressing, c.name, 3);
    EXPECT_EQ(spec.location.datastore, base.location.datastore);
    EXPECT_EQ(spec.location.pool, base.location.pool);
    EXPECT_EQ(spec.location.disk_move_type, "createNewChildDiskBacking");
    ASSERT_TRUE(spec.config);
    EXPECT_EQ(spec.config->num_cpus, 4);
    EXPECT_EQ(spec.config->annotation, "lab");
    EXPECT_EQ(spec.snapshot, base.snapshot);
    EXPECT_EQ(spec.power_on, c.power_on);
    if (c.customized_ip.empty()) {
      EXPECT_FALSE(spec.customization);
    } else {
      ASSERT_TRUE(spec.customization);
      EXPECT_EQ(spec.customization->host_name, c.name);
      EXPECT_EQ(spec.customization->ip_address, c.customized_ip);
      EXPECT_EQ(spec.customization->subnet_mask, "255.255.255.0");
      EXPECT_EQ(spec.customization->gateway, "10.0.0.1");
      EXPECT_EQ(spec.customization->adapters, 3u);
    }
    const auto fixed = fixed_for(c.addressing, c.name);
    ASSERT_EQ(fixed.has_value(), c.fixed.has_value());
    if (fixed) {
      EXPECT_EQ(fixed->ipv4, c.fixed->ipv4);
      EXPECT_EQ(fixed->customization, c.fixed->customization);
    }
  }
  // The workers share the command's specification: no job's copy changes it.
  EXPECT_TRUE(base.power_on);
  EXPECT_FALSE(base.customization);
}

}  // namespace
}  // namespace ostrel::create
