// SOAP answers as a server might send them: the envelope and fault reader,
// then every reader of the typed calls over each element of the result.
// Failures the readers raise are the expected outcome of a bad answer; any
// other way out (a crash, a sanitizer report) is a finding.

#include <cstddef>
#include <cstdint>
#include <exception>
#include <string_view>

#include "server/soap.h"
#include "server/vim_wire.h"
#include "server/xml.h"

namespace {

using namespace ostrel::vim;

void read_all(pugi::xml_node returnval) {
  try { (void)wire::service_content(returnval); } catch (const std::exception&) {}
  (void)wire::page_token(returnval);
  for (pugi::xml_node objects : returnval.children("objects")) {
    try {
      wire::ObjectContent content = wire::object_content(objects);
      for (const auto& [name, val] : content.props) {
        (void)content.find(name);
        (void)wire::task_info(val);
        (void)wire::guest_net(val);
        (void)wire::morefs(val);
      }
    } catch (const std::exception&) {
    }
  }
  (void)wire::task_info(returnval);
  (void)wire::morefs(returnval);
  (void)xml::moref(returnval);
  (void)xml::localized_fault(returnval);
  (void)xml::fault_type(returnval);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The first byte picks the HTTP status the answer came with.
  if (size < 1) return 0;
  const long status = (data[0] & 1) ? 500 : 200;
  std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  try {
    pugi::xml_document doc = ostrel::soap::parse_answer(status, body);
    for (pugi::xml_node r : doc.document_element().children("returnval")) read_all(r);
  } catch (const std::exception&) {
  }
  return 0;
}
