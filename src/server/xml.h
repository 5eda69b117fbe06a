#pragma once
// XML helpers shared by the SOAP transport and the typed calls: escaping of
// request values, namespace resolution of answers, managed object references
// and faults.

#include <pugixml.hpp>

#include <string>
#include <string_view>

#include "server/vim_types.h"

namespace ostrel::vim::xml {

inline constexpr const char* XSI_NS = "http://www.w3.org/2001/XMLSchema-instance";
inline constexpr const char* XSD_NS = "http://www.w3.org/2001/XMLSchema";
inline constexpr const char* SOAP_ENV_NS = "http://schemas.xmlsoap.org/soap/envelope/";

// Appends `text` escaped for element content and attribute values: the five
// XML specials and tab, line feed and carriage return (as character
// references, so that no parser's normalisation changes them).
void append_escaped(std::string& out, std::string_view text);

// `<tag>text</tag>`, escaped.
void append_element(std::string& out, std::string_view tag, std::string_view text);
// `<tag type="T">value</tag>`, escaped.
void append_moref(std::string& out, std::string_view tag, const MoRef& ref);

// Rewrites a parsed answer so that it reads without namespace prefixes:
// every element loses its prefix; attributes in the XML Schema instance
// namespace are named "xsi:..." whatever prefix the server declared for it
// (other qualified attributes stay as they are). The value of xsi:type is
// resolved through the declarations in scope: a vim25 type loses its prefix
// ("vim25:VirtualDisk" → "VirtualDisk"), an XML Schema type is named "xsd:"
// and its local name whatever prefix the server used ("s:int" → "xsd:int"),
// which is how requests declare that namespace, so that XML sent back keeps
// each value's type. Namespace declarations are removed. Runs
// without recursion, so that a deep document cannot exhaust the stack.
void resolve_namespaces(pugi::xml_node root);

// The text of `node`'s first child element named `name` ("" when absent).
std::string child_text(pugi::xml_node node, const char* name);

// A managed object reference held by an element (`type` attribute, text).
MoRef moref(pugi::xml_node node);

// The type of a fault element: its xsi:type, else its name without the
// "Fault" suffix that a SOAP fault's detail element carries.
std::string fault_type(pugi::xml_node fault);

// A LocalizedMethodFault (missingSet's and a task's `error`): the inner
// `fault` element's type and the `localizedMessage`.
struct FaultText {
  std::string type;
  std::string message;
};
FaultText localized_fault(pugi::xml_node localized);

// A message for a fault the server sent without one (NotAuthenticated has an
// empty faultstring).
std::string default_fault_message(const std::string& type);

}  // namespace ostrel::vim::xml
