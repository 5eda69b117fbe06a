#include "server/copy_route.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <tuple>

#include "common/failure.h"
#include "server/soap.h"
#include "server/xml.h"
#include "support/soap_request.h"

namespace ostrel::vim::copy_route {
namespace {

// A body as the server sees it.
pugi::xml_document request(const std::string& method, const std::string& body) {
  // The tests take the document element of the result for the method's own element, so its
  // children are the call's parameters in the order they were written.
  return test::soap_request(method, body);
}

// Comparing the whole list checks presence, order, repetition and absence at once: an extra,
// missing or swapped element makes the vectors differ. children() walks text nodes too, and those
// would show up as empty names, so this is meant for elements that hold elements.
std::vector<std::string> child_names(pugi::xml_node n) {
  std::vector<std::string> names;
  for (pugi::xml_node c : n.children()) names.push_back(c.name());
  return names;
}

// The device list of an installed ESXi machine as config.hardware.device
// answers it: the host's own devices, a paravirtual SCSI controller with a
// thin and an eager-zeroed disk, a CD-ROM on the second IDE channel and a
// vmxnet3 adapter on a distributed port with its assigned address.
const char* DEVICES = R"(<val xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance" xsi:type="ArrayOfVirtualDevice">
<VirtualDevice xsi:type="VirtualIDEController"><key>200</key><deviceInfo><label>IDE 0</label><summary>IDE 0</summary></deviceInfo><busNumber>0</busNumber></VirtualDevice>
<VirtualDevice xsi:type="VirtualIDEController"><key>201</key><deviceInfo><label>IDE 1</label><summary>IDE 1</summary></deviceInfo><busNumber>1</busNumber><device>3002</device></VirtualDevice>
<VirtualDevice xsi:type="VirtualPS2Controller"><key>300</key><busNumber>0</busNumber><device>600</device><device>700</device></VirtualDevice>
<VirtualDevice xsi:type="VirtualPCIController"><key>100</key><busNumber>0</busNumber><device>500</device><device>12000</device><device>1000</device><device>4000</device></VirtualDevice>
<VirtualDevice xsi:type="VirtualSIOController"><key>400</key><busNumber>0</busNumber></VirtualDevice>
<VirtualDevice xsi:type="VirtualKeyboard"><key>600</key><controllerKey>300</controllerKey><unitNumber>0</unitNumber></VirtualDevice>
<VirtualDevice xsi:type="VirtualPointingDevice"><key>700</key><backing xsi:type="VirtualPointingDeviceDeviceBackingInfo"><deviceName></deviceName><useAutoDetect>false</useAutoDetect><hostPointingDevice>autodetect</hostPointingDevice></backing><controllerKey>300</controllerKey><unitNumber>1</unitNumber></VirtualDevice>
<VirtualDevice xsi:type="VirtualMachineVideoCard"><key>500</key><controllerKey>100</controllerKey><unitNumber>0</unitNumber><videoRamSizeInKB>4096</videoRamSizeInKB></VirtualDevice>
<VirtualDevice xsi:type="VirtualMachineVMCIDevice"><key>12000</key><controllerKey>100</controllerKey><unitNumber>17</unitNumber><id>1754519335</id></VirtualDevice>
<VirtualDevice xsi:type="ParaVirtualSCSIController"><key>1000</key><deviceInfo><label>SCSI controller 0</label><summary>VMware paravirtual SCSI</summary></deviceInfo><slotInfo xsi:type="VirtualDevicePciBusSlotInfo"><pciSlotNumber>160</pciSlotNumber></slotInfo><controllerKey>100</controllerKey><unitNumber>3</unitNumber><busNumber>0</busNumber><device>2000</device><device>2001</device><hotAddRemove>true</hotAddRemove><sharedBus>noSharing</sharedBus><scsiCtlrUnitNumber>7</scsiCtlrUnitNumber></VirtualDevice>
<VirtualDevice xsi:type="VirtualDisk"><key>2000</key><deviceInfo><label>Hard disk 1</label><summary>16,777,216 KB</summary></deviceInfo><backing xsi:type="VirtualDiskFlatVer2BackingInfo"><fileName>[ssd] ubuntu-template/ubuntu-template.vmdk</fileName><datastore type="Datastore">5f1a-ssd</datastore><backingObjectId></backingObjectId><diskMode>persistent</diskMode><split>false</split><writeThrough>false</writeThrough><thinProvisioned>true</thinProvisioned><eagerlyScrub>false</eagerlyScrub><uuid>6000C29a-1111</uuid><contentId>abc</contentId><digestEnabled>false</digestEnabled><sharing>sharingNone</sharing></backing><controllerKey>1000</controllerKey><unitNumber>0</unitNumber><capacityInKB>16777216</capacityInKB><capacityInBytes>17179869184</capacityInBytes><shares><shares>1000</shares><level>normal</level></shares><diskObjectId>1-2000</diskObjectId><nativeUnmanagedLinkedClone>false</nativeUnmanagedLinkedClone></VirtualDevice>
<VirtualDevice xsi:type="VirtualDisk"><key>2001</key><backing xsi:type="VirtualDiskFlatVer2BackingInfo"><fileName>[ssd] ubuntu-template/ubuntu-template_1.vmdk</fileName><datastore type="Datastore">5f1a-ssd</datastore><diskMode>independent_persistent</diskMode><thinProvisioned>false</thinProvisioned><eagerlyScrub>true</eagerlyScrub><uuid>6000C29a-2222</uuid><parent xsi:type="VirtualDiskFlatVer2BackingInfo"><fileName>[ssd] base.vmdk</fileName><diskMode>persistent</diskMode></parent></backing><controllerKey>1000</controllerKey><unitNumber>1</unitNumber><capacityInKB>1048576</capacityInKB></VirtualDevice>
<VirtualDevice xsi:type="VirtualCdrom"><key>3002</key><backing xsi:type="VirtualCdromIsoBackingInfo"><fileName>[iso] ubuntu.iso</fileName></backing><connectable><startConnected>false</startConnected><allowGuestControl>true</allowGuestControl><connected>false</connected><status>untried</status></connectable><controllerKey>201</controllerKey><unitNumber>0</unitNumber></VirtualDevice>
<VirtualDevice xsi:type="VirtualVmxnet3"><key>4000</key><deviceInfo><label>Network adapter 1</label><summary>DVSwitch: 50 2d</summary></deviceInfo><backing xsi:type="VirtualEthernetCardDistributedVirtualPortBackingInfo"><port><switchUuid>50 2d</switchUuid><portgroupKey>dvportgroup-9</portgroupKey><portKey>17</portKey><connectionCookie>1977</connectionCookie></port></backing><connectable><startConnected>true</startConnected><allowGuestControl>true</allowGuestControl><connected>false</connected></connectable><slotInfo xsi:type="VirtualDevicePciBusSlotInfo"><pciSlotNumber>192</pciSlotNumber></slotInfo><controllerKey>100</controllerKey><unitNumber>7</unitNumber><addressType>assigned</addressType><macAddress>00:50:56:aa:bb:cc</macAddress><wakeOnLanEnabled>true</wakeOnLanEnabled><externalId>nsx-1</externalId><uptCompatibilityEnabled>true</uptCompatibilityEnabled></VirtualDevice>
<VirtualDevice xsi:type="VirtualE1000"><key>4001</key><backing xsi:type="VirtualEthernetCardNetworkBackingInfo"><deviceName>VM &amp; Lab</deviceName><network type="Network">network-7</network></backing><controllerKey>100</controllerKey><unitNumber>8</unitNumber><wakeOnLanEnabled>false</wakeOnLanEnabled></VirtualDevice>
</val>)";

// Builds a new Source on each call, because the pugi::xml_document inside can be moved but not
// copied; a test that wants a variant calls this again and changes the result. Passing another
// device text swaps the hardware and keeps the rest. The guestinfo list stays empty, so plans have
// no extraConfig unless a test adds some.
Source source(const std::string& devices = DEVICES) {
  Source s;
  EXPECT_TRUE(s.devices.load_string(devices.c_str()));
  // Source::devices is promised with its namespaces resolved, so the parsed text has to go through
  // this step before plan() sees it.
  xml::resolve_namespaces(s.devices);
  s.guest_id = "ubuntu64Guest";
  s.version = "vmx-19";
  s.firmware = "efi";
  s.num_cpus = 4;
  s.cores_per_socket = 2;
  s.memory_mb = 8192;
  // Differs on purpose from the [ssd] in the template's disk paths: a path that starts with [nvme]
  // was built for the new machine, and one that still says [ssd] was carried over from the
  // template.
  s.datastore_name = "nvme";
  s.folder_parent = {"Datacenter", "ha-datacenter"};
  return s;
}

// The CreateVM_Task request the plan leads to, as the server reads it.
pugi::xml_document create_request(const Plan& p) {
  // Wraps the plan's configuration in the full call, so a fragment of config_xml that is badly
  // nested or escaped shows up when the request is parsed and read.
  return request("CreateVM_Task", create_vm_body({"Folder", "ha-folder-vm"}, p.config_xml,
                                                 {"ResourcePool", "ha-root-pool"}));
}

// Looks through the deviceChange entries for the device whose key has this value. The keys in a
// plan are the negated template keys, so the template's disk 2000 is asked for as -2000. A key
// that is absent or not a number reads as 0, which makes 0 useless as a search value.
pugi::xml_node device_with_key(pugi::xml_node config, int key) {
  for (pugi::xml_node ch : config.children("deviceChange"))
    if (ch.child("device").child("key").text().as_int() == key) return ch.child("device");
  // The null node is harmless to read from, as pugixml gives empty text and no children for it. A
  // check that something is absent would therefore pass on a device that was not found, which is
  // why tests assert the device itself before such checks.
  return {};
}

TEST(CopyPlan, ConfigurationFollowsTheTemplateInTheWsdlOrder) {
  Plan p = plan(source(), "web-1");
  auto doc = create_request(p);
  pugi::xml_node m = doc.document_element();
  EXPECT_EQ(child_names(m), (std::vector<std::string>{"_this", "config", "pool"}));
  pugi::xml_node c = m.child("config");
  std::vector<std::string> expected{"name", "version", "guestId", "files", "numCPUs", "numCoresPerSocket",
                                    "memoryMB"};
  // The list holds fifteen devices. Nine of them are the host's own (two IDE controllers, PS/2,
  // PCI and SIO controllers, keyboard, pointing device, video card, VMCI), which leaves six to
  // add: the SCSI controller, two disks, the CD-ROM and two network adapters.
  expected.insert(expected.end(), 6, "deviceChange");
  expected.push_back("firmware");
  EXPECT_EQ(child_names(c), expected);
  EXPECT_STREQ(c.child("name").text().get(), "web-1");
  EXPECT_STREQ(c.child("version").text().get(), "vmx-19");
  EXPECT_STREQ(c.child("guestId").text().get(), "ubuntu64Guest");
  EXPECT_STREQ(c.child("files").child("vmPathName").text().get(), "[nvme] web-1/web-1.vmx");
  EXPECT_STREQ(c.child("numCPUs").text().get(), "4");
  EXPECT_STREQ(c.child("numCoresPerSocket").text().get(), "2");
  EXPECT_STREQ(c.child("memoryMB").text().get(), "8192");
  EXPECT_STREQ(c.child("firmware").text().get(), "efi");
  EXPECT_EQ(p.folder, "[nvme] web-1");

  // Unset values are left out rather than sent empty.
  Source bare = source();
  // An empty string and a core count of 0 are how Source says "unset". Sent as they are, they
  // would be values for the server to judge instead of fields it fills in by itself.
  bare.version.clear();
  bare.firmware.clear();
  bare.cores_per_socket = 0;
  auto plain = create_request(plan(bare, "web-1"));
  for (const char* absent : {"version", "firmware", "numCoresPerSocket"})
    EXPECT_FALSE(plain.document_element().child("config").child(absent)) << absent;
}

// The template's guestinfo options go into the new machine's configuration,
// after the devices and before the firmware, as the WSDL orders them.
TEST(CopyPlan, TheTemplatesGuestinfoGoesAlong) {
  Source s = source();
  // The ampersand in the first value shows that option values are escaped on the way out, and the
  // two entries together show that their order is kept.
  s.guestinfo = {{"guestinfo.site", "lab & more"}, {"guestinfo.metadata", "e30="}};
  auto doc = create_request(plan(s, "web-1"));
  pugi::xml_node c = doc.document_element().child("config");
  std::vector<std::string> names = child_names(c);
  // Seven single fields up to memoryMB, six deviceChange, two extraConfig and the firmware make
  // 16. The assertion has to stop the test on a wrong count, since the next check steps back three
  // places from the end of the list.
  ASSERT_EQ(names.size(), 16u);
  EXPECT_EQ(std::vector<std::string>(names.end() - 3, names.end()),
            (std::vector<std::string>{"extraConfig", "extraConfig", "firmware"}));
  std::vector<std::pair<std::string, std::string>> sent;
  for (pugi::xml_node o : c.children("extraConfig")) {
    EXPECT_STREQ(o.attribute("xsi:type").value(), "OptionValue");
    sent.emplace_back(o.child("key").text().get(), o.child("value").text().get());
  }
  EXPECT_EQ(sent, (std::vector<std::pair<std::string, std::string>>{{"guestinfo.site", "lab & more"},
                                                                   {"guestinfo.metadata", "e30="}}));
}

TEST(CopyPlan, TheCloneSpecificationsShapeGoesIntoTheConfiguration) {
  // Sets the four things a configuration change can shape in this route: CPUs, memory, notes and
  // the first adapter's network. The values differ from the template's 4 CPUs and 8192 MB, so a
  // value that was not applied shows.
  ConfigChange shaped;
  shaped.num_cpus = 3;
  shaped.memory_mb = 2048;
  shaped.annotation = "web & tier";
  shaped.network = NetworkBacking{"web-dmz", {"Network", "network-12"}, "", ""};
  auto doc = create_request(plan(source(), "web-1", shaped));
  pugi::xml_node c = doc.document_element().child("config");
  // Notes have a fixed place between guestId and files, and numCoresPerSocket is gone from its
  // place after numCPUs: 3 CPUs over the template's 2 cores per socket leaves a remainder of 1.
  std::vector<std::string> expected{"name", "version", "guestId", "annotation", "files", "numCPUs", "memoryMB"};
  expected.insert(expected.end(), 6, "deviceChange");
  expected.push_back("firmware");
  // Two cores per socket do not divide three CPUs: the host chooses.
  EXPECT_EQ(child_names(c), expected);
  EXPECT_STREQ(c.child("annotation").text().get(), "web & tier");
  EXPECT_STREQ(c.child("numCPUs").text().get(), "3");
  EXPECT_STREQ(c.child("memoryMB").text().get(), "2048");
  // The first adapter, on a distributed port before, is on the new network;
  // the second keeps its own.
  pugi::xml_node first = device_with_key(c, -4000).child("backing");
  // The backing is replaced as a whole and not edited: its type changes from a distributed port to
  // a named network, and no port element may stay behind in it.
  EXPECT_STREQ(first.attribute("xsi:type").value(), "VirtualEthernetCardNetworkBackingInfo");
  EXPECT_STREQ(first.child("deviceName").text().get(), "web-dmz");
  EXPECT_EQ(xml::moref(first.child("network")), (MoRef{"Network", "network-12"}));
  EXPECT_FALSE(first.child("port"));
  EXPECT_STREQ(device_with_key(c, -4001).child("backing").child("deviceName").text().get(), "VM & Lab");

  // With 6 CPUs the template's 2 cores per socket divide evenly into three sockets, so the field
  // is sent again.
  shaped.num_cpus = 6;
  auto six = create_request(plan(source(), "web-1", shaped));
  EXPECT_STREQ(six.document_element().child("config").child("numCoresPerSocket").text().get(), "2");
}

TEST(CopyPlan, HostDevicesAreLeftOutAndTheOthersAddedUnderTemporaryKeys) {
  auto doc = create_request(plan(source(), "web-1"));
  pugi::xml_node c = doc.document_element().child("config");
  std::vector<std::string> sent;
  for (pugi::xml_node ch : c.children("deviceChange")) {
    EXPECT_EQ(child_names(ch), (std::vector<std::string>{"operation", "device"}));
    EXPECT_STREQ(ch.child("operation").text().get(), "add");
    pugi::xml_node d = ch.child("device");
    // Folds type, key and controller into one line per device, such as "VirtualDisk -2000 on
    // -1000", so a single comparison covers which devices are sent, in which order, and what they
    // hang on. The order matters for the controller, which comes before the disks that refer to
    // it.
    sent.push_back(d.attribute("xsi:type").value() + std::string(" ") + d.child("key").text().get() + " on " +
                   d.child("controllerKey").text().get());
    EXPECT_FALSE(d.child("deviceInfo")) << "labels are the host's to give";
    EXPECT_FALSE(d.child("device")) << "the controller's list names the template's keys";
  }
  // The SCSI controller's disks follow its temporary key; the CD-ROM, the
  // adapters and the controller itself hang on the host's own controllers,
  // whose keys are the same on every machine.
  EXPECT_EQ(sent, (std::vector<std::string>{
                      "ParaVirtualSCSIController -1000 on 100", "VirtualDisk -2000 on -1000",
                      "VirtualDisk -2001 on -1000", "VirtualCdrom -3002 on 201", "VirtualVmxnet3 -4000 on 100",
                      "VirtualE1000 -4001 on 100"}));
  // What is not the template's own goes unchanged.
  pugi::xml_node scsi = device_with_key(c, -1000);
  EXPECT_STREQ(scsi.child("slotInfo").child("pciSlotNumber").text().get(), "160");
  EXPECT_STREQ(scsi.child("sharedBus").text().get(), "noSharing");
  // Of the file-backed devices only the disks are redirected to copies; the CD-ROM goes on naming
  // the same image on its own datastore.
  EXPECT_STREQ(device_with_key(c, -3002).child("backing").child("fileName").text().get(), "[iso] ubuntu.iso");
}

TEST(CopyPlan, EachDiskPointsAtItsCopyProvisionedLikeTheTemplates) {
  Plan p = plan(source(), "web-1");
  ASSERT_EQ(p.disks.size(), 2u);
  // Source paths come from the template's backing, while destinations are made from the new name
  // and the disk's position, counted from 0: the first is web-1.vmdk without a number, the second
  // web-1_1.vmdk. What the template's files are called has no influence on them.
  EXPECT_EQ(p.disks[0].source, "[ssd] ubuntu-template/ubuntu-template.vmdk");
  EXPECT_EQ(p.disks[0].dest, "[nvme] web-1/web-1.vmdk");
  // thinProvisioned is true on this disk, which decides the type.
  EXPECT_EQ(p.disks[0].disk_type, "thin");
  // The copy's adapter type has no value of its own for a paravirtual controller among the three
  // that DiskCopy lists, so such a disk is copied as lsiLogic.
  EXPECT_EQ(p.disks[0].adapter_type, "lsiLogic");
  EXPECT_EQ(p.disks[1].source, "[ssd] ubuntu-template/ubuntu-template_1.vmdk");
  EXPECT_EQ(p.disks[1].dest, "[nvme] web-1/web-1_1.vmdk");
  // This disk is not thin but has eagerlyScrub set, and those two flags together give the
  // eager-zeroed type.
  EXPECT_EQ(p.disks[1].disk_type, "eagerZeroedThick");

  auto doc = create_request(p);
  pugi::xml_node c = doc.document_element().child("config");
  // Both tuples deduce to int and two const char pointers, so literals of different lengths still
  // fit in one braced list. The second disk's mode differs from the first's, which shows that the
  // mode is taken from each template disk and not set to a fixed value.
  for (auto [key, file, mode] : {std::tuple{-2000, "[nvme] web-1/web-1.vmdk", "persistent"},
                                 std::tuple{-2001, "[nvme] web-1/web-1_1.vmdk", "independent_persistent"}}) {
    pugi::xml_node d = device_with_key(c, key);
    // Without this, the absence checks below would pass on a null node and prove nothing.
    ASSERT_TRUE(d) << key;
    pugi::xml_node b = d.child("backing");
    EXPECT_STREQ(b.attribute("xsi:type").value(), "VirtualDiskFlatVer2BackingInfo");
    EXPECT_STREQ(b.child("fileName").text().get(), file);
    EXPECT_STREQ(b.child("diskMode").text().get(), mode);
    // The copy is a disk of its own: nothing of the template's file, its
    // identity or its snapshot chain goes with it.
    for (const char* gone : {"datastore", "backingObjectId", "uuid", "contentId", "parent"})
      EXPECT_FALSE(b.child(gone)) << key << " " << gone;
    for (const char* gone : {"diskObjectId", "nativeUnmanagedLinkedClone"})
      EXPECT_FALSE(d.child(gone)) << key << " " << gone;
    EXPECT_TRUE(d.child("capacityInKB")) << "a required field";
  }
  // Settings that sit beside the backing, such as the disk's I/O shares, are carried over from the
  // template.
  EXPECT_STREQ(device_with_key(c, -2000).child("shares").child("level").text().get(), "normal");

  // Other provisioning and controllers.
  std::string bus_logic = std::string(DEVICES);
  // Changes the first occurrence only. A text that is not found fails the test, but the assertion
  // leaves just this lambda, so the test itself runs on with the string unchanged.
  auto replace = [](std::string& s, const std::string& a, const std::string& b) {
    size_t at = s.find(a);
    ASSERT_NE(at, std::string::npos) << a;
    s.replace(at, a.size(), b);
  };
  replace(bus_logic, "ParaVirtualSCSIController", "VirtualBusLogicController");
  // With both thinProvisioned and eagerlyScrub now false, the first disk falls to the remaining
  // case, preallocated.
  replace(bus_logic, "<thinProvisioned>true</thinProvisioned>", "<thinProvisioned>false</thinProvisioned>");
  Plan q = plan(source(bus_logic), "db");
  EXPECT_EQ(q.disks[0].adapter_type, "busLogic");
  EXPECT_EQ(q.disks[0].disk_type, "preallocated");
  EXPECT_EQ(q.disks[0].dest, "[nvme] db/db.vmdk");
}

TEST(CopyPlan, NetworkAdaptersGetGeneratedAddresses) {
  auto doc = create_request(plan(source(), "web-1"));
  pugi::xml_node c = doc.document_element().child("config");
  // The two adapters cover both starting points: 4000 has an assigned address that must be
  // dropped, while 4001 names neither an address nor an address type.
  pugi::xml_node vmxnet = device_with_key(c, -4000), e1000 = device_with_key(c, -4001);
  // The macAddress check below is an absence check, so both adapters have to be found first.
  ASSERT_TRUE(vmxnet && e1000);
  for (pugi::xml_node nic : {vmxnet, e1000}) {
    EXPECT_STREQ(nic.child("addressType").text().get(), "generated");
    EXPECT_FALSE(nic.child("macAddress"));
  }
  // In the WSDL's order, the generated type stands where the field belongs,
  // also when the template's adapter did not name one.
  EXPECT_EQ(child_names(vmxnet), (std::vector<std::string>{"key", "backing", "connectable", "slotInfo",
                                                           "controllerKey", "unitNumber", "addressType",
                                                           "wakeOnLanEnabled", "uptCompatibilityEnabled"}));
  EXPECT_EQ(child_names(e1000), (std::vector<std::string>{"key", "backing", "controllerKey", "unitNumber",
                                                          "addressType", "wakeOnLanEnabled"}));
  // The port was the template's; the portgroup stays.
  pugi::xml_node port = vmxnet.child("backing").child("port");
  // Keeping portKey 17 and its connection cookie would ask for the very port the template's
  // adapter holds. With just the switch and the portgroup named, the new adapter stays on the same
  // network without claiming that port.
  EXPECT_EQ(child_names(port), (std::vector<std::string>{"switchUuid", "portgroupKey"}));
  EXPECT_STREQ(vmxnet.child("slotInfo").child("pciSlotNumber").text().get(), "192")
      << "the guest names its interface after the slot";
  EXPECT_STREQ(e1000.child("backing").child("deviceName").text().get(), "VM & Lab");
  EXPECT_EQ(xml::moref(e1000.child("backing").child("network")), (MoRef{"Network", "network-7"}));
}

// A machine left powered off gets its addresses from the plan, set by
// hand, each in its place in the WSDL's order.
TEST(CopyPlan, NetworkAdaptersGetTheAddressesGivenSetByHand) {
  auto doc = create_request(plan(source(), "web-1", std::nullopt, {"00:50:56:01:02:03", "00:50:56:3f:ff:fe"}));
  pugi::xml_node c = doc.document_element().child("config");
  pugi::xml_node vmxnet = device_with_key(c, -4000), e1000 = device_with_key(c, -4001);
  ASSERT_TRUE(vmxnet && e1000);
  EXPECT_STREQ(vmxnet.child("addressType").text().get(), "manual");
  EXPECT_STREQ(vmxnet.child("macAddress").text().get(), "00:50:56:01:02:03");
  EXPECT_STREQ(e1000.child("addressType").text().get(), "manual");
  EXPECT_STREQ(e1000.child("macAddress").text().get(), "00:50:56:3f:ff:fe");
  EXPECT_EQ(child_names(vmxnet), (std::vector<std::string>{"key", "backing", "connectable", "slotInfo",
                                                           "controllerKey", "unitNumber", "addressType",
                                                           "macAddress", "wakeOnLanEnabled",
                                                           "uptCompatibilityEnabled"}));
  EXPECT_EQ(child_names(e1000), (std::vector<std::string>{"key", "backing", "controllerKey", "unitNumber",
                                                          "addressType", "macAddress", "wakeOnLanEnabled"}));
  EXPECT_EQ(adapter_count(source()), 2u);
}

// Random addresses in VMware's range for addresses set by hand, unlike
// those taken and unlike each other.
TEST(CopyPlan, ManualAddressesAreRandomInTheirRangeAndFree) {
  const std::regex range("00:50:56:[0-3][0-9a-f]:[0-9a-f]{2}:[0-9a-f]{2}");
  const std::vector<std::string> first = manual_macs(2000, {});
  const std::set<std::string> taken(first.begin(), first.end());
  EXPECT_EQ(taken.size(), first.size());
  const std::vector<std::string> second = manual_macs(2000, taken);
  std::set<std::string> all = taken;
  all.insert(second.begin(), second.end());
  EXPECT_EQ(all.size(), 4000u) << "the second set repeats one of the first or of itself";
  std::set<char> fourth_byte_high_digits;
  for (const auto& mac : all) {
    EXPECT_TRUE(std::regex_match(mac, range)) << mac;
    fourth_byte_high_digits.insert(mac[9]);
  }
  EXPECT_EQ(fourth_byte_high_digits, (std::set<char>{'0', '1', '2', '3'}));
  EXPECT_TRUE(manual_macs(0, taken).empty());
}

TEST(CopyPlan, NamesAndPathsAreEscaped) {
  // Holds all five characters that XML reserves. The checks compare text after parsing, so a
  // missing escape breaks the request or changes the name, and escaping twice leaves a visible
  // entity such as &amp; in it.
  const std::string name = "a&b<c>\"d'";
  Plan p = plan(source(), name);
  auto created = create_request(p);
  pugi::xml_node c = created.document_element().child("config");
  EXPECT_EQ(std::string(c.child("name").text().get()), name);
  EXPECT_EQ(std::string(c.child("files").child("vmPathName").text().get()), "[nvme] " + name + "/" + name + ".vmx");
  EXPECT_EQ(std::string(device_with_key(c, -2000).child("backing").child("fileName").text().get()),
            "[nvme] " + name + "/" + name + ".vmdk");

  const MoRef dc{"Datacenter", "ha-datacenter"};
  // p.folder goes in as plain text and is escaped by the body builder. The strings of a Plan must
  // therefore stay unescaped, unlike config_xml, which is finished markup.
  auto mkdir = request("MakeDirectory", make_directory_body({"FileManager", "fm"}, p.folder, dc));
  EXPECT_EQ(child_names(mkdir.document_element()),
            (std::vector<std::string>{"_this", "name", "datacenter", "createParentDirectories"}));
  EXPECT_EQ(std::string(mkdir.document_element().child("name").text().get()), "[nvme] " + name);

  auto copy = request("CopyVirtualDisk_Task", copy_disk_body({"VirtualDiskManager", "vdm"}, p.disks[0], dc));
  pugi::xml_node m = copy.document_element();
  // The one datacenter argument is written twice, for the source and for the destination, since
  // both paths are looked up in the same datacenter.
  EXPECT_EQ(child_names(m), (std::vector<std::string>{"_this", "sourceName", "sourceDatacenter", "destName",
                                                      "destDatacenter", "destSpec", "force"}));
  EXPECT_EQ(std::string(m.child("destName").text().get()), "[nvme] " + name + "/" + name + ".vmdk");
  EXPECT_STREQ(m.child("destSpec").attribute("xsi:type").value(), "VirtualDiskSpec");
  EXPECT_EQ(child_names(m.child("destSpec")), (std::vector<std::string>{"diskType", "adapterType"}));

  // Removal names the machine's folder by the same path that MakeDirectory was given, so what is
  // deleted is exactly what was made, also under an awkward name.
  auto del = request("DeleteDatastoreFile_Task", delete_file_body({"FileManager", "fm"}, p.folder, dc));
  EXPECT_EQ(std::string(del.document_element().child("name").text().get()), "[nvme] " + name);
  EXPECT_EQ(xml::moref(del.document_element().child("datacenter")), dc);
}

// An answer of the batch read as the simulator writes it.
pugi::xml_document read_answer(const std::string& objects) {
  // The objects are pasted in as markup, so a caller has to escape its own text. Going through
  // soap::parse_answer gives read_source a document in the form that a real call's answer has.
  return soap::parse_answer(
      200,
      "<soapenv:Envelope xmlns:soapenv=\"http://schemas.xmlsoap.org/soap/envelope/\"><soapenv:Body>"
      "<RetrievePropertiesExResponse xmlns=\"urn:vim25\"><returnval>" +
          objects + "</returnval></RetrievePropertiesExResponse></soapenv:Body></soapenv:Envelope>");
}

// One property as the answer carries it. The type attribute uses the prefix XMLSchema-instance
// where DEVICES uses xsi; both are bound to the same namespace, so the reader may not depend on
// the prefix. The value is inserted as markup, which is how a whole device list can be passed.
std::string prop(const std::string& name, const std::string& type, const std::string& value) {
  return "<propSet><name>" + name + "</name><val xmlns:XMLSchema-instance=\"http://www.w3.org/2001/XMLSchema-instance\" "
         "XMLSchema-instance:type=\"" + type + "\">" + value + "</val></propSet>";
}

TEST(CopyRead, OneReadGivesTheTemplateTheDatastoreAndTheDatacenter) {
  const MoRef vm{"VirtualMachine", "vm-9"}, ds{"Datastore", "ds-1"}, folder{"Folder", "ha-folder-vm"};
  auto body = request("RetrievePropertiesEx", read_body({"PropertyCollector", "pc"}, vm, ds, folder));
  pugi::xml_node spec = body.document_element().child("specSet");
  // Three kinds of object are read in the one call, each with a propSet for its properties and an
  // objectSet for the object itself. The propSets have to come first.
  EXPECT_EQ(child_names(spec), (std::vector<std::string>{"propSet", "propSet", "propSet", "objectSet",
                                                         "objectSet", "objectSet"}));

  std::string devices = DEVICES;
  // prop() writes its own val element, so the outer one of DEVICES is cut off: the text is taken
  // from after the first '>', which ends the opening tag, up to the last closing tag.
  std::string val_content = devices.substr(devices.find('>') + 1);
  val_content = val_content.substr(0, val_content.rfind("</val>"));
  std::string objects =
      "<objects><obj type=\"VirtualMachine\">vm-9</obj>" +
      prop("config.hardware.device", "ArrayOfVirtualDevice", val_content) +
      prop("config.guestId", "xsd:string", "ubuntu64Guest") + prop("config.version", "xsd:string", "vmx-13") +
      prop("config.hardware.numCPU", "xsd:int", "2") + prop("config.hardware.memoryMB", "xsd:int", "2048") +
      prop("config.extraConfig", "ArrayOfOptionValue",
           "<OptionValue><key>nvram</key><value XMLSchema-instance:type=\"xsd:string\">t.nvram</value></OptionValue>"
           "<OptionValue><key>guestinfo.site</key><value XMLSchema-instance:type=\"xsd:string\">lab &amp; more"
           "</value></OptionValue>") +
      "</objects><objects><obj type=\"Datastore\">ds-1</obj>" + prop("name", "xsd:string", "datastore1") +
      "</objects><objects><obj type=\"Folder\">ha-folder-vm</obj>" +
      "<propSet><name>parent</name><val xmlns:XMLSchema-instance=\"http://www.w3.org/2001/XMLSchema-instance\" "
      "XMLSchema-instance:type=\"ManagedObjectReference\" type=\"Datacenter\">ha-datacenter</val></propSet></objects>";
  Source s = read_source(read_answer(objects), vm, ds, folder);
  EXPECT_EQ(s.guest_id, "ubuntu64Guest");
  EXPECT_EQ(s.version, "vmx-13");
  // The answer has no firmware and no cores-per-socket property. Both are optional, so they come
  // out as the "unset" values that plan() leaves out of the configuration.
  EXPECT_EQ(s.firmware, "");
  EXPECT_EQ(s.num_cpus, 2);
  EXPECT_EQ(s.cores_per_socket, 0);
  EXPECT_EQ(s.memory_mb, 2048);
  EXPECT_EQ(s.datastore_name, "datastore1");
  EXPECT_EQ(s.folder_parent, (MoRef{"Datacenter", "ha-datacenter"}));
  // The nvram option in the answer names a file of the template, so it must not reach the new
  // machine.
  ASSERT_EQ(s.guestinfo.size(), 1u) << "only the options under guestinfo.";
  EXPECT_EQ(s.guestinfo[0].key, "guestinfo.site");
  EXPECT_EQ(s.guestinfo[0].value, "lab & more");
  // Planning from the Source just read ties the two halves together: both disks are found only if
  // the device list arrived in the form plan() expects.
  EXPECT_EQ(plan(s, "web-1").disks.size(), 2u);

  // A property the server could not read is a failure, not an absent one;
  // and a template without its configuration cannot be copied.
  std::string missing = "<objects><obj type=\"VirtualMachine\">vm-9</obj><missingSet><path>config.hardware.device"
                        "</path><fault><fault xsi:type=\"NoPermission\" xmlns:xsi=\"http://www.w3.org/2001/"
                        "XMLSchema-instance\"></fault><localizedMessage>Permission to perform this operation was "
                        "denied.</localizedMessage></fault></missingSet></objects>";
  // This answer lacks a configuration as well, so checking the fault's type shows that the
  // server's own reason is reported and not a general complaint about a missing configuration. An
  // exception of another type is not caught here, and the test framework counts it as a failure.
  try {
    read_source(read_answer(missing), vm, ds, folder);
    ADD_FAILURE() << "no failure";
  } catch (const ServerFault& f) {
    EXPECT_EQ(f.fault_type(), "NoPermission");
  }
  // Here the template's object is missing altogether and nothing says why, so there is no server
  // fault to pass on and the reader has to raise its own failure instead of returning a Source
  // full of defaults.
  std::string no_config = "<objects><obj type=\"Datastore\">ds-1</obj>" + prop("name", "xsd:string", "d") + "</objects>";
  EXPECT_THROW(read_source(read_answer(no_config), vm, ds, folder), Failure);
}

}  // namespace
}  // namespace ostrel::vim::copy_route
