/*
 * Checks the request builders and answer readers on canned XML, with no server involved. Request
 * tests build a body, parse it back through request and compare element names, order and text.
 * Answer tests wrap a returnval in a SOAP envelope through answer, then follow the path of a real
 * property read: object_content, find, and the reader for that value. The parsed document owns the
 * nodes, so each test keeps it in a variable while it reads from them.
 */
#include "server/vim_wire.h"

#include <gtest/gtest.h>

#include "common/failure.h"
#include "server/soap.h"
#include "server/xml.h"
#include "support/soap_request.h"

namespace ostrel::vim::wire {
namespace {

// A body as the server sees it.
pugi::xml_document request(const std::string& method, const std::string& body) {
  return test::soap_request(method, body);
}

// An answer as the simulator writes it.
pugi::xml_document answer(const std::string& method, const std::string& returnval) {
  // Goes through soap::parse_answer rather than loading the text with pugixml directly, so the
  // readers are tested on the same kind of tree that the answer parser produces. The returnval
  // text is inserted as it stands and must be well-formed XML, already escaped.
  return soap::parse_answer(
      200,
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?><soapenv:Envelope "
      "xmlns:soapenv=\"http://schemas.xmlsoap.org/soap/envelope/\" "
      "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\"><soapenv:Body><" +
          method + "Response xmlns=\"urn:vim25\">" + returnval + "</" + method +
          "Response></soapenv:Body></soapenv:Envelope>");
}

// Gives the direct children in document order, repeats included. Comparing the whole list
// therefore catches a swapped, missing or extra element, where looking children up by name would
// miss a wrong order. A text node would show up as an empty name.
std::vector<std::string> child_names(pugi::xml_node n) {
  std::vector<std::string> names;
  for (pugi::xml_node c : n.children()) names.push_back(c.name());
  return names;
}

// An unfinished start tag: each use adds its own attributes and the closing bracket. The prefix it
// declares stays in scope for the elements inside the val, which is why the nested results and
// faults can use it too.
const char* VAL = "<val xmlns:XMLSchema-instance=\"http://www.w3.org/2001/XMLSchema-instance\" ";

TEST(CloneRequest, CarriesTheSpecInTheWsdlOrder) {
  // The inner braces fill datastore and pool of the location; disk_move_type and host stay empty
  // and must not appear in the request. The true is power_on.
  CloneSpec spec{{{"Datastore", "datastore-12"}, {"ResourcePool", "resgroup-9"}}, true};
  auto doc = request("CloneVM_Task",
                     clone_body({"VirtualMachine", "vm-7"}, {"Folder", "group-v3"}, "a<b&\"c'", spec));
  pugi::xml_node m = doc.document_element();
  EXPECT_EQ(child_names(m), (std::vector<std::string>{"_this", "folder", "name", "spec"}));
  EXPECT_EQ(xml::moref(m.child("_this")), (MoRef{"VirtualMachine", "vm-7"}));
  EXPECT_EQ(xml::moref(m.child("folder")), (MoRef{"Folder", "group-v3"}));
  // The name holds the characters that XML treats specially. It comes back unchanged only if
  // clone_body escaped it; a raw < would have broken the element.
  EXPECT_STREQ(m.child("name").text().get(), "a<b&\"c'");
  pugi::xml_node s = m.child("spec");
  // No config, customization or snapshot was set, so none of them may leave even an empty element
  // between template and powerOn or after it.
  EXPECT_EQ(child_names(s), (std::vector<std::string>{"location", "template", "powerOn"}));
  EXPECT_EQ(child_names(s.child("location")), (std::vector<std::string>{"datastore", "pool"}));
  EXPECT_EQ(xml::moref(s.child("location").child("pool")), (MoRef{"ResourcePool", "resgroup-9"}));
  EXPECT_STREQ(s.child("template").text().get(), "false");
  EXPECT_STREQ(s.child("powerOn").text().get(), "true");

  // A default CloneSpec: the location element is still written but has no children, and powerOn is
  // written as false rather than left out.
  auto bare = request("CloneVM_Task", clone_body({"VirtualMachine", "vm-7"}, {"Folder", "f"}, "x", {}));
  pugi::xml_node bs = bare.document_element().child("spec");
  EXPECT_FALSE(bs.child("location").first_child());
  EXPECT_STREQ(bs.child("powerOn").text().get(), "false");
}

TEST(EventsAnswer, ReadsTypeKeyReasonAndMessageOfEachEvent) {
  // The first event declares its own prefix X for the instance namespace and the second uses xsi
  // from the envelope; the type must be read from both. The keys run 12, then 11, so the size and
  // index checks below also show that the answer's order is kept and not sorted.
  auto doc = answer("QueryEvents",
                    "<returnval xmlns:X=\"http://www.w3.org/2001/XMLSchema-instance\" "
                    "X:type=\"CustomizationNetworkSetupFailed\"><key>12</key><chainId>12</chainId>"
                    "<createdTime>2026-12-19T10:00:00Z</createdTime><userName>root</userName>"
                    "<vm><name>web-1</name><vm type=\"VirtualMachine\">vm-40</vm></vm>"
                    "<fullFormattedMessage>An error &amp; more</fullFormattedMessage><template>false</template>"
                    "<logLocation>/var/log/x.log</logLocation><reason>no adapter</reason></returnval>"
                    "<returnval xsi:type=\"CustomizationStartedEvent\"><key>11</key><chainId>11</chainId>"
                    "<createdTime>2026-12-19T09:59:00Z</createdTime><userName>root</userName>"
                    "<fullFormattedMessage>Started</fullFormattedMessage><template>false</template></returnval>");
  auto list = events(doc.document_element());
  // Stops the test on a wrong count, since the lines below index into the list.
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].type, "CustomizationNetworkSetupFailed");
  EXPECT_EQ(list[0].key, 12);
  EXPECT_EQ(list[0].reason, "no adapter");
  EXPECT_EQ(list[0].message, "An error & more");
  EXPECT_EQ(list[1].type, "CustomizationStartedEvent");
  // The second event has no reason element, which reads as an empty string and not as a failure.
  EXPECT_EQ(list[1].reason, "");
  // An answer without any returnval means no events, not an error. The temporary document lives
  // until the end of this full expression, long enough for events to walk its nodes.
  EXPECT_TRUE(events(answer("QueryEvents", "").document_element()).empty());
}

TEST(PropertyRequest, ViewScanTraversesTheViewAndSkipsIt) {
  // The true marks the view itself as skipped, so the server reports the machines it lists and not
  // the view. The traversal has neither a name nor names to follow.
  auto doc = request("RetrievePropertiesEx",
                     retrieve_body({"PropertyCollector", "propertyCollector"},
                                   {{"VirtualMachine", {"name"}}},
                                   {{{"ContainerView", "session[1]view-1"}, true,
                                     Traversal{"ContainerView", "view"}}}));
  pugi::xml_node m = doc.document_element();
  EXPECT_EQ(child_names(m), (std::vector<std::string>{"_this", "specSet", "options"}));
  pugi::xml_node spec = m.child("specSet");
  EXPECT_EQ(child_names(spec), (std::vector<std::string>{"propSet", "objectSet"}));
  EXPECT_EQ(child_names(spec.child("propSet")), (std::vector<std::string>{"type", "pathSet"}));
  pugi::xml_node os = spec.child("objectSet");
  EXPECT_EQ(child_names(os), (std::vector<std::string>{"obj", "skip", "selectSet"}));
  EXPECT_STREQ(os.child("skip").text().get(), "true");
  pugi::xml_node ts = os.child("selectSet");
  EXPECT_STREQ(ts.attribute("xsi:type").value(), "TraversalSpec");
  // Neither a name element nor a nested selectSet may appear here, because the traversal left both
  // fields empty. The skip in this list belongs to the traversal and is separate from the one on
  // the object.
  EXPECT_EQ(child_names(ts), (std::vector<std::string>{"type", "path", "skip"}));
  EXPECT_STREQ(ts.child("path").text().get(), "view");
  // Tied to MAX_OBJECTS: changing that constant means changing this number as well.
  EXPECT_EQ(m.child("options").child("maxObjects").text().as_int(), 10000);
}

TEST(PropertyAnswer, ReadsObjectsValuesAndTheNextPageToken) {
  // One object with two kinds of value: vmFolder is a single reference, whose type and text sit on
  // the val itself, while datastore is an array with one child element per reference. The first is
  // read with xml::moref, the second with morefs.
  auto doc = answer("RetrievePropertiesEx",
                    std::string("<returnval><token>tok-1</token><objects><obj type=\"Datacenter\">datacenter-2</obj>"
                                "<propSet><name>vmFolder</name>") +
                        VAL +
                        "XMLSchema-instance:type=\"ManagedObjectReference\" type=\"Folder\">folder-3</val></propSet>"
                        "<propSet><name>datastore</name>" +
                        VAL +
                        "XMLSchema-instance:type=\"ArrayOfManagedObjectReference\">"
                        "<ManagedObjectReference type=\"Datastore\">ds-1</ManagedObjectReference>"
                        "<ManagedObjectReference type=\"Datastore\">ds-2</ManagedObjectReference></val>"
                        "</propSet></objects></returnval>");
  pugi::xml_node r = doc.document_element().child("returnval");
  EXPECT_EQ(page_token(r), "tok-1");
  ObjectContent c = object_content(r.child("objects"));
  EXPECT_EQ(c.obj, (MoRef{"Datacenter", "datacenter-2"}));
  EXPECT_EQ(xml::moref(c.find("vmFolder")), (MoRef{"Folder", "folder-3"}));
  EXPECT_EQ(morefs(c.find("datastore")),
            (std::vector<MoRef>{{"Datastore", "ds-1"}, {"Datastore", "ds-2"}}));
  // A property that the answer does not mention gives a null node. This is the quiet case, in
  // contrast to a missingSet, which throws.
  EXPECT_FALSE(c.find("hostFolder"));
}

TEST(PropertyAnswer, AMissingSetIsAFailureWithTheInnerFault) {
  // Each case gives the missingSet to insert, the fault type expected and a piece of the message.
  // The first fault has no localizedMessage, so its text must be supplied while reading; the
  // second brings its own, which must be passed on.
  const struct {
    const char* label;
    std::string missing;
    std::string type;
    std::string message_part;
  } cases[] = {
      {"expired session (simulator's prefix)",
       std::string("<missingSet><path>name</path><fault><fault xmlns:XMLSchema-instance=\"http://www.w3.org/2001/XMLSchema-instance\" "
                   "XMLSchema-instance:type=\"NotAuthenticated\"><object type=\"Folder\">group-d1</object>"
                   "<privilegeId>System.Read</privilegeId></fault></fault></missingSet>"),
       "NotAuthenticated", "not authenticated"},
      {"no permission with a message",
       "<missingSet><path>name</path><fault><fault xsi:type=\"NoPermission\"/>"
       "<localizedMessage>Permission to perform this operation was denied.</localizedMessage></fault></missingSet>",
       "NoPermission", "Permission to perform this operation was denied."},
  };
  for (const auto& c : cases) {
    // Adds the label to any failure reported in this round, as both cases run through the same
    // lines.
    SCOPED_TRACE(c.label);
    auto doc = answer("RetrievePropertiesEx",
                      "<returnval><objects><obj type=\"Folder\">group-d1</obj>" + c.missing +
                          "</objects></returnval>");
    try {
      object_content(doc.document_element().child("returnval").child("objects"));
      // Reached only if object_content returned normally. ADD_FAILURE does not end the test, so
      // the remaining cases still run.
      ADD_FAILURE() << "missingSet taken for an absent property";
    } catch (const ServerFault& f) {
      EXPECT_EQ(f.fault_type(), c.type);
      // A search and not an equality, because object_content appends the path and the object to
      // the fault's own message.
      EXPECT_NE(std::string(f.what()).find(c.message_part), std::string::npos) << f.what();
    }
  }
}

TEST(ServiceContentAnswer, TakesEveryReferenceFromTheAnswer) {
  // A standalone host's names.
  auto doc = answer(
      "RetrieveServiceContent",
      "<returnval><rootFolder type=\"Folder\">ha-folder-root</rootFolder>"
      "<propertyCollector type=\"PropertyCollector\">ha-property-collector</propertyCollector>"
      "<viewManager type=\"ViewManager\">ViewManager</viewManager><about><name>VMware ESXi</name>"
      "<fullName>VMware ESXi 6.5.0 build-5969303</fullName><apiType>HostAgent</apiType>"
      "<apiVersion>6.5</apiVersion></about><sessionManager type=\"SessionManager\">ha-sessionmgr</sessionManager>"
      "<fileManager type=\"FileManager\">ha-nfc-file-manager</fileManager>"
      "<virtualDiskManager type=\"VirtualDiskManager\">ha-vdiskmanager</virtualDiskManager></returnval>");
  // The answer has no eventManager or storageResourceManager and is still accepted, since
  // service_content requires only the property collector, the session manager and the root folder.
  ServiceContent c = service_content(doc.document_element().child("returnval"));
  EXPECT_EQ(c.full_name, "VMware ESXi 6.5.0 build-5969303");
  EXPECT_EQ(c.api_version, "6.5");
  EXPECT_EQ(c.api_type, "HostAgent");
  EXPECT_EQ(c.root_folder, (MoRef{"Folder", "ha-folder-root"}));
  EXPECT_EQ(c.property_collector, (MoRef{"PropertyCollector", "ha-property-collector"}));
  EXPECT_EQ(c.session_manager, (MoRef{"SessionManager", "ha-sessionmgr"}));
  EXPECT_EQ(c.view_manager, (MoRef{"ViewManager", "ViewManager"}));
  EXPECT_EQ(c.file_manager, (MoRef{"FileManager", "ha-nfc-file-manager"}));
  EXPECT_EQ(c.virtual_disk_manager, (MoRef{"VirtualDiskManager", "ha-vdiskmanager"}));

  // An empty about and no references at all, so the check for the required three must throw.
  // EXPECT_THROW also accepts a class derived from the one it names, so this holds for the
  // ProtocolError that service_content raises.
  auto broken = answer("RetrieveServiceContent", "<returnval><about/></returnval>");
  EXPECT_THROW(service_content(broken.document_element().child("returnval")), Failure);
}

// Puts the given content into the info property of a task and reads it by the same steps as a real
// answer. The content may use the prefix that VAL declares. The document and the nodes in c end
// with this function; what leaves it is the TaskInfo.
TaskInfo read_task(const std::string& info_content) {
  auto doc = answer("RetrievePropertiesEx",
                    std::string("<returnval><objects><obj type=\"Task\">task-1</obj><propSet><name>info</name>") +
                        VAL + "XMLSchema-instance:type=\"TaskInfo\">" + info_content +
                        "</val></propSet></objects></returnval>");
  ObjectContent c = object_content(doc.document_element().child("returnval").child("objects"));
  return task_info(c.find("info"));
}

TEST(TaskAnswer, ReadsStateResultAndTheFaultsTextForm) {
  // The result has two type attributes: the prefixed one says that it is a reference, the plain
  // one names the kind of object. task_info looks for the plain one.
  TaskInfo ok = read_task(
      "<key>task-1</key><state>success</state><result XMLSchema-instance:type=\"ManagedObjectReference\" "
      "type=\"VirtualMachine\">vm-70</result>");
  EXPECT_EQ(ok.state, "success");
  ASSERT_TRUE(ok.result);
  EXPECT_EQ(*ok.result, (MoRef{"VirtualMachine", "vm-70"}));
  EXPECT_EQ(ok.error_text, "");

  // A task still under way has no result element, so result must stay unset rather than hold an
  // empty reference.
  TaskInfo running = read_task("<state>running</state><progress>40</progress>");
  EXPECT_EQ(running.state, "running");
  EXPECT_FALSE(running.result);

  // The fault carries extra children, a name and an object, that must not end up in the text. The
  // &apos; entities must come back as plain quotes.
  TaskInfo failed = read_task(
      "<state>error</state><error><fault XMLSchema-instance:type=\"DuplicateName\"><name>web-1</name>"
      "<object type=\"VirtualMachine\">vm-9</object></fault>"
      "<localizedMessage>The name &apos;web-1&apos; already exists.</localizedMessage></error>");
  EXPECT_EQ(failed.state, "error");
  EXPECT_EQ(failed.error_type, "DuplicateName");
  EXPECT_EQ(failed.error_text, "vim.fault.DuplicateName: The name 'web-1' already exists.");

  // The fault has a type but no localizedMessage, so a fallback sentence naming the type takes the
  // message's place after the usual vim.fault prefix.
  TaskInfo silent = read_task("<state>error</state><error><fault xsi:type=\"NotSupported\"/></error>");
  EXPECT_EQ(silent.error_type, "NotSupported");
  EXPECT_EQ(silent.error_text, "vim.fault.NotSupported: The server reported NotSupported without a message");

  // State error with no error element takes the other branch of task_info. Only a non-empty text
  // is asked for here, so its wording may change freely.
  TaskInfo bare = read_task("<state>error</state>");
  EXPECT_FALSE(bare.error_text.empty());

  // A result that is no reference (a task of another kind) is not taken for a machine.
  TaskInfo other = read_task("<state>success</state><result XMLSchema-instance:type=\"xsd:string\">x</result>");
  // The result has an instance type but no plain type attribute, and that alone keeps it from
  // being read as a reference.
  EXPECT_FALSE(other.result);
}

// Adapters in the order reported, each with its device key: a bridge the
// guest made itself (-1, no network), a virtual adapter (4000), and one
// whose key the server left out.
TEST(GuestAnswer, ReadsAddressesAndDeviceKeysPerAdapter) {
  auto doc = answer(
      "RetrievePropertiesEx",
      std::string("<returnval><objects><obj type=\"VirtualMachine\">vm-1</obj><propSet><name>guest.net</name>") +
          VAL +
          "XMLSchema-instance:type=\"ArrayOfGuestNicInfo\">"
          "<GuestNicInfo><macAddress>00:0c:29:00:00:01</macAddress><connected>true</connected>"
          "<deviceConfigId>-1</deviceConfigId></GuestNicInfo>"
          "<GuestNicInfo><network>VM Network</network><ipAddress>10.0.0.5</ipAddress><connected>true</connected>"
          "<deviceConfigId> 4000 </deviceConfigId><ipConfig>"
          "<ipAddress><ipAddress>fe80::1</ipAddress><prefixLength>64</prefixLength></ipAddress>"
          "<ipAddress><ipAddress>10.0.0.5</ipAddress><prefixLength>24</prefixLength></ipAddress>"
          "</ipConfig></GuestNicInfo>"
          "<GuestNicInfo><connected>true</connected><ipConfig>"
          "<ipAddress><ipAddress>10.0.0.6</ipAddress><prefixLength>24</prefixLength></ipAddress>"
          "</ipConfig></GuestNicInfo></val></propSet></objects></returnval>");
  ObjectContent c = object_content(doc.document_element().child("returnval").child("objects"));
  auto nics = guest_net(c.find("guest.net"));
  ASSERT_EQ(nics.size(), 3u);
  EXPECT_EQ(nics[0].device_config_id, -1);
  // The first adapter has no ipConfig element at all, so the flag is false and the address list
  // empty.
  EXPECT_FALSE(nics[0].has_ip_config);
  EXPECT_TRUE(nics[0].addresses.empty());
  // The key is written between blanks in the answer; without trimming, from_chars would stop at
  // the leading blank and leave it unset.
  EXPECT_EQ(nics[1].device_config_id, 4000);
  EXPECT_TRUE(nics[1].has_ip_config);
  EXPECT_EQ(nics[1].addresses, (std::vector<std::string>{"fe80::1", "10.0.0.5"}));
  // A key left out is nullopt, distinct from the -1 of the first adapter, and its addresses are
  // read all the same.
  EXPECT_EQ(nics[2].device_config_id, std::nullopt);
  EXPECT_EQ(nics[2].addresses, (std::vector<std::string>{"10.0.0.6"}));
}

}  // namespace
}  // namespace ostrel::vim::wire
