#pragma once
// A request body as the server sees it, for the tests of the code that
// writes requests: wrapped in the envelope, parsed, namespaces resolved,
// the method's element alone.

#include <gtest/gtest.h>

#include <pugixml.hpp>
#include <string>

#include "server/soap.h"
#include "server/xml.h"

namespace ostrel::test {

inline pugi::xml_document soap_request(const std::string& method, const std::string& body) {
  pugi::xml_document doc;
  std::string env = soap::envelope(method, body);
  EXPECT_TRUE(doc.load_string(env.c_str())) << env;
  vim::xml::resolve_namespaces(doc);
  pugi::xml_document out;
  out.append_copy(doc.document_element().child("Body").child(method.c_str()));
  return out;
}

}  // namespace ostrel::test
