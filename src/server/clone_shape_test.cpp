/*
 * These tests feed hand-written XML and folder lists to the shaping functions and compare what
 * comes back, with no session or server involved. Element names are compared as ordered lists, so
 * a field that is missing, extra or out of place fails the same check. Adapter edits and the clone
 * request are parsed again before they are examined, which also shows that the text they produce
 * is well-formed. Snapshots and folders are flattened to "reference name" strings, so that entries
 * with equal names stay apart.
 */
#include "server/clone_shape.h"

#include <gtest/gtest.h>

#include "server/soap.h"
#include "server/vim_wire.h"
#include "server/xml.h"

namespace ostrel::vim::shape {
namespace {

// Gives the names in document order. Text nodes count as children too and would show up as empty
// names, so this suits elements that hold only elements.
std::vector<std::string> child_names(pugi::xml_node n) {
  std::vector<std::string> names;
  for (pugi::xml_node c : n.children()) names.push_back(c.name());
  return names;
}

// The expectation is a non-fatal one because gtest's ASSERT macros need a function returning void;
// after a parse error the test goes on with the document as it is. Nodes are only handles into the
// document, so callers keep the returned value in a variable while they use its nodes.
pugi::xml_document parse(const std::string& text) {
  pugi::xml_document doc;
  EXPECT_TRUE(doc.load_string(text.c_str())) << text;
  return doc;
}

// The template's adapter as a property read hands it over (namespaces
// resolved).
const char* ADAPTER =
    "<VirtualDevice xsi:type=\"VirtualVmxnet3\"><key>4000</key>"
    "<deviceInfo><label>Network adapter 1</label><summary>VM Network</summary></deviceInfo>"
    "<backing xsi:type=\"VirtualEthernetCardNetworkBackingInfo\"><deviceName>VM Network</deviceName>"
    "<useAutoDetect>false</useAutoDetect><network type=\"Network\">network-7</network></backing>"
    "<connectable><startConnected>true</startConnected><allowGuestControl>true</allowGuestControl>"
    "<connected>false</connected></connectable><controllerKey>100</controllerKey><unitNumber>7</unitNumber>"
    "<addressType>ADDRESS</addressType><macAddress>00:50:56:aa:bb:cc</macAddress>"
    "<wakeOnLanEnabled>true</wakeOnLanEnabled></VirtualDevice>";

// The search is case-sensitive, so it passes over the addressType tags and hits the placeholder
// between them; 7 is the placeholder's length.
std::string adapter(const std::string& address_type) {
  std::string a = ADAPTER;
  return a.replace(a.find("ADDRESS"), 7, address_type);
}

// Covers both kinds of backing and both outcomes for the MAC address. The address type itself
// stays in the device in each case; only macAddress comes or goes.
TEST(NicEdit, TheNewBackingTakesTheOldOnesPlaceAndTheServerGivesTheAddress) {
  struct Case {
    std::string name;
    NetworkBacking network;
    std::string address_type;
    std::string backing;  // the backing element sent
    bool mac_kept;
  };
  // A standard network fills the name and the reference and leaves the last two fields empty; a
  // distributed one does the reverse, giving the switch's uuid and then the port group's key.
  const std::vector<Case> cases = {
      {"standard", {"web-dmz", {"Network", "network-12"}, "", ""}, "assigned",
       "<backing xsi:type=\"VirtualEthernetCardNetworkBackingInfo\"><deviceName>web-dmz</deviceName>"
       "<network type=\"Network\">network-12</network></backing>",
       false},
      {"distributed", {"", {}, "50 2b 7c a1-9d", "dvportgroup-31"}, "generated",
       "<backing xsi:type=\"VirtualEthernetCardDistributedVirtualPortBackingInfo\"><port>"
       "<switchUuid>50 2b 7c a1-9d</switchUuid><portgroupKey>dvportgroup-31</portgroupKey></port></backing>",
       false},
      // A manual address is the template owner's choice: it stays.
      {"manual address", {"a&b", {"Network", "network-1"}, "", ""}, "manual",
       "<backing xsi:type=\"VirtualEthernetCardNetworkBackingInfo\"><deviceName>a&amp;b</deviceName>"
       "<network type=\"Network\">network-1</network></backing>",
       true},
  };
  for (const auto& c : cases) {
    auto device = parse(adapter(c.address_type));
    auto edited = parse(nic_edit_device(device.document_element(), c.network));
    pugi::xml_node d = edited.document_element();
    EXPECT_STREQ(d.name(), "device") << c.name;
    EXPECT_STREQ(d.attribute("xsi:type").value(), "VirtualVmxnet3") << c.name;
    // The template's order with backing still third. A backing appended at the end instead would
    // carry the right content and still fail here.
    std::vector<std::string> names = {"key", "deviceInfo", "backing", "connectable", "controllerKey",
                                      "unitNumber", "addressType"};
    // Pushed before wakeOnLanEnabled because the kept address must stay between addressType and
    // the fields after it.
    if (c.mac_kept) names.push_back("macAddress");
    names.push_back("wakeOnLanEnabled");
    EXPECT_EQ(child_names(d), names) << c.name;
    // Raw format adds no indentation or line breaks, so the whole element can be compared as one
    // string, including the escaped a&amp;b and the absence of the old useAutoDetect.
    std::ostringstream backing;
    d.child("backing").print(backing, "", pugi::format_raw);
    EXPECT_EQ(backing.str(), c.backing) << c.name;
  }
}

// The controller and the disk ahead of the adapters must be passed over, and of the two adapters
// the earlier in the list wins: 4000, not 4001. A list with a disk alone gives a null node, which
// tests as false.
TEST(NicEdit, FirstAdapterOfADeviceList) {
  auto list = parse(
      "<val xsi:type=\"ArrayOfVirtualDevice\"><VirtualDevice xsi:type=\"VirtualIDEController\"><key>200</key>"
      "</VirtualDevice><VirtualDevice xsi:type=\"VirtualDisk\"><key>2000</key></VirtualDevice>"
      "<VirtualDevice xsi:type=\"VirtualE1000e\"><key>4000</key></VirtualDevice>"
      "<VirtualDevice xsi:type=\"VirtualVmxnet3\"><key>4001</key></VirtualDevice></val>");
  EXPECT_EQ(first_nic(list.document_element()).child("key").text().as_int(), 4000);
  auto none = parse(
      "<val xsi:type=\"ArrayOfVirtualDevice\"><VirtualDevice xsi:type=\"VirtualDisk\"><key>2000</key>"
      "</VirtualDevice></val>");
  EXPECT_FALSE(first_nic(none.document_element()));
}

// Builds the complete request, parses it back and checks the order of children at each level,
// since the fields of a WSDL type form a sequence.
TEST(ShapedClone, EveryFieldInTheWsdlOrder) {
  CloneSpec spec{{{"Datastore", "datastore-12"}, {"ResourcePool", "resgroup-9"}, "createNewChildDiskBacking"},
                 true};
  ConfigChange change;
  change.num_cpus = 3;
  change.num_cores_per_socket = 1;
  change.memory_mb = 8192;
  change.annotation = "web <tier>";
  change.nic_device_xml = "<device xsi:type=\"VirtualE1000\"><key>4000</key></device>";
  spec.config = change;
  spec.snapshot = MoRef{"VirtualMachineSnapshot", "snapshot-3"};
  pugi::xml_document doc;
  std::string env =
      soap::envelope("CloneVM_Task", wire::clone_body({"VirtualMachine", "vm-7"}, {"Folder", "f"}, "web", spec));
  ASSERT_TRUE(doc.load_string(env.c_str()));
  // The lookups below use bare element names, so prefixes have to be resolved first.
  xml::resolve_namespaces(doc);
  pugi::xml_node s = doc.document_element().child("Body").child("CloneVM_Task").child("spec");
  EXPECT_EQ(child_names(s), (std::vector<std::string>{"location", "template", "config", "powerOn", "snapshot"}));
  // The order sent differs from the initializer above, where the pool comes before the disk move
  // type.
  EXPECT_EQ(child_names(s.child("location")), (std::vector<std::string>{"datastore", "diskMoveType", "pool"}));
  EXPECT_EQ(child_names(s.child("config")),
            (std::vector<std::string>{"annotation", "numCPUs", "numCoresPerSocket", "memoryMB", "deviceChange"}));
  // Reading the same text back shows that the annotation was escaped; a raw <tier> would have
  // become markup.
  EXPECT_STREQ(s.child("config").child("annotation").text().get(), "web <tier>");
  EXPECT_EQ(child_names(s.child("config").child("deviceChange")), (std::vector<std::string>{"operation", "device"}));
  EXPECT_STREQ(s.child("config").child("deviceChange").child("operation").text().get(), "edit");
  EXPECT_EQ(xml::moref(s.child("snapshot")), (MoRef{"VirtualMachineSnapshot", "snapshot-3"}));
}

// Two snapshots are both named base and the current one, s-4, is also named outside the tree. The
// result must hold each tree entry once, with s-4 at its place in the tree.
TEST(Snapshots, DepthFirstInTheOrderOfTheTree) {
  auto info = parse(
      "<val xsi:type=\"VirtualMachineSnapshotInfo\"><currentSnapshot type=\"VirtualMachineSnapshot\">s-4"
      "</currentSnapshot>"
      "<rootSnapshotList><snapshot type=\"VirtualMachineSnapshot\">s-1</snapshot><name>base</name>"
      "<childSnapshotList><snapshot type=\"VirtualMachineSnapshot\">s-2</snapshot><name>patched</name>"
      "<childSnapshotList><snapshot type=\"VirtualMachineSnapshot\">s-3</snapshot><name>base</name>"
      "</childSnapshotList></childSnapshotList>"
      "<childSnapshotList><snapshot type=\"VirtualMachineSnapshot\">s-4</snapshot><name>side</name>"
      "</childSnapshotList></rootSnapshotList>"
      "<rootSnapshotList><snapshot type=\"VirtualMachineSnapshot\">s-5</snapshot><name>second root</name>"
      "</rootSnapshotList></val>");
  std::vector<std::string> seen;
  for (const auto& [ref, name] : snapshot_list(info.document_element())) seen.push_back(ref.value + " " + name);
  // s-1 is followed by its first child s-2 and that one's child s-3, before the second child s-4;
  // the second root comes last.
  EXPECT_EQ(seen, (std::vector<std::string>{"s-1 base", "s-2 patched", "s-3 base", "s-4 side", "s-5 second root"}));
}

TEST(Folders, PathsFromTheRoot) {
  const MoRef root{"Folder", "vm"};
  auto f = [](const std::string& ref, const std::string& name, const std::string& parent) {
    return FolderEntry{{"Folder", ref}, name, {"Folder", parent}};
  };
  // Listed children before parents, and a folder whose parent is not below
  // the root (moved away while read) and a cycle, which have no path. A '/'
  // or '%' inside a name is written escaped, so that it splits no path.
  std::vector<FolderEntry> folders = {f("g3", "web", "g2"),  f("g2", "lab", "vm"),     f("g4", "web", "vm"),
                                      f("g5", "a/b", "g4"),  f("g6", "lost", "gone"), f("g7", "x", "g8"),
                                      f("g8", "y", "g7"),    f("g9", "100%", "g5")};
  std::vector<std::string> paths;
  for (const auto& [ref, path] : folder_paths(folders, root)) paths.push_back(ref.value + " " + path);
  // The order is that of the input, not of the tree. g9 lies below g5, which lies below g4, so its
  // path joins web, a%2fb and 100%25. g6, g7 and g8 are absent, and the cycle of g7 and g8 must
  // not keep the walk going forever.
  EXPECT_EQ(paths, (std::vector<std::string>{"g3 lab/web", "g2 lab", "g4 web", "g5 web/a%2fb", "g9 web/a%2fb/100%25"}));
}

}  // namespace
}  // namespace ostrel::vim::shape
