/*
 * Checks guest configuration on XML alone, without a server: the body that set_extra_config_body
 * builds for ReconfigVM_Task, and what adapter_read takes from a machine's device list and
 * extraConfig. The first test puts the body through the request helper and reads the parsed
 * document, so it compares decoded values and not raw text. The second hands adapter_read two
 * hand-written val elements.
 */
#include "server/vim_config.h"

#include <gtest/gtest.h>

#include "server/soap.h"
#include "server/xml.h"
#include "support/soap_request.h"

namespace ostrel::vim {
namespace {

// A body as the server sees it.
pugi::xml_document request(const std::string& method, const std::string& body) {
  return test::soap_request(method, body);
}

TEST(VimConfig, ExtraConfigOptionsAreTypedAndEscaped) {
  // The <, & and > in the first value would break the markup if they went in unescaped; read back
  // from the parsed request, the pairs must equal the input in the same order.
  auto doc = request("ReconfigVM_Task", wire::set_extra_config_body({"VirtualMachine", "vm-7"},
                                                                    {{"guestinfo.metadata", "e30=<&>"},
                                                                     {"guestinfo.metadata.encoding", "base64"}}));
  pugi::xml_node m = doc.document_element();
  EXPECT_EQ(std::string(m.child("_this").attribute("type").value()), "VirtualMachine");
  EXPECT_EQ(std::string(m.child("_this").text().get()), "vm-7");
  std::vector<std::pair<std::string, std::string>> seen;
  for (pugi::xml_node o : m.child("spec").children()) {
    EXPECT_EQ(std::string(o.name()), "extraConfig");
    EXPECT_EQ(std::string(o.attribute("xsi:type").value()), "OptionValue");
    EXPECT_EQ(std::string(o.first_child().name()), "key");
    // OptionValue.value is an anyType in the vSphere schema, so it needs an xsi:type of its own to
    // say that it holds a string.
    EXPECT_EQ(std::string(o.child("value").attribute("xsi:type").value()), "xsd:string");
    seen.emplace_back(xml::child_text(o, "key"), xml::child_text(o, "value"));
  }
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, std::string>>{{"guestinfo.metadata", "e30=<&>"},
                                                                   {"guestinfo.metadata.encoding", "base64"}}));
}

TEST(VimConfig, AdaptersInDeviceOrderAndOnlyTheKeysUnderThePrefix) {
  pugi::xml_document devices, extra;
  ASSERT_TRUE(devices.load_string(R"(<val>
<VirtualDevice xsi:type="VirtualLsiLogicController"><key>1000</key></VirtualDevice>
<VirtualDevice xsi:type="VirtualVmxnet3"><key>4000</key><addressType>assigned</addressType><macAddress>00:50:56:aa:00:01</macAddress></VirtualDevice>
<VirtualDevice xsi:type="VirtualDisk"><key>2000</key></VirtualDevice>
<VirtualDevice xsi:type="VirtualE1000e"><key>4001</key><addressType>generated</addressType></VirtualDevice>
</val>)"));
  ASSERT_TRUE(extra.load_string(R"(<val>
<OptionValue><key>nvram</key><value xsi:type="xsd:string">ubuntu.nvram</value></OptionValue>
<OptionValue><key>guestinfo.site</key><value xsi:type="xsd:string">a secret</value></OptionValue>
<OptionValue><key>guestinfo.metadata</key><value xsi:type="xsd:string">e30=</value></OptionValue>
<OptionValue><key>guestinfox</key><value xsi:type="xsd:string">1</value></OptionValue>
</val>)"));
  AdapterRead read = wire::adapter_read(devices.document_element(), extra.document_element(), "guestinfo.");
  // The second adapter has no macAddress and yields an empty string, which keeps positions in step
  // with the devices; the controller and the disk yield nothing.
  EXPECT_EQ(read.macs, (std::vector<std::string>{"00:50:56:aa:00:01", ""}));
  // guestinfox fails to match because the prefix ends in a dot.
  EXPECT_EQ(read.option_keys, (std::vector<std::string>{"guestinfo.site", "guestinfo.metadata"}));
  EXPECT_TRUE(wire::adapter_read(devices.document_element(), {}, "guestinfo.").option_keys.empty())
      << "a machine without extraConfig";
}

}  // namespace
}  // namespace ostrel::vim
