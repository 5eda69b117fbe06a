// The simulator reads every request the strict way a real server does: hand-
// made bodies, each breaking the vim25 schema in one way, are refused with
// InvalidRequest, named in /vsim/schema and counted; their conforming
// neighbours pass.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/vsim.h"

namespace ostrel {
namespace {

// Wraps one method element in a SOAP envelope. The prefixes soapenv, xsd and xsi are declared on
// the root, so the bodies can write xsi:type and xsd:int without declaring them. No prefix for
// urn:vim25 is declared here, and the case with "vim:TraversalSpec" depends on that. The text goes
// in unescaped, so it must be well-formed XML by itself.
std::string envelope(const std::string& method_xml) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
         "<soapenv:Envelope xmlns:soapenv=\"http://schemas.xmlsoap.org/soap/envelope/\""
         " xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\""
         " xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\"><soapenv:Body>" +
         method_xml + "</soapenv:Body></soapenv:Envelope>";
}

// CloneVM_Task with the given inner XML of its spec.
std::string clone(const std::string& spec) {
  // The default namespace set on the method element also applies to unprefixed xsi:type values
  // inside it. "TraversalSpec" therefore resolves to urn:vim25, and a bare "string" is looked up
  // there too and not found.
  return "<CloneVM_Task xmlns=\"urn:vim25\"><_this type=\"VirtualMachine\">vm-1</_this>"
         "<folder type=\"Folder\">group-v3</folder><name>web</name><spec>" +
         spec + "</spec></CloneVM_Task>";
}

// RetrievePropertiesEx over a view, the object set's selectSet given.
std::string retrieve(const std::string& select_set, const std::string& this_ref =
                                                        "<_this type=\"PropertyCollector\">propertyCollector</_this>") {
  // A case can replace the whole _this element to drop its type attribute. That case passes an
  // empty select_set and still expects a single problem, so an object set without selectSet has to
  // conform.
  return "<RetrievePropertiesEx xmlns=\"urn:vim25\">" + this_ref +
         "<specSet><propSet><type>VirtualMachine</type><pathSet>name</pathSet></propSet>"
         "<objectSet><obj type=\"ContainerView\">session[1]</obj><skip>true</skip>" +
         select_set + "</objectSet></specSet><options><maxObjects>100</maxObjects></options></RetrievePropertiesEx>";
}

// The children of a conforming TraversalSpec, in sequence order. The traversal cases share them
// and differ in the selectSet tag alone, so a refusal points to the xsi:type.
const std::string TRAVERSAL = "<type>ContainerView</type><path>view</path><skip>false</skip>";

// UpdateOptions with one OptionValue whose value element is given.
std::string option(const std::string& value) {
  // The caller gives the complete value element with its own xsi:type, because the type of that
  // element is what these cases vary.
  return "<UpdateOptions xmlns=\"urn:vim25\"><_this type=\"OptionManager\">VpxSettings</_this>"
         "<changedValue xsi:type=\"OptionValue\"><key>config.x</key>" +
         value + "</changedValue></UpdateOptions>";
}

// One request and its expected verdict. The problem text is matched as a part of the reported one,
// so it may stop early, as "Unexpected element force in" does.
struct Case {
  const char* what;
  std::string method_xml;
  std::string problem;  // what the one violation says; "" when the body conforms
};

// One simulator serves the whole table, so its violation list grows from row to row and is
// compared with a running count.
TEST(Schema, RequestsThatBreakTheSchemaAreRefusedNamedAndCounted) {
  test::Vsim sim;
  // Has to come before the first post, since most rows below break the schema on purpose.
  sim.allow_schema_violations();
  // A conforming location, datastore before pool. The out-of-order row writes the same two
  // elements the other way round; the remaining clone rows reuse this text so that their one fault
  // lies elsewhere.
  const std::string LOCATION = "<location><datastore type=\"Datastore\">datastore-1</datastore>"
                               "<pool type=\"ResourcePool\">resgroup-1</pool></location>";
  // A refused row must break exactly one rule, because the loop accepts a single problem per body.
  // A new clone row, conforming or not, also raises the CloneVM_Task count checked at the end.
  const std::vector<Case> cases = {
      {"a clone as the tool sends it", clone(LOCATION + "<template>false</template><powerOn>true</powerOn>"), ""},
      {"elements out of the sequence order",
       clone("<location><pool type=\"ResourcePool\">resgroup-1</pool><datastore type=\"Datastore\">datastore-1"
             "</datastore></location><template>false</template><powerOn>true</powerOn>"),
       "Element datastore is out of the sequence order of data object of type VirtualMachineRelocateSpec"},
      {"an unknown element",
       clone(LOCATION + "<template>false</template><powerOn>true</powerOn><startNow>true</startNow>"),
       "Unexpected element startNow in data object of type VirtualMachineCloneSpec"},
      {"a required element left out", clone(LOCATION + "<powerOn>true</powerOn>"),
       "Required property template is missing from data object of type VirtualMachineCloneSpec"},
      {"a required element left out at the end", clone(LOCATION + "<template>false</template>"),
       "Required property powerOn is missing from data object of type VirtualMachineCloneSpec"},
      {"a boolean that is not one", clone(LOCATION + "<template>no</template><powerOn>true</powerOn>"),
       "Invalid value for template of type xsd:boolean"},
      {"a traversal as the tool sends it", retrieve("<selectSet xsi:type=\"TraversalSpec\">" + TRAVERSAL + "</selectSet>"),
       ""},
      {"an xsi:type under a prefix declared where it is used",
       retrieve("<selectSet xmlns:v=\"urn:vim25\" xsi:type=\"v:TraversalSpec\">" + TRAVERSAL + "</selectSet>"), ""},
      {"an xsi:type whose prefix is not declared",
       retrieve("<selectSet xsi:type=\"vim:TraversalSpec\">" + TRAVERSAL + "</selectSet>"),
       "Unable to resolve type \"vim:TraversalSpec\": prefix \"vim\" is not declared"},
      {"an xsi:type that names no type",
       retrieve("<selectSet xsi:type=\"TraversalSpecs\">" + TRAVERSAL + "</selectSet>"),
       "Unable to resolve type \"TraversalSpecs\": no type TraversalSpecs in namespace \"urn:vim25\""},
      {"an xsi:type that does not fit the element",
       retrieve("<selectSet xsi:type=\"ObjectSpec\">" + TRAVERSAL + "</selectSet>"),
       "Type ObjectSpec does not fit RetrievePropertiesEx/specSet/objectSet/selectSet, which holds "
       "BaseSelectionSpec"},
      {"a managed object reference without its type",
       retrieve("", "<_this>propertyCollector</_this>"),
       "Required attribute type is missing from ManagedObjectReference (at RetrievePropertiesEx/_this)"},
      {"an XML Schema value where any type goes", option("<value xsi:type=\"xsd:string\">on</value>"), ""},
      {"an XML Schema type under a prefix of its own",
       option("<value xmlns:s=\"http://www.w3.org/2001/XMLSchema\" xsi:type=\"s:int\">5</value>"), ""},
      {"an XML Schema type with its prefix resolved away", option("<value xsi:type=\"string\">on</value>"),
       "Unable to resolve type \"string\": no type string in namespace \"urn:vim25\""},
      {"a value of any type without its xsi:type", option("<value>on</value>"),
       "A value of type xsd:anyType needs its xsi:type"},
      {"a number that is not one", option("<value xsi:type=\"xsd:int\">five</value>"),
       "Invalid value for value of type xsd:int"},
      {"a power-off as the tool sends it",
       "<PowerOffVM_Task xmlns=\"urn:vim25\"><_this type=\"VirtualMachine\">vm-1</_this></PowerOffVM_Task>", ""},
      {"a power-off whose machine has no type",
       "<PowerOffVM_Task xmlns=\"urn:vim25\"><_this>vm-1</_this></PowerOffVM_Task>",
       "Required attribute type is missing from ManagedObjectReference (at PowerOffVM_Task/_this)"},
      {"a destroy with an element it does not take",
       "<Destroy_Task xmlns=\"urn:vim25\"><_this type=\"VirtualMachine\">vm-1</_this><force>true</force></Destroy_Task>",
       "Unexpected element force in"},
      {"an unknown method", "<CloneTheWorld xmlns=\"urn:vim25\"><_this type=\"Folder\">f</_this></CloneTheWorld>",
       "Unknown method CloneTheWorld"},
  };

  // The number of violations the simulator should hold so far. It stands at 5 after the six clone
  // rows and at 15 after the last row.
  size_t refused = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto [status, answer] = sim.post_sdk(envelope(c.method_xml));
    nlohmann::json violations = sim.get_json("/vsim/schema")["violations"];
    if (c.problem.empty()) {
      // A conforming body must leave the list as long as it was. Its HTTP status is not compared,
      // so the row shows that the schema check passed, not that the operation succeeded.
      EXPECT_EQ(violations.size(), refused) << violations.dump(1);
      EXPECT_EQ(answer.find("InvalidRequest"), std::string::npos) << answer;
      continue;
    }
    ++refused;
    // Stops the test on a mismatch, because the last element is read below and back() on an empty
    // list is undefined.
    ASSERT_EQ(violations.size(), refused) << answer;
    EXPECT_EQ(status, 500);
    EXPECT_NE(answer.find("xsi:type=\"InvalidRequest\""), std::string::npos) << answer;
    const nlohmann::json& problems = violations.back()["problems"];
    // A second problem would mean that one mistake sets off follow-on reports, for example by
    // checking TraversalSpec children against ObjectSpec after the type was already found unfit.
    ASSERT_EQ(problems.size(), 1u) << problems.dump(1);
    EXPECT_NE(problems[0].get<std::string>().find(c.problem), std::string::npos) << problems[0];
    // The answer is XML, where quotes may be escaped. The first 20 characters of the problem texts
    // in this table contain no quote, so "Unable to resolve ty" can be searched for as it stands.
    EXPECT_NE(answer.find(c.problem.substr(0, 20)), std::string::npos) << answer;
  }
  nlohmann::json schema = sim.get_json("/vsim/schema");
  // Conforming and refused bodies both count as checked, 21 in all.
  EXPECT_EQ(schema["checked"], cases.size());
  // Five refused clones and the conforming one.
  EXPECT_EQ(schema["methods"]["CloneVM_Task"], 6);
}

}  // namespace
}  // namespace ostrel
