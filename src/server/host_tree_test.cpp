#include "server/host_tree.h"

#include <gtest/gtest.h>

#include "server/soap.h"
#include "server/xml.h"
#include "support/soap_request.h"

namespace ostrel::vim::placement::wire {
namespace {

std::vector<std::string> child_names(pugi::xml_node n) {
  std::vector<std::string> names;
  for (pugi::xml_node c : n.children()) names.push_back(c.name());
  return names;
}

// A <val> or returnval as the server writes it, namespaces resolved.
pugi::xml_document parsed(const std::string& method, const std::string& returnval) {
  return soap::parse_answer(
      200,
      "<?xml version=\"1.0\"?><soapenv:Envelope xmlns:soapenv=\"http://schemas.xmlsoap.org/soap/envelope/\" "
      "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\"><soapenv:Body><" +
          method + "Response xmlns=\"urn:vim25\"><returnval>" + returnval + "</returnval></" + method +
          "Response></soapenv:Body></soapenv:Envelope>");
}

TEST(RecommendRequest, CarriesTheStoragePlacementSpecInTheWsdlOrder) {
  ClonePlacement p{{"VirtualMachine", "vm-7"}, {"Folder", "group-v3"}, "web-1", {}, {"StoragePod", "group-p1"}};
  p.clone_spec.location.pool = {"ResourcePool", "resgroup-9"};
  p.clone_spec.location.host = {"HostSystem", "host-4"};
  p.clone_spec.power_on = true;
  auto doc = test::soap_request("RecommendDatastores", recommend_body({"StorageResourceManager", "srm"}, p));
  pugi::xml_node m = doc.document_element();
  EXPECT_EQ(child_names(m), (std::vector<std::string>{"_this", "storageSpec"}));
  pugi::xml_node s = m.child("storageSpec");
  EXPECT_EQ(child_names(s), (std::vector<std::string>{"type", "vm", "podSelectionSpec", "cloneSpec", "cloneName",
                                                      "resourcePool", "host", "folder"}));
  EXPECT_STREQ(s.child("type").text().get(), "clone");
  EXPECT_EQ(xml::moref(s.child("podSelectionSpec").child("storagePod")), (MoRef{"StoragePod", "group-p1"}));
  // The clone's location holds its pool and host, no datastore: that is
  // what is asked for.
  EXPECT_EQ(child_names(s.child("cloneSpec")), (std::vector<std::string>{"location", "template", "powerOn"}));
  EXPECT_EQ(child_names(s.child("cloneSpec").child("location")), (std::vector<std::string>{"pool", "host"}));

  // Without a host (DRS places) neither the clone nor the spec names one.
  p.clone_spec.location.host = {};
  auto drs = test::soap_request("RecommendDatastores", recommend_body({"StorageResourceManager", "srm"}, p));
  EXPECT_FALSE(drs.document_element().child("storageSpec").child("host"));
}

TEST(RecommendAnswer, TakesTheFirstRecommendationsDestinationOrSaysWhyThereIsNone) {
  auto doc = parsed("RecommendDatastores",
                    "<recommendations><key>1</key><type>V1</type><time>2027-01-01T00:00:00Z</time><rating>5</rating>"
                    "<reason>storagePlacement</reason><reasonText>x</reasonText>"
                    "<action xsi:type=\"StoragePlacementAction\"><type>StorageVmotion</type>"
                    "<relocateSpec></relocateSpec><destination type=\"Datastore\">datastore-22</destination></action>"
                    "</recommendations>"
                    "<recommendations><key>2</key><action xsi:type=\"StoragePlacementAction\">"
                    "<destination type=\"Datastore\">datastore-23</destination></action></recommendations>");
  auto r = recommendation(doc.document_element().child("returnval"));
  ASSERT_TRUE(r.datastore);
  EXPECT_EQ(*r.datastore, (MoRef{"Datastore", "datastore-22"}));

  auto none = parsed("RecommendDatastores",
                     "<drsFault><reason>x</reason><faultsByVm><fault><fault xsi:type=\"InsufficientStorageSpace\">"
                     "</fault><localizedMessage>Insufficient disk space on datastore</localizedMessage></fault>"
                     "</faultsByVm></drsFault>");
  auto n = recommendation(none.document_element().child("returnval"));
  EXPECT_FALSE(n.datastore);
  EXPECT_EQ(n.reason, "Insufficient disk space on datastore");
  EXPECT_EQ(recommendation(parsed("RecommendDatastores", "").document_element().child("returnval")).reason,
            "no recommendation");
}

TEST(RuleRequest, AddsEditsAndRemovesAnAntiAffinityRule) {
  const MoRef cluster{"ClusterComputeResource", "domain-c7"};
  auto add = test::soap_request("ReconfigureComputeResource_Task",
                                rule_body(cluster, "ostrel-web", {{"VirtualMachine", "vm-1"}, {"VirtualMachine", "vm-2"}},
                                          std::nullopt));
  pugi::xml_node m = add.document_element();
  EXPECT_EQ(child_names(m), (std::vector<std::string>{"_this", "spec", "modify"}));
  EXPECT_STREQ(m.child("spec").attribute("xsi:type").value(), "ClusterConfigSpecEx");
  EXPECT_STREQ(m.child("modify").text().get(), "true");
  pugi::xml_node rule = m.child("spec").child("rulesSpec");
  EXPECT_EQ(child_names(rule), (std::vector<std::string>{"operation", "info"}));
  EXPECT_STREQ(rule.child("operation").text().get(), "add");
  pugi::xml_node info = rule.child("info");
  EXPECT_STREQ(info.attribute("xsi:type").value(), "ClusterAntiAffinityRuleSpec");
  EXPECT_EQ(child_names(info), (std::vector<std::string>{"enabled", "name", "mandatory", "vm", "vm"}));
  EXPECT_STREQ(info.child("mandatory").text().get(), "false");

  auto edit = test::soap_request("ReconfigureComputeResource_Task",
                                 rule_body(cluster, "ostrel-web", {{"VirtualMachine", "vm-1"}}, 12));
  pugi::xml_node e = edit.document_element().child("spec").child("rulesSpec");
  EXPECT_STREQ(e.child("operation").text().get(), "edit");
  EXPECT_EQ(child_names(e.child("info")), (std::vector<std::string>{"key", "enabled", "name", "mandatory", "vm"}));
  EXPECT_STREQ(e.child("info").child("key").text().get(), "12");

  auto remove = test::soap_request("ReconfigureComputeResource_Task", remove_rule_body(cluster, 12));
  pugi::xml_node r = remove.document_element().child("spec").child("rulesSpec");
  EXPECT_EQ(child_names(r), (std::vector<std::string>{"operation", "removeKey"}));
  EXPECT_STREQ(r.child("operation").text().get(), "remove");
  EXPECT_STREQ(r.child("removeKey").attribute("xsi:type").value(), "xsd:int");
}

TEST(ClusterConfiguration, ReadsDrsAndTheRules) {
  auto doc = parsed("RetrievePropertiesEx",
                    "<dasConfig></dasConfig><drsConfig><enabled>true</enabled></drsConfig>"
                    "<rule xsi:type=\"ClusterAntiAffinityRuleSpec\"><key>3</key><enabled>true</enabled>"
                    "<name>ostrel-web</name><vm type=\"VirtualMachine\">vm-1</vm><vm type=\"VirtualMachine\">vm-2</vm>"
                    "</rule><rule xsi:type=\"ClusterAffinityRuleSpec\"><key>4</key><name>together</name></rule>");
  pugi::xml_node c = doc.document_element().child("returnval");
  EXPECT_TRUE(drs_enabled(c));
  auto r = rules(c);
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].key, 3);
  EXPECT_EQ(r[0].type, "ClusterAntiAffinityRuleSpec");
  EXPECT_EQ(r[0].name, "ostrel-web");
  EXPECT_EQ(r[0].vms, (std::vector<MoRef>{{"VirtualMachine", "vm-1"}, {"VirtualMachine", "vm-2"}}));
  EXPECT_TRUE(r[1].vms.empty());
  // DRS off, or a configuration without drsConfig.
  EXPECT_FALSE(drs_enabled(parsed("X", "<drsConfig><enabled>false</enabled></drsConfig>")
                               .document_element().child("returnval")));
  EXPECT_FALSE(drs_enabled(parsed("X", "").document_element().child("returnval")));
}

TEST(DatastoreMounts, CountOnlyMountedAccessibleReadWriteOnes) {
  auto doc = parsed("RetrievePropertiesEx",
                    "<DatastoreHostMount><key type=\"HostSystem\">host-1</key><mountInfo><accessMode>readWrite</accessMode>"
                    "<mounted>true</mounted><accessible>true</accessible></mountInfo></DatastoreHostMount>"
                    "<DatastoreHostMount><key type=\"HostSystem\">host-2</key><mountInfo><accessMode>readOnly</accessMode>"
                    "</mountInfo></DatastoreHostMount>"
                    "<DatastoreHostMount><key type=\"HostSystem\">host-3</key><mountInfo><accessMode>readWrite</accessMode>"
                    "<accessible>false</accessible></mountInfo></DatastoreHostMount>"
                    "<DatastoreHostMount><key type=\"HostSystem\">host-4</key><mountInfo><accessMode>readWrite</accessMode>"
                    "<mounted>false</mounted></mountInfo></DatastoreHostMount>");
  Datastore ds;
  ds.mounts = mounts(doc.document_element().child("returnval"));
  ASSERT_EQ(ds.mounts.size(), 4u);
  EXPECT_TRUE(ds.writable_on({"HostSystem", "host-1"}));
  EXPECT_FALSE(ds.writable_on({"HostSystem", "host-2"}));
  EXPECT_FALSE(ds.writable_on({"HostSystem", "host-3"}));
  EXPECT_FALSE(ds.writable_on({"HostSystem", "host-4"}));
  EXPECT_FALSE(ds.writable_on({"HostSystem", "host-5"}));
}

}  // namespace
}  // namespace ostrel::vim::placement::wire
