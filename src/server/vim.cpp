/*
 * Turns typed vSphere operations into SOAP calls and reads the answers back into plain values.
 * Log-in fetches the service content first, because its manager references are the targets of
 * later calls, and then sends the credentials. Property reads share one paging loop that hands
 * each object to a callback; the callbacks collect into local containers, and the methods then
 * build results in the order of the caller's or the server's list. Operations that start a task
 * return its reference without waiting, and the caller follows it with task_info. The Impl holds
 * what the calls share: the client, the service content and the ended flag.
 */
#include "server/vim.h"

#include <openssl/crypto.h>

#include <atomic>
#include <functional>
#include <map>
#include <set>

#include "common/failure.h"
#include "common/log.h"
#include "server/entity_name.h"
#include "server/soap.h"
#include "server/vim_wire.h"
#include "server/xml.h"

namespace ostrel::vim {

namespace {

// The one reference known without asking the server, so the first call of a log-in can be made on
// it.
const MoRef SERVICE_INSTANCE{"ServiceInstance", "ServiceInstance"};
// The longest wait for the cancel of a failed paged read.
constexpr std::chrono::milliseconds CANCEL_LIMIT{10'000};

// Body of a call whose only argument is the object it acts on.
std::string this_body(const MoRef& ref) {
  std::string b;
  xml::append_moref(b, "_this", ref);
  return b;
}

// Orders by type first and by value only within one type, so two references share a map key only
// when both parts match: Folder "x" and Datastore "x" stay apart.
struct MoRefLess {
  bool operator()(const MoRef& a, const MoRef& b) const {
    return a.type != b.type ? a.type < b.type : a.value < b.value;
  }
};

// Needs a client only, not a Session, so login can use it before a Session exists.
ServiceContent fetch_content(soap::Client& client) {
  auto doc = client.call("RetrieveServiceContent", this_body(SERVICE_INSTANCE));
  return wire::service_content(doc.document_element().child("returnval"));
}

}  // namespace

// The defaults are written down both here and in the transport; changing only one of them stops
// the build.
static_assert(Limits{}.connect == soap::CONNECT_TIMEOUT && Limits{}.idle == soap::IDLE_TIMEOUT);

// One object for the whole process. endpoint() copies the values out, so a change reaches only the
// endpoints built after it.
Limits& default_limits() {
  static Limits limits;
  return limits;
}

// Limits are taken whole, not field by field: a log-in that sets only connect to 5 s gets the
// struct's own idle of 300 s, even when default_limits() holds another idle value.
soap::Endpoint endpoint(const LoginParams& p) {
  return soap::Endpoint{.server = p.server,
                        .port = p.port,
                        .insecure = p.insecure,
                        .pin = p.pin,
                        .ca_file = p.ca_file,
                        .connect_timeout = p.limits.value_or(default_limits()).connect,
                        .idle_timeout = p.limits.value_or(default_limits()).idle};
}

// login() fills the content before the Session is handed out, and nothing here writes it
// afterwards, so threads may read it without a lock.
struct Session::Impl {
  explicit Impl(const LoginParams& p) : client(endpoint(p)) {}

  soap::Client client;
  ServiceContent content;
  std::atomic<bool> ended{false};

  // Runs one property read through all its pages, handing each object of
  // the answer to `each` while its page is alive. A read that fails before
  // its last page cancels the rest, so that the server does not hold the
  // result set until the session ends; the failure passes on as it was.
  void retrieve(const std::vector<wire::PropSpec>& props, const std::vector<wire::ObjSpec>& objects,
                const std::function<void(const wire::ObjectContent&)>& each) {
    const MoRef& pc = content.property_collector;
    // Outside the try, since a first call that fails leaves no token to cancel with.
    auto doc = client.call("RetrievePropertiesEx", wire::retrieve_body(pc, props, objects));
    std::string token;  // of the pages the server still holds for this read
    try {
      for (;;) {
        pugi::xml_node r = doc.document_element().child("returnval");
        // Read before the objects are handed out, so a callback that throws on page 1 of 3 cancels
        // with that page's token. On page 3 the token is empty and nothing is left to cancel.
        token = wire::page_token(r);
        for (pugi::xml_node o : r.children("objects")) each(wire::object_content(o));
        if (token.empty()) return;
        // Replaces the page and so ends the life of its nodes; a callback must have copied
        // whatever it keeps. When this call itself fails, the token still holds the value that was
        // sent, and the handler cancels with it.
        doc = client.call("ContinueRetrievePropertiesEx", wire::continue_body(pc, token));
      }
    } catch (const std::exception&) {
      // An interrupt is no std::exception: it ends the read at once, and the
      // log-out at the program's end frees the result set.
      if (!token.empty()) cancel_pages(token);
      throw;
    }
  }

  // Best effort: a cancel that fails is only logged. Bounded, since the
  // failure it follows may be a server that does not answer.
  void cancel_pages(const std::string& token) {
    // Runs inside the handler of retrieve: an exception leaving here would take the place of the
    // failure the caller has to see.
    try {
      client.call("CancelRetrievePropertiesEx", wire::continue_body(content.property_collector, token),
                  false, CANCEL_LIMIT);
    } catch (const std::exception& e) {
      log::debug("Cancelling the rest of a paged read failed: " + log::outside(describe(e)));
    }
  }
};

Session::Session(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined where Impl is complete, which the unique_ptr needs to delete it. It does not call
// logout(); the owner has to do that.
Session::~Session() = default;

// The Session is created only after Login succeeds, so a caller never holds one that is not logged
// in.
std::shared_ptr<Session> Session::login(const LoginParams& params) {
  auto impl = std::make_unique<Impl>(params);
  impl->content = fetch_content(impl->client);
  impl->client.set_api_version(impl->content.api_version);

  std::string body;
  // Room is taken up front because a string that grows frees its old buffer unwiped, password
  // included. Escaping can turn one character into six, as with &quot;, so a password of 10
  // characters gets 60 bytes.
  body.reserve(256 + params.user.size() + params.password.size() * 6);
  xml::append_moref(body, "_this", impl->content.session_manager);
  xml::append_element(body, "userName", params.user);
  xml::append_element(body, "password", params.password.view());
  try {
    impl->client.call("Login", body, /*sensitive=*/true);
  } catch (...) {
    // A plain memset before the buffer is freed could be optimised away; this call is not.
    OPENSSL_cleanse(body.data(), body.size());
    throw;
  }
  OPENSSL_cleanse(body.data(), body.size());
  // The constructor is private, so make_shared cannot reach it.
  return std::shared_ptr<Session>(new Session(std::move(impl)));
}

void Session::logout() {
  // The flag is set before the call: of several threads just one sends Logout, and a Logout that
  // fails is not tried again.
  if (impl_->ended.exchange(true)) return;
  impl_->client.call("Logout", this_body(impl_->content.session_manager));
}

const ServiceContent& Session::content() const { return impl_->content; }

// Leaves the stored content as it was; content() keeps answering what log-in read.
ServiceContent Session::retrieve_content() { return fetch_content(impl_->client); }

// Asks for each object once but answers for each entry of the list: for vm-1, vm-2, vm-1, where
// vm-2 lacks the property, the result is two entries, both of vm-1. Callers must match by obj, not
// by position.
std::vector<PropertyValue> Session::read_property(const std::vector<MoRef>& objs,
                                                  const std::string& path) {
  if (objs.empty()) return {};
  std::vector<wire::PropSpec> props;
  std::set<std::string> types;
  std::vector<wire::ObjSpec> starts;
  std::set<MoRef, MoRefLess> seen;
  for (const auto& o : objs) {
    // One property specification for each distinct type, however many objects have it.
    if (types.insert(o.type).second) props.push_back({o.type, {path}});
    if (seen.insert(o).second) starts.push_back({o, false, std::nullopt});
  }
  std::map<MoRef, pugi::xml_document, MoRefLess> values;
  impl_->retrieve(props, starts, [&](const wire::ObjectContent& c) {
    // A deep copy, since the node belongs to a page that the next one replaces.
    if (pugi::xml_node v = c.find(path)) values[c.obj].append_copy(v);
  });
  std::vector<PropertyValue> out;
  out.reserve(values.size());
  for (const auto& o : objs) {
    auto it = values.find(o);
    if (it == values.end()) continue;
    PropertyValue pv{o, path, {}};
    // Copies rather than moves, because an object listed twice needs the value again.
    pv.value.reset(it->second);
    out.push_back(std::move(pv));
  }
  return out;
}

void Session::retrieve(const std::vector<wire::PropSpec>& props,
                       const std::vector<wire::ObjSpec>& objects,
                       const std::function<void(const wire::ObjectContent&)>& each) {
  impl_->retrieve(props, objects, each);
}

// Unlike read_property, the result has one entry for each entry of the list, so positions match;
// an object without a reported name gives an empty string.
std::vector<std::string> Session::read_names(const std::vector<MoRef>& objs) {
  if (objs.empty()) return {};
  std::vector<wire::ObjSpec> starts;
  std::set<MoRef, MoRefLess> seen;
  for (const auto& o : objs)
    if (seen.insert(o).second) starts.push_back({o, false, std::nullopt});
  std::map<MoRef, std::string, MoRefLess> names;
  // The name is declared on the base type ManagedEntity, so one specification serves a list of
  // mixed types.
  impl_->retrieve({{"ManagedEntity", {"name"}}}, starts, [&](const wire::ObjectContent& c) {
    if (pugi::xml_node v = c.find("name")) names[c.obj] = unescaped_name(v.text().get());
  });
  std::vector<std::string> out;
  out.reserve(objs.size());
  for (const auto& o : objs) {
    auto it = names.find(o);
    out.push_back(it == names.end() ? std::string() : it->second);
  }
  return out;
}

Session::MachineIdentity Session::read_machine_identity(const MoRef& vm) {
  MachineIdentity out;
  impl_->retrieve({{vm.type, {"name", "config.uuid", "runtime.host"}}}, {{vm, false, std::nullopt}},
                  [&](const wire::ObjectContent& c) {
                    if (pugi::xml_node v = c.find("name")) out.name = unescaped_name(v.text().get());
                    if (pugi::xml_node v = c.find("config.uuid")) out.uuid = v.text().get();
                    if (pugi::xml_node v = c.find("runtime.host")) out.host = xml::moref(v);
                  });
  return out;
}

// One object yields at most one value, so the front is the whole answer. An unset property and an
// empty list look the same to the caller.
std::vector<MoRef> Session::read_refs(const MoRef& obj, const std::string& path) {
  auto values = read_property({obj}, path);
  if (values.empty()) return {};
  return wire::morefs(values.front().value.document_element());
}

std::optional<MoRef> Session::read_ref(const MoRef& obj, const std::string& path) {
  auto values = read_property({obj}, path);
  if (values.empty()) return std::nullopt;
  pugi::xml_node v = values.front().value.document_element();
  // Without a type attribute the value is no object reference, and the answer is the same as for
  // an unset property.
  if (!v.attribute("type")) return std::nullopt;
  return xml::moref(v);
}

std::vector<std::pair<MoRef, std::string>> Session::read_refs_with_names(const MoRef& obj,
                                                                         const std::string& path) {
  // One read: the list itself (for its order) and the name of every object
  // in it, through a traversal over the list.
  std::vector<MoRef> list;
  std::map<MoRef, std::string, MoRefLess> names;
  // Two specifications in one read: the name for the objects reached, the list property for the
  // starting object. List and names may arrive in any order or on different pages, so both are
  // collected first and joined afterwards.
  impl_->retrieve({{"ManagedEntity", {"name"}}, {obj.type, {path}}},
                  {{obj, false, wire::Traversal{obj.type, path}}},
                  [&](const wire::ObjectContent& c) {
                    // The starting object may be a ManagedEntity too and bring its own name;
                    // returning here keeps that name out of the map.
                    if (c.obj == obj) {
                      if (pugi::xml_node v = c.find(path)) list = wire::morefs(v);
                      return;
                    }
                    if (pugi::xml_node v = c.find("name")) names[c.obj] = unescaped_name(v.text().get());
                  });
  // An object of the list that the traversal did not report is gone from
  // the server (removed in between): it is left out.
  std::vector<std::pair<MoRef, std::string>> out;
  out.reserve(list.size());
  for (auto& ref : list) {
    auto it = names.find(ref);
    if (it != names.end()) out.emplace_back(std::move(ref), it->second);
  }
  return out;
}

MoRef Session::create_container_view(const MoRef& container, const std::vector<std::string>& types,
                                     bool recursive) {
  // The elements follow the order of the method's parameters, which the schema fixes as a
  // sequence. Each type gets an element of its own.
  std::string b;
  xml::append_moref(b, "_this", impl_->content.view_manager);
  xml::append_moref(b, "container", container);
  for (const auto& t : types) xml::append_element(b, "type", t);
  xml::append_element(b, "recursive", recursive ? "true" : "false");
  auto doc = impl_->client.call("CreateContainerView", b);
  return xml::moref(doc.document_element().child("returnval"));
}

void Session::destroy_view(const MoRef& view) { impl_->client.call("DestroyView", this_body(view)); }

namespace {

// The objects of a container view, in the order of the view's own `view`
// list (the collector promises no order of its answer), read in the same
// round trip as `paths` of each. A machine the view lists but the
// traversal did not report is gone from the server (removed in between):
// it is left out.
template <class Entry, class EntryOf>
std::vector<Entry> view_objects(Session& session, const MoRef& view, const std::string& type,
                                const std::vector<std::string>& paths, EntryOf entry_of) {
  std::vector<MoRef> list;
  std::map<MoRef, Entry, MoRefLess> entries;
  session.retrieve({{"ContainerView", {"view"}}, {type, paths}},
                   {{view, false, wire::Traversal{"ContainerView", "view"}}}, [&](const wire::ObjectContent& c) {
                     if (c.obj == view) {
                       if (pugi::xml_node v = c.find("view")) list = wire::morefs(v);
                       return;
                     }
                     // entry_of must copy what it needs out of the page. insert_or_assign spares
                     // Entry a default constructor, which operator[] would demand.
                     entries.insert_or_assign(c.obj, entry_of(c));
                   });
  std::vector<Entry> out;
  out.reserve(list.size());
  for (const auto& ref : list) {
    auto it = entries.find(ref);
    // Moves the entry out of the map, which relies on the view listing each object once.
    if (it != entries.end()) out.push_back(std::move(it->second));
  }
  return out;
}

// A missing name becomes an empty string, so the object still keeps its place in the result.
std::string name_of(const wire::ObjectContent& c) {
  pugi::xml_node v = c.find("name");
  return v ? unescaped_name(v.text().get()) : "";
}

}  // namespace

std::vector<std::pair<MoRef, std::string>> Session::view_objects_with_names(const MoRef& view,
                                                                            const std::string& type) {
  return view_objects<std::pair<MoRef, std::string>>(
      *this, view, type, {"name"},
      [](const wire::ObjectContent& c) { return std::pair<MoRef, std::string>{c.obj, name_of(c)}; });
}

std::vector<ScannedMachine> Session::view_machines(const MoRef& view) {
  return view_objects<ScannedMachine>(*this, view, "VirtualMachine", {"name", "config.template"},
                                      [](const wire::ObjectContent& c) {
                                        pugi::xml_node t = c.find("config.template");
                                        // A machine whose config.template is not reported counts
                                        // as no template.
                                        return ScannedMachine{c.obj, name_of(c), t && t.text().as_bool()};
                                      });
}

MoRef Session::clone_vm(const MoRef& vm, const MoRef& folder, const std::string& name,
                        const CloneSpec& spec) {
  auto doc = impl_->client.call("CloneVM_Task", wire::clone_body(vm, folder, name, spec));
  return xml::moref(doc.document_element().child("returnval"));
}

TaskInfo Session::task_info(const MoRef& task) {
  // Optional, so that an answer without info raises an error instead of passing for a task with an
  // empty state.
  std::optional<TaskInfo> info;
  impl_->retrieve({{task.type, {"info"}}}, {{task, false, std::nullopt}},
                  [&](const wire::ObjectContent& c) {
                    if (pugi::xml_node v = c.find("info")) info = wire::task_info(v);
                  });
  if (!info) throw ProtocolError("the server sent no info for task " + task.value);
  return *info;
}

// Gives an empty list when guest.net is not reported; in contrast to power_state, that is no
// error.
std::vector<GuestNic> Session::guest_net(const MoRef& vm) {
  std::vector<GuestNic> nics;
  impl_->retrieve({{vm.type, {"guest.net"}}}, {{vm, false, std::nullopt}},
                  [&](const wire::ObjectContent& c) {
                    if (pugi::xml_node v = c.find("guest.net")) nics = wire::guest_net(v);
                  });
  return nics;
}

void Session::reboot_guest(const MoRef& vm) { impl_->client.call("RebootGuest", this_body(vm)); }

std::vector<Event> Session::entity_events(const MoRef& entity, const std::vector<std::string>& types) {
  // Checked before anything is sent, as the call would have no object to act on.
  if (impl_->content.event_manager.empty()) throw ProtocolError("the server has no event manager");
  auto doc = impl_->client.call("QueryEvents", wire::query_events_body(impl_->content.event_manager, entity, types));
  // Takes the whole response element, not a single returnval, since the answer holds one returnval
  // for each event.
  return wire::events(doc.document_element());
}

std::string Session::power_state(const MoRef& vm) {
  std::string state;
  impl_->retrieve({{vm.type, {"runtime.powerState"}}}, {{vm, false, std::nullopt}},
                  [&](const wire::ObjectContent& c) {
                    if (pugi::xml_node v = c.find("runtime.powerState")) state = v.text().get();
                  });
  // An empty state is raised as an error, so callers never have to tell it from a real one.
  if (state.empty()) throw ProtocolError("the server sent no power state for machine " + vm.value);
  return state;
}

MoRef Session::power_off_vm(const MoRef& vm) {
  auto doc = impl_->client.call("PowerOffVM_Task", this_body(vm));
  return xml::moref(doc.document_element().child("returnval"));
}

MoRef Session::destroy(const MoRef& obj) {
  auto doc = impl_->client.call("Destroy_Task", this_body(obj));
  return xml::moref(doc.document_element().child("returnval"));
}

// The answer is dropped; a failure still reaches the caller as an exception.
void Session::current_time() { impl_->client.call("CurrentTime", this_body(SERVICE_INSTANCE)); }

pugi::xml_document Session::call(const std::string& method, const std::string& body_xml) {
  return impl_->client.call(method, body_xml);
}

}  // namespace ostrel::vim
