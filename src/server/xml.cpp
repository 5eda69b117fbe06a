#include "server/xml.h"

#include <cstring>
#include <utility>
#include <vector>

#include "server/vim.h"

namespace ostrel::vim {

std::string xml_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  xml::append_escaped(out, text);
  return out;
}

}  // namespace ostrel::vim

namespace ostrel::vim::xml {

void append_escaped(std::string& out, std::string_view text) {
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      case '\t': out += "&#9;"; break;
      case '\n': out += "&#10;"; break;
      case '\r': out += "&#13;"; break;
      default: out += c;
    }
  }
}

void append_element(std::string& out, std::string_view tag, std::string_view text) {
  out += '<';
  out += tag;
  out += '>';
  append_escaped(out, text);
  out += "</";
  out += tag;
  out += '>';
}

void append_moref(std::string& out, std::string_view tag, const MoRef& ref) {
  out += '<';
  out += tag;
  out += " type=\"";
  append_escaped(out, ref.type);
  out += "\">";
  append_escaped(out, ref.value);
  out += "</";
  out += tag;
  out += '>';
}

namespace {

std::string_view local_part(std::string_view qname) {
  auto colon = qname.find(':');
  return colon == std::string_view::npos ? qname : qname.substr(colon + 1);
}

std::string_view prefix_part(std::string_view qname) {
  auto colon = qname.find(':');
  return colon == std::string_view::npos ? std::string_view{} : qname.substr(0, colon);
}

struct Scope {
  std::vector<std::pair<std::string, std::string>> bindings;  // prefix → URI, innermost last

  std::string_view lookup(std::string_view prefix) const {
    for (auto it = bindings.rbegin(); it != bindings.rend(); ++it)
      if (it->first == prefix) return it->second;
    return {};
  }
};

// An xsi:type value under the names the rest of the program reads: a vim25
// type by its local name ("VirtualDisk"), an XML Schema type with the
// prefix the requests declare for that namespace ("xsd:string"), so that a
// value sent back keeps the type the server gave it.
std::string type_name(std::string_view value, const Scope& scope) {
  std::string_view local = local_part(value);
  if (scope.lookup(prefix_part(value)) == XSD_NS) return "xsd:" + std::string(local);
  return std::string(local);
}

// Enters one element: records its declarations, then renames it and its
// schema-instance attributes. Attributes of other namespaces keep their
// qualified names, so that none can take the place of an unqualified one.
void rewrite_element(pugi::xml_node node, Scope& scope) {
  for (pugi::xml_attribute a = node.first_attribute(); a; a = a.next_attribute()) {
    std::string_view name = a.name();
    if (name == "xmlns")
      scope.bindings.emplace_back("", a.value());
    else if (name.substr(0, 6) == "xmlns:")
      scope.bindings.emplace_back(std::string(name.substr(6)), a.value());
  }
  std::string_view name = node.name();
  if (!prefix_part(name).empty()) node.set_name(std::string(local_part(name)).c_str());

  pugi::xml_attribute a = node.first_attribute();
  while (a) {
    pugi::xml_attribute next = a.next_attribute();
    std::string_view an = a.name();
    std::string_view prefix = prefix_part(an);
    if (an == "xmlns" || prefix == "xmlns") {
      node.remove_attribute(a);
    } else if (!prefix.empty() && scope.lookup(prefix) == XSI_NS) {
      std::string local(local_part(an));
      a.set_name(("xsi:" + local).c_str());
      if (local == "type") a.set_value(type_name(a.value(), scope).c_str());
    }
    a = next;
  }
}

}  // namespace

void resolve_namespaces(pugi::xml_node root) {
  Scope scope;
  std::vector<size_t> marks;  // scope size on entering each open element
  pugi::xml_node n = root.first_child();
  while (n) {
    bool descended = false;
    if (n.type() == pugi::node_element) {
      marks.push_back(scope.bindings.size());
      rewrite_element(n, scope);
      if (n.first_child()) {
        n = n.first_child();
        descended = true;
      } else {
        scope.bindings.resize(marks.back());
        marks.pop_back();
      }
    }
    if (descended) continue;
    // Next in document order: a sibling, or the sibling of the nearest
    // ancestor that has one, closing each element left behind.
    while (n && !n.next_sibling()) {
      n = n.parent();
      if (!n || n == root) {
        n = pugi::xml_node();
        break;
      }
      scope.bindings.resize(marks.back());
      marks.pop_back();
    }
    if (n) n = n.next_sibling();
  }
}

std::string child_text(pugi::xml_node node, const char* name) {
  return node.child(name).text().get();
}

MoRef moref(pugi::xml_node node) {
  return MoRef{node.attribute("type").value(), node.text().get()};
}

std::string fault_type(pugi::xml_node fault) {
  std::string type = fault.attribute("xsi:type").value();
  if (!type.empty()) return type;
  std::string name = fault.name();
  if (name.size() > 5 && name.compare(name.size() - 5, 5, "Fault") == 0) name.resize(name.size() - 5);
  return name;
}

FaultText localized_fault(pugi::xml_node localized) {
  FaultText f;
  pugi::xml_node inner = localized.child("fault");
  f.type = inner ? fault_type(inner) : std::string("SystemError");
  f.message = child_text(localized, "localizedMessage");
  if (f.message.empty()) f.message = default_fault_message(f.type);
  return f;
}

std::string default_fault_message(const std::string& type) {
  if (type == "NotAuthenticated")
    return "The session is not authenticated (it was logged out or has expired)";
  return "The server reported " + type + " without a message";
}

}  // namespace ostrel::vim::xml
