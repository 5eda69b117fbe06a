/*
 * Checks both ends of the SOAP exchange without a server: parse_answer gets hand-written answers,
 * and envelope gets bodies made by the XML helpers. soap_envelope and fault build well-formed
 * answers, so that a test spells out only the part it is about. The answer tests cover namespace
 * prefixes, blank text, faults and input that is no SOAP answer. The request test parses the
 * envelope with pugixml and compares the values that come back.
 */
#include "server/soap.h"

#include <gtest/gtest.h>

#include "common/failure.h"
#include "server/vim.h"
#include "server/xml.h"

namespace ostrel::soap {
namespace {

// The body goes in as it stands, so it must already be escaped. xsi and xsd are declared on the
// envelope, which lets bodies use xsi:type without declaring it.
std::string soap_envelope(const std::string& body) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
         "<soapenv:Envelope xmlns:soapenc=\"http://schemas.xmlsoap.org/soap/encoding/\" "
         "xmlns:soapenv=\"http://schemas.xmlsoap.org/soap/envelope/\" "
         "xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\" "
         "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\"><soapenv:Body>" +
         body + "</soapenv:Body></soapenv:Envelope>";
}

// Both arguments are inserted as raw XML: a message with '&' has to be passed as "&amp;". An empty
// `detail` leaves a <detail> element without children.
std::string fault(const std::string& faultstring, const std::string& detail) {
  return soap_envelope("<soapenv:Fault><faultcode>ServerFaultCode</faultcode><faultstring>" +
                       faultstring + "</faultstring><detail>" + detail +
                       "</detail></soapenv:Fault>");
}

// One answer mixes three ways to write a type attribute, and each has to come out as xsi:type.
TEST(SoapAnswer, ResolvesEveryPrefixStyleOfTheServers) {
  // The simulator declares the schema-instance namespace under its own
  // prefix on <val> and uses it again on nested elements; other servers use
  // xsi: declared on the envelope, or an unusual prefix for the envelope.
  auto doc = parse_answer(
      200,
      "<S:Envelope xmlns:S=\"http://schemas.xmlsoap.org/soap/envelope/\" "
      "xmlns:i=\"http://www.w3.org/2001/XMLSchema-instance\"><S:Body>"
      "<RetrievePropertiesExResponse xmlns=\"urn:vim25\"><returnval><objects>"
      "<obj type=\"Task\">task-68</obj><propSet><name>info</name>"
      "<val xmlns:XMLSchema-instance=\"http://www.w3.org/2001/XMLSchema-instance\" "
      "XMLSchema-instance:type=\"TaskInfo\"><state>success</state>"
      "<result XMLSchema-instance:type=\"ManagedObjectReference\" type=\"VirtualMachine\">vm-70"
      "</result></val></propSet><propSet><name>name</name><val i:type=\"xsd:string\" "
      "xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\">x</val></propSet><propSet><name>n</name>"
      "<val xmlns:s=\"http://www.w3.org/2001/XMLSchema\" xmlns:xsd=\"urn:other\" i:type=\"s:int\">5</val>"
      "</propSet></objects></returnval></RetrievePropertiesExResponse></S:Body></S:Envelope>");
  pugi::xml_node response = doc.document_element();
  EXPECT_STREQ(response.name(), "RetrievePropertiesExResponse");
  // The default namespace declaration is gone after resolving, as is the prefix declaration
  // checked on <val> below.
  EXPECT_FALSE(response.attribute("xmlns"));
  pugi::xml_node objects = response.child("returnval").child("objects");
  pugi::xml_node val = objects.child("propSet").child("val");
  EXPECT_STREQ(val.attribute("xsi:type").value(), "TaskInfo");
  EXPECT_FALSE(val.attribute("xmlns:XMLSchema-instance"));
  pugi::xml_node result = val.child("result");
  EXPECT_STREQ(result.attribute("xsi:type").value(), "ManagedObjectReference");
  // The plain `type` attribute names the kind of object and must survive beside xsi:type, which
  // shares its local name.
  EXPECT_STREQ(result.attribute("type").value(), "VirtualMachine");
  // XML Schema types keep their namespace under the name requests declare
  // for it, whatever prefix the server chose.
  pugi::xml_node name_val = objects.child("propSet").next_sibling("propSet").child("val");
  EXPECT_STREQ(name_val.attribute("xsi:type").value(), "xsd:string");
  // Here "s" is bound to the XML Schema namespace and "xsd" to another one, so "s:int" becomes
  // "xsd:int" only if the prefix is looked up by its namespace and not by its spelling.
  EXPECT_STREQ(name_val.parent().next_sibling("propSet").child("val").attribute("xsi:type").value(), "xsd:int");
}

// The attribute o:type has the local name `type` but belongs to "urn:other". Taking it for
// xsi:type, or letting it hide the plain attribute, would give the reference the wrong type.
TEST(SoapAnswer, AnAttributeUnderAnotherNamespaceIsNotTakenForXsiType) {
  auto doc = parse_answer(
      200, soap_envelope("<R xmlns=\"urn:vim25\" xmlns:o=\"urn:other\"><returnval o:type=\"A\" "
                         "type=\"Folder\">group-d1</returnval></R>"));
  pugi::xml_node r = doc.document_element().child("returnval");
  EXPECT_FALSE(r.attribute("xsi:type"));
  EXPECT_STREQ(vim::xml::moref(r).type.c_str(), "Folder");
}

// Depends on parse_ws_pcdata_single in parse_answer; with pugixml's default options alone the two
// blanks would be dropped and the name would read as empty.
TEST(SoapAnswer, KeepsANameMadeOfBlanks) {
  auto doc = parse_answer(200, soap_envelope("<R xmlns=\"urn:vim25\"><returnval>  </returnval></R>"));
  EXPECT_EQ(std::string(doc.document_element().child("returnval").text().get()), "  ");
}

// `body` is a whole answer, while `type` and `message` are what the raised ServerFault must carry.
struct FaultCase {
  const char* label;
  std::string body;
  std::string type;
  std::string message;
};

// The type comes from xsi:type, or from the detail element's name without its "Fault" ending
// (MethodNotFoundFault gives MethodNotFound), or is SystemError when the detail is empty. An empty
// faultstring is replaced by a default message for the type.
TEST(SoapAnswer, FaultsBecomeServerFaultsWithTypeAndMessage) {
  const FaultCase cases[] = {
      {"refused log-in", fault("Login failure", "<InvalidLoginFault xmlns=\"urn:vim25\" xsi:type=\"InvalidLogin\"></InvalidLoginFault>"),
       "InvalidLogin", "Login failure"},
      {"message with escapes",
       fault("Cannot complete login due to an incorrect user name or password &amp; &lt;more&gt;.",
             "<InvalidLoginFault xmlns=\"urn:vim25\" xsi:type=\"InvalidLogin\"/>"),
       "InvalidLogin", "Cannot complete login due to an incorrect user name or password & <more>."},
      {"type from the element name",
       fault("no such method", "<MethodNotFoundFault xmlns=\"urn:vim25\"><method>RebootGuest</method></MethodNotFoundFault>"),
       "MethodNotFound", "no such method"},
      {"expired session: empty faultstring",
       fault("", "<NotAuthenticatedFault xmlns=\"urn:vim25\" xsi:type=\"NotAuthenticated\"><object type=\"ServiceInstance\">ServiceInstance</object></NotAuthenticatedFault>"),
       "NotAuthenticated", "The session is not authenticated (it was logged out or has expired)"},
      {"no detail", fault("boom", ""), "SystemError", "boom"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    try {
      parse_answer(500, c.body);
      // Reached only when parse_answer returns; without it a case that raises nothing would pass
      // unnoticed.
      ADD_FAILURE() << "no fault raised";
    } catch (const ServerFault& f) {
      EXPECT_EQ(f.fault_type(), c.type);
      EXPECT_EQ(std::string(f.what()), c.message);
      EXPECT_EQ(describe(f), "vim.fault." + c.type + ": " + c.message);
    }
  }
}

// The cases follow the order of the checks in parse_answer: status, XML, envelope, content. The
// 503 case holds a well-formed fault and must still fail on its status. The truncated one is cut
// at 120 characters, inside the Envelope start tag. The last two share a message for different
// reasons: a result element under status 500, and a body with no element under 200.
TEST(SoapAnswer, WhatIsNotASoapAnswerIsAProtocolError) {
  const struct {
    const char* label;
    long status;
    std::string body;
    std::string expected_part;
  } cases[] = {
      {"HTTP 404", 404, "<html>not found</html>", "HTTP status 404"},
      {"HTTP 503 with SOAP", 503, fault("busy", ""), "HTTP status 503"},
      {"500 with HTML", 500, "<html><body>Internal error</body></html>", "not a SOAP envelope"},
      {"200 not XML", 200, "plain text", "not XML"},
      {"200 truncated", 200, soap_envelope("<R xmlns=\"urn:vim25\"><returnval>").substr(0, 120), "not XML"},
      {"500 without fault", 500, soap_envelope("<R xmlns=\"urn:vim25\"/>"), "neither a result nor a fault"},
      {"empty body", 200, soap_envelope(""), "neither a result nor a fault"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    try {
      parse_answer(c.status, c.body);
      ADD_FAILURE() << "accepted";
    } catch (const ServerFault&) {
      // A ServerFault would tell callers that the server refused the call, when in fact its answer
      // could not be read.
      ADD_FAILURE() << "taken for a server fault";
    } catch (const Failure& f) {
      EXPECT_EQ(f.kind(), "ProtocolError");
      // Compares just a part of the message, enough to show which check rejected the answer.
      EXPECT_NE(std::string(f.what()).find(c.expected_part), std::string::npos) << f.what();
    }
  }
}

// Each text travels as element content, as an attribute value and as the content of a reference.
// The text "&amp;" must come back as those five characters, so its '&' has to be escaped again and
// not taken for a finished entity.
TEST(SoapRequest, EveryValueReachesTheServerExactlyAsWritten) {
  const std::string texts[] = {
      "a<b&\"c'", "web-1", "]]>", "tab\there", "line\nbreak", "cr\rlf\r\n", "  ", "ümlaut-日本",
      "&amp;", "",
  };
  for (const auto& text : texts) {
    SCOPED_TRACE(text);
    std::string body;
    vim::xml::append_element(body, "name", text);
    vim::xml::append_moref(body, "obj", vim::MoRef{text, text});
    pugi::xml_document doc;
    std::string env = envelope("M", body);
    // These options fold CR LF into LF in text and turn tabs and line breaks in attributes into
    // blanks, so such characters survive only when written as character references.
    ASSERT_TRUE(doc.load_string(env.c_str(), pugi::parse_default | pugi::parse_ws_pcdata_single));
    // The envelope is parsed here without resolve_namespaces, hence the prefix in the name.
    pugi::xml_node m = doc.document_element().child("soapenv:Body").child("M");
    EXPECT_STREQ(m.attribute("xmlns").value(), "urn:vim25");
    EXPECT_EQ(std::string(m.child("name").text().get()), text);
    EXPECT_EQ(std::string(m.child("obj").attribute("type").value()), text);
    EXPECT_EQ(std::string(m.child("obj").text().get()), text);
    // Not one of these characters may appear raw in the escaped text; '&' is left out of the set
    // because each escape begins with it.
    EXPECT_EQ(vim::xml_escape(text).find_first_of("<>\"'\t\n\r"), std::string::npos);
  }
}

}  // namespace
}  // namespace ostrel::soap
