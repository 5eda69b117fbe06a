// The simulator harness checked on the wire: raw SOAP posts over libcurl,
// independent of the project's own client, so that a fault in either shows.

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <pugixml.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/process.h"
#include "support/tls.h"
#include "support/vsim.h"

namespace ostrel::test {
namespace {

using nlohmann::json;

// Starts simulators with chosen flags, drives them over HTTPS with hand-written SOAP envelopes and
// compares the answers with a second view, the JSON inspection paths under /vsim. RawSoap posts
// one call and parses it into an Answer; Client logs in on top of that and keeps the references
// later calls need; small XML helpers pick values out by local name. Long work comes back as a
// task reference that wait_task polls, while other delayed state is polled with wait_for. Both
// polls stop at this limit, so a state that never comes ends in a failed check and not in a hang.
constexpr auto WAIT_LIMIT = std::chrono::seconds(15);

// Cuts at the first colon, so "soapenv:Fault" gives "Fault" and a name without a prefix comes back
// unchanged. The lookups compare local names through this, so they do not depend on which prefix
// the server picks.
std::string local_name(const char* name) {
  std::string n = name;
  auto colon = n.find(':');
  return colon == std::string::npos ? n : n.substr(colon + 1);
}

// Every element below `node` with the local name `name`, in document order.
std::vector<pugi::xml_node> all(pugi::xml_node node, const std::string& name) {
  std::vector<pugi::xml_node> out;
  // A std::function, because the lambda has to call itself by name. It descends into matches too,
  // so an element nested in another of the same name is listed after its parent; guest_ipv4 has to
  // allow for that. The start node itself is not tested, and a null node has no children and gives
  // an empty list.
  std::function<void(pugi::xml_node)> walk = [&](pugi::xml_node n) {
    for (pugi::xml_node c : n.children()) {
      if (c.type() != pugi::node_element) continue;
      if (local_name(c.name()) == name) out.push_back(c);
      walk(c);
    }
  };
  walk(node);
  return out;
}

// Gives a null node when nothing matches. pugixml lets a null node be searched and read like an
// empty one, so lookups can be chained without a check at each step.
pugi::xml_node first(pugi::xml_node node, const std::string& name) {
  auto found = all(node, name);
  return found.empty() ? pugi::xml_node() : found.front();
}

// A missing element and an empty one both read as "". A test that must tell them apart has to look
// at the node itself.
std::string text(pugi::xml_node node, const std::string& name) {
  return first(node, name).text().as_string();
}

std::vector<std::string> texts(pugi::xml_node node, const std::string& name) {
  std::vector<std::string> out;
  for (auto n : all(node, name)) out.push_back(n.text().as_string());
  return out;
}

// Wants a prefixed attribute, since a managed object reference carries a plain type="..." that
// names the object's kind and is not the XML schema type. The value is returned as written, with
// its own prefix if it has one.
std::string xsi_type(pugi::xml_node node) {
  for (auto a : node.attributes())
    if (local_name(a.name()) == "type" && std::string(a.name()).find(':') != std::string::npos) return a.value();
  return "";
}

// One HTTP answer, with its text kept beside the parsed tree so that failed checks can print it.
// pugi::xml_document cannot be copied, so an Answer is moved or passed by reference. Nodes taken
// from doc point into it and must not be used after the Answer is gone or assigned anew.
struct Answer {
  long status = 0;
  std::string body;
  pugi::xml_document doc;
  // Walks Fault, then detail, to the element that names the fault, such as NotAuthenticatedFault.
  // Taking the first child works with indented XML too, because pugixml's default parsing drops
  // text nodes of white space alone. An answer without a fault gives a null node, whose name is
  // "".
  pugi::xml_node fault_detail() const { return first(first(doc, "Fault"), "detail").first_child(); }
};

// libcurl may hand over a body in several pieces, so each is appended. The return value must equal
// the number of bytes offered; any other count makes libcurl abort the transfer with a write
// error.
size_t collect(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// One SOAP client with its own cookie store, validating the server's
// certificate against the simulator's CA.
class RawSoap {
 public:
  // Sets what stays the same for every call on this handle; call() adds the body and the place for
  // the answer. libcurl copies string options such as the URL and the CA path, so the temporaries
  // behind c_str() may end here.
  explicit RawSoap(const Vsim& sim) : curl_(curl_easy_init()) {
    curl_easy_setopt(curl_, CURLOPT_URL, sim.url().c_str());
    curl_easy_setopt(curl_, CURLOPT_CAINFO, sim.ca_file().c_str());
    // Setting this option turns on libcurl's cookie engine. The session cookie from a login then
    // goes out with later calls on this handle, and a second RawSoap has a session of its own.
    curl_easy_setopt(curl_, CURLOPT_COOKIEFILE, "");
    curl_easy_setopt(curl_, CURLOPT_TIMEOUT, 30L);
    // Keeps libcurl from using signals for its timeouts, which is needed where a process may have
    // more than one thread.
    curl_easy_setopt(curl_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, collect);
    headers_ = curl_slist_append(headers_, "Content-Type: text/xml; charset=\"utf-8\"");
    headers_ = curl_slist_append(headers_, "SOAPAction: urn:vim25/6.5");
    // libcurl keeps the pointer to this list and does not copy it, so headers_ has to live as long
    // as the handle makes calls; the destructor frees it.
    curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, headers_);
  }
  ~RawSoap() {
    curl_slist_free_all(headers_);
    curl_easy_cleanup(curl_);
  }
  // The handle and the header list are raw owned pointers; a copy would free both twice.
  RawSoap(const RawSoap&) = delete;
  RawSoap& operator=(const RawSoap&) = delete;

  // Posts one call; `inner` is the method element.
  Answer call(const std::string& inner) {
    // `inner` goes into the envelope as it stands, so values inside it must already be valid XML
    // text. The xsi prefix is declared here, and method elements that use xsi:type rely on it.
    std::string envelope =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?><soapenv:Envelope "
        "xmlns:soapenv=\"http://schemas.xmlsoap.org/soap/envelope/\" "
        "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\"><soapenv:Body>" +
        inner + "</soapenv:Body></soapenv:Envelope>";
    Answer a;
    // libcurl does not copy the post data and writes through the pointer to a.body, so both must
    // outlive curl_easy_perform. They are locals, which is why the two options are set again on
    // each call.
    curl_easy_setopt(curl_, CURLOPT_POSTFIELDS, envelope.c_str());
    curl_easy_setopt(curl_, CURLOPT_WRITEDATA, &a.body);
    CURLcode rc = curl_easy_perform(curl_);
    // A SOAP fault comes with status 500 and still counts as CURLE_OK, since failing on HTTP
    // errors is not switched on; its body stays readable for the tests. EXPECT is used because
    // GoogleTest's ASSERT macros return without a value and do not compile in a function that
    // returns one.
    EXPECT_EQ(rc, CURLE_OK) << curl_easy_strerror(rc);
    curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &a.status);
    // An empty body or one that is no XML fails here already, so a later lookup that finds nothing
    // is not the first sign of trouble.
    EXPECT_TRUE(a.doc.load_string(a.body.c_str())) << a.body;
    return a;
  }

  // The value of the session cookie, "" when none is set.
  std::string cookie() {
    // Asks the handle's cookie store and not the last answer, so it also shows that a refused
    // login left nothing behind. If several lines carried the name, the last would win.
    std::string value;
    curl_slist* cookies = nullptr;
    curl_easy_getinfo(curl_, CURLINFO_COOKIELIST, &cookies);
    for (auto* c = cookies; c; c = c->next) {
      std::string line = c->data;  // Netscape format: name and value are the last two fields
      auto tab = line.rfind('\t');
      // Cuts the name out between the last two tabs: a line ending in tab, "vmware_soap_session",
      // tab, "abc" gives that name and then "abc" from behind the last tab.
      auto tab2 = line.rfind('\t', tab - 1);
      if (line.substr(tab2 + 1, tab - tab2 - 1) == "vmware_soap_session") value = line.substr(tab + 1);
    }
    // The list from CURLINFO_COOKIELIST belongs to the caller and has to be freed here.
    curl_slist_free_all(cookies);
    return value;
  }

  // Takes the session manager's reference as an argument because it differs between models:
  // "SessionManager" on VPX and "ha-sessionmgr" on ESX. A refusal is returned like any other
  // answer, for the caller to check.
  Answer login(const std::string& session_manager, const std::string& user, const std::string& password) {
    return call("<Login xmlns=\"urn:vim25\"><_this type=\"SessionManager\">" + session_manager +
                "</_this><userName>" + user + "</userName><password>" + password + "</password></Login>");
  }

  // One property path of one object; the answer's <val> elements.
  Answer read(const std::string& collector, const std::string& type, const std::string& ref,
              const std::string& path) {
    // The property specification and the object must name the same type, so `type` is put in both
    // places. A property that cannot be read may come back with status 200 and the fault in
    // missingSet, so the status alone does not prove that a value was read.
    return call("<RetrievePropertiesEx xmlns=\"urn:vim25\"><_this type=\"PropertyCollector\">" + collector +
                "</_this><specSet><propSet><type>" + type + "</type><pathSet>" + path +
                "</pathSet></propSet><objectSet><obj type=\"" + type + "\">" + ref +
                "</obj></objectSet></specSet><options></options></RetrievePropertiesEx>");
  }

 private:
  CURL* curl_;
  curl_slist* headers_ = nullptr;
};

// A logged-in client with the service content's references at hand.
struct Client {
  // Fetches the service content first, which works without a session, because the login has to be
  // addressed to the session manager it names. GoogleTest's ASSERT macros cannot be used in a
  // constructor, so a failed step is recorded with EXPECT and the test goes on.
  explicit Client(const Vsim& sim) : soap(sim) {
    Answer sc = soap.call(
        "<RetrieveServiceContent xmlns=\"urn:vim25\"><_this type=\"ServiceInstance\">ServiceInstance</_this>"
        "</RetrieveServiceContent>");
    EXPECT_EQ(sc.status, 200) << sc.body;
    auto rv = first(sc.doc, "returnval");
    // The references are read as direct children of returnval by exact name. apiType is searched
    // for at any depth with text(), as it need not be a direct child.
    root = rv.child("rootFolder").text().as_string();
    collector = rv.child("propertyCollector").text().as_string();
    session_manager = rv.child("sessionManager").text().as_string();
    view_manager = rv.child("viewManager").text().as_string();
    file_manager = rv.child("fileManager").text().as_string();
    disk_manager = rv.child("virtualDiskManager").text().as_string();
    api_type = text(rv, "apiType");
    Answer in = soap.login(session_manager, sim.user(), sim.password());
    EXPECT_EQ(in.status, 200) << in.body;
  }
  Answer read(const std::string& type, const std::string& ref, const std::string& path) {
    return soap.read(collector, type, ref, path);
  }
  // The text of a single-valued property (a name, a MoRef's value).
  std::string value(const std::string& type, const std::string& ref, const std::string& path) {
    return text(read(type, ref, path).doc, "val");
  }
  // The (type, value) of each MoRef in a list property.
  std::vector<std::pair<std::string, std::string>> refs(const std::string& type, const std::string& ref,
                                                        const std::string& path) {
    // For a list property the server wraps each entry in a ManagedObjectReference element, which
    // is what is collected here. A single reference sits in val itself and is read with value();
    // with this method it would give an empty list.
    Answer a = read(type, ref, path);
    std::vector<std::pair<std::string, std::string>> out;
    for (auto n : all(a.doc, "ManagedObjectReference")) out.emplace_back(n.attribute("type").value(), n.text().as_string());
    return out;
  }
  // Names of every VirtualMachine below `folder`, in the view's order.
  std::vector<std::string> view_names(const std::string& folder) {
    Answer v = soap.call("<CreateContainerView xmlns=\"urn:vim25\"><_this type=\"ViewManager\">" + view_manager +
                         "</_this><container type=\"Folder\">" + folder +
                         "</container><type>VirtualMachine</type><recursive>true</recursive></CreateContainerView>");
    EXPECT_EQ(v.status, 200) << v.body;
    // Asks with no page size and does not follow a continuation token, so the result is complete
    // only while the names fit in the server's own page limit. The paging test sends names_request
    // itself for that reason.
    Answer r = soap.call(names_request(text(v.doc, "returnval"), 0));
    return texts(r.doc, "val");
  }
  // Starts at the view, leaves the view object itself out with skip, and follows its "view"
  // property to the members. That way one request returns the names of all members. With
  // max_objects of 0 or less no limit is sent and the server's own applies.
  std::string names_request(const std::string& view, int max_objects) {
    std::string options = max_objects > 0 ? "<maxObjects>" + std::to_string(max_objects) + "</maxObjects>" : "";
    return "<RetrievePropertiesEx xmlns=\"urn:vim25\"><_this type=\"PropertyCollector\">" + collector +
           "</_this><specSet><propSet><type>VirtualMachine</type><pathSet>name</pathSet></propSet>"
           "<objectSet><obj type=\"ContainerView\">" +
           view +
           "</obj><skip>true</skip><selectSet xsi:type=\"TraversalSpec\"><type>ContainerView</type>"
           "<path>view</path></selectSet></objectSet></specSet><options>" +
           options + "</options></RetrievePropertiesEx>";
  }
  // The task's info, read fresh.
  pugi::xml_node task_info(const std::string& task, Answer& holder) {
    // The returned node points into holder.doc, so holder must stay alive while the node is used.
    // Passing the same holder to another call replaces the tree and makes earlier nodes stale.
    holder = read("Task", task, "info");
    return first(holder.doc, "val");
  }
  // Waits until the task leaves queued/running; returns its final state.
  std::string wait_task(const std::string& task, Answer& holder) {
    // Polls every 100 ms. After the limit it returns the state last seen, still "queued" or
    // "running", so callers have to compare with the state they expect. An answer without a state
    // gives "" and ends the wait at once. The holder keeps the last info for the failure message.
    auto deadline = std::chrono::steady_clock::now() + WAIT_LIMIT;
    for (;;) {
      std::string state = task_info(task, holder).child("state").text().as_string();
      if ((state != "queued" && state != "running") || std::chrono::steady_clock::now() > deadline) return state;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }

  // Declared first and built in the constructor's initializer list, since the constructor body
  // already makes calls through it.
  RawSoap soap;
  std::string root, collector, session_manager, view_manager, file_manager, disk_manager, api_type;
};

template <class Pred>
bool wait_for(Pred pred) {
  // Tests the predicate before the clock, so it runs at least once, and a condition that became
  // true during a slow last round still counts. The predicate may have side effects: several tests
  // store the answer they waited for in it.
  auto deadline = std::chrono::steady_clock::now() + WAIT_LIMIT;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

// The first IPv4 address in a guest.net answer's ipConfig, "" when none.
std::string guest_ipv4(const Answer& net) {
  for (auto nic : all(net.doc, "GuestNicInfo"))
    for (auto a : all(nic.child("ipConfig"), "ipAddress"))
      if (a.child("ipAddress")) {
        std::string ip = a.child("ipAddress").text().as_string();
        if (ip.find(':') == std::string::npos) return ip;
      }
  return "";
}

// The moref of the machine with this name, read from the inspection API.
std::string vm_ref(const Vsim& sim, const std::string& name) { return sim.machine(name)["ref"]; }

// Builds a request whose clone is powered on. Other tests change this text afterwards by searching
// for "<powerOn>" and "<powerOn>true", so that element must keep this exact spelling.
std::string clone_request(const std::string& vm, const std::string& folder, const std::string& name,
                          const std::string& datastore, const std::string& pool) {
  return "<CloneVM_Task xmlns=\"urn:vim25\"><_this type=\"VirtualMachine\">" + vm + "</_this><folder type=\"Folder\">" +
         folder + "</folder><name>" + name + "</name><spec><location><datastore type=\"Datastore\">" + datastore +
         "</datastore><pool type=\"ResourcePool\">" + pool +
         "</pool></location><template>false</template><powerOn>true</powerOn></spec></CloneVM_Task>";
}

// ---------------------------------------------------------------------------

class VsimModel : public testing::TestWithParam<const char*> {};

// Runs once per model and takes two clients through refused calls, logins and a logout. The order
// of the steps matters, because the event list at the end is compared as a whole.
TEST_P(VsimModel, ServiceContentLoginAndSessionsSeenByTheServer) {
  const std::string model = GetParam();
  const bool esx = model == "ESX";
  Vsim sim({"-model", model, "-user", "admin", "-password", "s3cret"});
  EXPECT_EQ(sim.host(), "127.0.0.1");

  // A RawSoap and not a Client, since Client would log in at once and the calls made without a
  // session could not be tested.
  RawSoap a(sim);
  Answer sc = a.call(
      "<RetrieveServiceContent xmlns=\"urn:vim25\"><_this type=\"ServiceInstance\">ServiceInstance</_this>"
      "</RetrieveServiceContent>");
  ASSERT_EQ(sc.status, 200) << sc.body;
  auto rv = first(sc.doc, "returnval");
  std::string sm = rv.child("sessionManager").text().as_string();
  EXPECT_EQ(sm, esx ? "ha-sessionmgr" : "SessionManager");
  EXPECT_EQ(text(rv, "apiType"), esx ? "HostAgent" : "VirtualCenter");
  EXPECT_FALSE(text(rv, "apiVersion").empty());
  EXPECT_FALSE(text(rv, "rootFolder").empty());

  // A call that needs a session, without one: NotAuthenticated, empty faultstring.
  Answer no = a.call("<RebootGuest xmlns=\"urn:vim25\"><_this type=\"VirtualMachine\">vm-1</_this></RebootGuest>");
  // The machine need not exist: the lack of a session has to be reported before the reference is
  // looked at.
  EXPECT_EQ(no.status, 500);
  EXPECT_EQ(local_name(no.fault_detail().name()), "NotAuthenticatedFault") << no.body;
  EXPECT_EQ(text(no.doc, "faultstring"), "");

  // Wrong password, then the default user of other harnesses: both refused
  // with the server's own fault.
  for (auto [user, password] : {std::pair{"admin", "wrong"}, std::pair{"root", "vsim-pass"}}) {
    // The password differs from the -password flag in both cases, and in the second the user does
    // too, so the default credentials must no longer work once the flags set others.
    Answer bad = a.login(sm, user, password);
    EXPECT_EQ(bad.status, 500);
    EXPECT_EQ(local_name(bad.fault_detail().name()), "InvalidLoginFault") << bad.body;
    EXPECT_EQ(xsi_type(bad.fault_detail()), "InvalidLogin");
    EXPECT_FALSE(text(bad.doc, "faultstring").empty());
  }
  // A refused login must not leave a session cookie; the cookie read after the good login is
  // therefore that login's own.
  EXPECT_EQ(a.cookie(), "");

  Answer good = a.login(sm, "admin", "s3cret");
  ASSERT_EQ(good.status, 200) << good.body;
  std::string key_a = a.cookie();
  EXPECT_FALSE(key_a.empty());
  // The session key in the login answer and the cookie value have to be the same string, because
  // the inspection API's keys are compared with the cookies below.
  EXPECT_EQ(text(good.doc, "key"), key_a);

  RawSoap b(sim);
  ASSERT_EQ(b.login(sm, "admin", "s3cret").status, 200);
  std::string key_b = b.cookie();
  json sessions = sim.get_json("/vsim/sessions");
  // Sessions are listed in login order, so index 0 belongs to client a and index 1 to client b.
  ASSERT_EQ(sessions.size(), 2u) << sessions;
  EXPECT_EQ(sessions[0]["key"], key_a);
  EXPECT_EQ(sessions[1]["key"], key_b);
  EXPECT_EQ(sessions[0]["user"], "admin");

  Answer out = b.call("<Logout xmlns=\"urn:vim25\"><_this type=\"SessionManager\">" + sm + "</_this></Logout>");
  EXPECT_EQ(out.status, 200) << out.body;
  sessions = sim.get_json("/vsim/sessions");
  // Logging out ends the caller's session alone: b is gone, while a, with the same user, stays.
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(sessions[0]["key"], key_a);

  json events = sim.get_json("/vsim/events");
  std::vector<std::string> seen;
  for (auto& e : events) seen.push_back(e["event"].get<std::string>() + " " + e["user"].get<std::string>());
  // Two refused logins, two good ones and one logout, in the order they happened. The reboot call
  // without a session adds no event. The logout is the fifth entry, so events[4] must carry b's
  // key.
  EXPECT_EQ(seen, (std::vector<std::string>{"LoginFailed admin", "LoginFailed root", "Login admin", "Login admin",
                                            "Logout admin"}));
  EXPECT_EQ(events[4]["session"], key_b);
  EXPECT_EQ(sim.get_json("/vsim/info")["datacenter"], esx ? "ha-datacenter" : "DC0");
}

INSTANTIATE_TEST_SUITE_P(Models, VsimModel, testing::Values("VPX", "ESX"));

// With -session-idle, a session that makes no call for that long ends, as
// vCenter ends idle sessions; calls keep it alive.
TEST(Vsim, IdleSessionsEnd) {
  Vsim sim({"-session-idle", "1s"});
  Client c(sim);
  // Fifteen rounds with pauses of 100 ms last at least 1.5 s, longer than the idle limit of 1 s,
  // while each single gap is far shorter. The session survives only if each call restarts the idle
  // clock.
  for (int i = 0; i < 15; ++i) {
    c.soap.call("<CurrentTime xmlns=\"urn:vim25\"><_this type=\"ServiceInstance\">ServiceInstance</_this></CurrentTime>");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(sim.get_json("/vsim/sessions").size(), 1u) << "kept alive by its calls";
  // The polling asks the inspection API and not the SOAP session, so it must not count as
  // activity; otherwise the session would never end here.
  EXPECT_TRUE(wait_for([&] { return sim.get_json("/vsim/sessions").empty(); }));
  json events = sim.get_json("/vsim/events");
  // Just the login and the expiry: the end of an idle session is recorded as "Expired" and not as
  // a logout as well.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1]["event"], "Expired");

  // The client still sends its old cookie. Creating a view changes state on the server and has to
  // fail outright with status 500, unlike the property read below.
  Answer view = c.soap.call("<CreateContainerView xmlns=\"urn:vim25\"><_this type=\"ViewManager\">" + c.view_manager +
                            "</_this><container type=\"Folder\">" + c.root +
                            "</container><type>VirtualMachine</type><recursive>true</recursive></CreateContainerView>");
  EXPECT_EQ(view.status, 500);
  EXPECT_EQ(local_name(view.fault_detail().name()), "NotAuthenticatedFault") << view.body;
  // A property read answers 200 with the fault in missingSet.
  Answer read = c.read("Folder", c.root, "childEntity");
  EXPECT_EQ(read.status, 200);
  EXPECT_EQ(xsi_type(first(first(read.doc, "missingSet"), "fault").child("fault")), "NotAuthenticated") << read.body;
}

TEST(Vsim, InventoryFromFlags) {
  // A path such as "a/dup" or "web/inner" puts the item below the named parent. The two "dup"
  // machines check that names may repeat across folders, "DUP" that case counts, and the last name
  // holds characters that must be escaped in XML.
  Vsim sim({"-datacenter-folder", "Site", "-datacenter", "Lab", "-datastore", "ds-a", "-datastore", "ds-b",
            "-pool", "web", "-pool", "web/inner", "-pool", "db", "-vm", "a/dup", "-vm", "b/dup", "-vm", "DUP",
            "-vm", "a<b&\"c'"});
  Client c(sim);

  // The datacenter sits in a folder, not among the root folder's children.
  auto children = c.refs("Folder", c.root, "childEntity");
  ASSERT_EQ(children.size(), 1u);
  EXPECT_EQ(children[0].first, "Folder");
  // One level deeper than in a default inventory, where the root folder's first child is the
  // datacenter itself.
  auto dcs = c.refs("Folder", children[0].second, "childEntity");
  ASSERT_EQ(dcs.size(), 1u);
  std::string dc = dcs[0].second;
  EXPECT_EQ(c.value("Datacenter", dc, "name"), "Lab");

  std::vector<std::string> ds_names;
  // The order must be that of the flags, not just the set of names, as the first datastore is
  // where the machines are expected.
  for (auto& [type, ds] : c.refs("Datacenter", dc, "datastore")) ds_names.push_back(c.value(type, ds, "name"));
  EXPECT_EQ(ds_names, (std::vector<std::string>{"ds-a", "ds-b"}));

  // hostFolder's first child is a compute resource whose root pool has the
  // child pools; the grandchild sits below "web" only.
  auto compute = c.refs("Folder", c.value("Datacenter", dc, "hostFolder"), "childEntity");
  ASSERT_FALSE(compute.empty());
  EXPECT_EQ(compute[0].first, "ComputeResource");
  std::string root_pool = c.value("ComputeResource", compute[0].second, "resourcePool");
  std::vector<std::string> pools, web_children;
  std::string web;
  // Lists direct children only, so "inner" must not turn up here. The reference of "web" is kept
  // for the next lookup.
  for (auto& [type, p] : c.refs("ResourcePool", root_pool, "resourcePool")) {
    pools.push_back(c.value(type, p, "name"));
    if (pools.back() == "web") web = p;
  }
  EXPECT_EQ(pools, (std::vector<std::string>{"web", "db"}));
  for (auto& [type, p] : c.refs("ResourcePool", web, "resourcePool")) web_children.push_back(c.value(type, p, "name"));
  EXPECT_EQ(web_children, (std::vector<std::string>{"inner"}));

  // Machines depth-first in folder order; equal names in two folders, case
  // kept, XML specials intact.
  std::string vm_folder = c.value("Datacenter", dc, "vmFolder");
  EXPECT_EQ(c.view_names(vm_folder),
            (std::vector<std::string>{"ubuntu-template", "dup", "dup", "DUP", "a<b&\"c'"}));
  json vms = sim.get_json("/vsim/vms");
  // Four machines come from the flags and one, "ubuntu-template", is there without being named.
  // The list follows the same order as the view, so index 1 is a/dup and index 2 is b/dup.
  ASSERT_EQ(vms.size(), 5u);
  EXPECT_EQ(vms[1]["folder"], "a");
  EXPECT_EQ(vms[2]["folder"], "b");
  // Machines of one name in different folders must not share a disk file, or a change to one would
  // touch the other.
  EXPECT_NE(vms[1]["disks"][0], vms[2]["disks"][0]);
  EXPECT_EQ(vms[0]["datastores"], json::array({"ds-a"}));
  EXPECT_EQ(vms[0]["power_state"], "poweredOff");
  EXPECT_EQ(vms[0]["disks"], json::array({"[ds-a] ubuntu-template/ubuntu-template.vmdk"}));
}

TEST(Vsim, LargeInventoryIsPagedWithTokens) {
  Vsim sim({"-template", "", "-vms-count", "10000", "-page-max", "4000"});
  Client c(sim);
  // Without a datacenter folder the root folder's first child is the datacenter, so it can be used
  // directly; at(0) throws and fails the test if there is none.
  std::string vm_folder = c.value("Datacenter", c.refs("Folder", c.root, "childEntity").at(0).second, "vmFolder");
  Answer v = c.soap.call("<CreateContainerView xmlns=\"urn:vim25\"><_this type=\"ViewManager\">" + c.view_manager +
                         "</_this><container type=\"Folder\">" + vm_folder +
                         "</container><type>VirtualMachine</type><recursive>true</recursive></CreateContainerView>");
  std::string view = text(v.doc, "returnval");

  // The client's page size, and the server's cap when the client asks for
  // more or for no limit.
  for (auto [asked, page] : {std::pair{3000, 3000}, std::pair{0, 4000}, std::pair{5000, 4000}}) {
    SCOPED_TRACE("maxObjects " + std::to_string(asked));
    // The one view is used for all three sizes. Asking for 3000 gives 3000, 3000, 3000 and 1000
    // names; no limit or 5000 is cut to the cap and gives 4000, 4000 and 2000.
    Answer a = c.soap.call(c.names_request(view, asked));
    ASSERT_EQ(a.status, 200) << a.body.substr(0, 500);
    std::vector<std::string> names = texts(a.doc, "val");
    EXPECT_EQ(names.size(), static_cast<size_t>(page));
    std::string token = text(a.doc, "token");
    std::vector<std::string> used;
    // The last page has no token element, text() then returns "" and the loop ends. Each page's
    // token replaces the one before.
    while (!token.empty()) {
      used.push_back(token);
      Answer next = c.soap.call("<ContinueRetrievePropertiesEx xmlns=\"urn:vim25\"><_this type=\"PropertyCollector\">" +
                                c.collector + "</_this><token>" + token + "</token></ContinueRetrievePropertiesEx>");
      ASSERT_EQ(next.status, 200) << next.body.substr(0, 500);
      auto more = texts(next.doc, "val");
      EXPECT_LE(more.size(), static_cast<size_t>(page));
      names.insert(names.end(), more.begin(), more.end());
      token = text(next.doc, "token");
      // Stops a server that keeps handing out tokens. Three continuations are the most that 10000
      // names need here, so ten leaves plenty of room.
      ASSERT_LE(used.size(), 10u);
    }
    ASSERT_EQ(names.size(), 10000u);
    EXPECT_EQ(names.front(), "vm-00001");
    // Index 4321 counts from zero and the names from one, hence vm-04322. It lies on the second
    // page for both page sizes, so a gap or an overlap at the first page border would shift it.
    EXPECT_EQ(names[4321], "vm-04322");
    EXPECT_EQ(names.back(), "vm-10000");
    // With the size check above, this shows that no name appears twice; a repeated page could
    // otherwise hide a missing one.
    EXPECT_EQ(std::set<std::string>(names.begin(), names.end()).size(), 10000u);
    // A token is good for one continuation only.
    Answer again = c.soap.call("<ContinueRetrievePropertiesEx xmlns=\"urn:vim25\"><_this type=\"PropertyCollector\">" +
                               c.collector + "</_this><token>" + used.front() + "</token></ContinueRetrievePropertiesEx>");
    EXPECT_EQ(again.status, 500);
    EXPECT_EQ(local_name(again.fault_detail().name()), "InvalidArgumentFault");
  }
  json calls = sim.get_json("/vsim/calls");
  // 3000: three continuations; 0 and 5000: two each; plus one refused each.
  EXPECT_EQ(calls["methods"]["ContinueRetrievePropertiesEx"], (3 + 1) + (2 + 1) + (2 + 1));
  json vms = sim.get_json("/vsim/vms");
  ASSERT_EQ(vms.size(), 10000u);
  EXPECT_NE(vms[0]["macs"][0], vms[9999]["macs"][0]);
  EXPECT_EQ(vms[9999]["disks"], json::array({"[datastore1] vm-10000/vm-10000.vmdk"}));
}

// Clones answer at once with a running task; the clone is powered on with
// new MAC addresses and reports its guest addresses after the delay, IPv4
// from the pool in clone order.
TEST(Vsim, CloneTaskRunsThenTheGuestReportsItsAddresses) {
  // Delays long enough that a loaded machine still reads the states in between.
  Vsim sim({"-pool", "web", "-clone-delay", "4s", "-ip-pool", "127.0.0.2,127.0.0.3", "-ip-delay", "3s",
            "-ipv6", "-nic-without-ip", "-clone-fail", "web-bad", "-no-ip", "web-noip"});
  Client c(sim);
  // The clone requests take their folder, datastore and pool from the template, so the test does
  // not depend on how the simulator numbers its objects.
  std::string tmpl = vm_ref(sim, "ubuntu-template");
  std::string folder = c.value("VirtualMachine", tmpl, "parent");
  std::string datastore = c.refs("VirtualMachine", tmpl, "datastore").at(0).second;
  std::string root_pool = c.value("VirtualMachine", tmpl, "resourcePool");
  // The template sits in the root pool; the clones go into its child "web", so the pool check at
  // the end cannot pass by inheriting the template's own.
  std::string web_pool = c.refs("ResourcePool", root_pool, "resourcePool").at(0).second;
  json template_before = sim.machine("ubuntu-template");

  std::map<std::string, std::string> tasks;
  for (std::string name : {"web-1", "web-2", "web-bad", "web-noip"}) {
    Answer a = c.soap.call(clone_request(tmpl, folder, name, datastore, web_pool));
    ASSERT_EQ(a.status, 200) << a.body;
    tasks[name] = text(a.doc, "returnval");
  }
  Answer holder;
  auto info = c.task_info(tasks["web-1"], holder);
  // The strings from pugixml are C pointers, and EXPECT_EQ on two C strings compares addresses;
  // std::string makes it compare the text. The task must still be running here, which the clone
  // delay of 4 s allows for.
  EXPECT_EQ(std::string(info.child("state").text().as_string()), "running");
  // While it runs, the task names the source of the clone as its entity, here the template. The
  // new machine appears only later, as the task's result.
  EXPECT_EQ(std::string(info.child("entity").text().as_string()), tmpl);
  EXPECT_EQ(std::string(info.child("entityName").text().as_string()), "ubuntu-template");

  ASSERT_EQ(c.wait_task(tasks["web-bad"], holder), "error");
  // The error holds the typed fault and a message side by side. The call that started this clone
  // was answered with 200, so a client finds the failure only by reading the task.
  auto error = first(c.task_info(tasks["web-bad"], holder), "error");
  EXPECT_EQ(xsi_type(error.child("fault")), "SystemError") << holder.body;
  EXPECT_FALSE(std::string(error.child("localizedMessage").text().as_string()).empty());

  std::map<std::string, std::string> clones;
  for (std::string name : {"web-1", "web-2", "web-noip"}) {
    ASSERT_EQ(c.wait_task(tasks[name], holder), "success") << holder.body;
    // This node points into holder.doc and stays valid through the name lookup below, because
    // value() reads into an Answer of its own.
    auto result = c.task_info(tasks[name], holder).child("result");
    EXPECT_EQ(std::string(result.attribute("type").value()), "VirtualMachine");
    clones[name] = result.text().as_string();
    EXPECT_EQ(c.value("VirtualMachine", clones[name], "name"), name);
  }

  // Right after the clone, no address yet; then the pool's, in clone order.
  EXPECT_EQ(guest_ipv4(c.read("VirtualMachine", clones["web-1"], "guest.net")), "");
  for (auto [name, ip] : {std::pair{"web-1", "127.0.0.2"}, std::pair{"web-2", "127.0.0.3"}})
    EXPECT_TRUE(wait_for([&] { return guest_ipv4(c.read("VirtualMachine", clones[name], "guest.net")) == ip; }))
        << name;
  Answer net = c.read("VirtualMachine", clones["web-1"], "guest.net");
  // The flags add an adapter without addresses in front of the real one. A client that looks at
  // the first adapter alone would find nothing.
  auto nics = all(net.doc, "GuestNicInfo");
  ASSERT_EQ(nics.size(), 2u) << net.body;
  EXPECT_FALSE(nics[0].child("ipConfig")) << "the first adapter has no ipConfig";
  std::vector<std::string> configured;
  for (auto a : all(nics[1].child("ipConfig"), "ipAddress"))
    if (a.child("ipAddress")) configured.push_back(a.child("ipAddress").text().as_string());
  ASSERT_EQ(configured.size(), 2u);
  // The IPv6 address is listed before the IPv4 one, so a client that takes the first address of an
  // adapter gets the wrong kind.
  EXPECT_EQ(configured[0].rfind("fe80:", 0), 0u) << "IPv6 first";
  EXPECT_EQ(configured[1], "127.0.0.2");
  // The machine without IPv4 reports its IPv6 address only.
  Answer noip;
  // The lack of an IPv4 address cannot be waited for, as it also holds before the guest reports.
  // So the test waits for the IPv6 address and then checks that same answer.
  EXPECT_TRUE(wait_for([&] {
    noip = c.read("VirtualMachine", clones["web-noip"], "guest.net");
    return noip.body.find("fe80:") != std::string::npos;
  }));
  EXPECT_EQ(guest_ipv4(noip), "") << noip.body;

  // Read after the clones are done and compared with template_before, to show that cloning left
  // the template as it was.
  json web1 = sim.machine("web-1"), web2 = sim.machine("web-2"), tmpl_after = sim.machine("ubuntu-template");
  EXPECT_EQ(web1["power_state"], "poweredOn");
  EXPECT_EQ(web1["resource_pool"], "web");
  EXPECT_EQ(web1["datastores"], json::array({"datastore1"}));
  EXPECT_EQ(web1["disks"], json::array({"[datastore1] web-1/web-1.vmdk"}));
  EXPECT_NE(web1["macs"][0], template_before["macs"][0]);
  EXPECT_NE(web1["macs"][0], web2["macs"][0]);
  EXPECT_EQ(tmpl_after["disks"], template_before["disks"]) << "the template keeps its own disk";
  EXPECT_EQ(tmpl_after["macs"], template_before["macs"]);
  EXPECT_EQ(tmpl_after["power_state"], "poweredOff");
  // A failed clone must leave no machine behind; for an unknown name the inspection API's answer
  // is null.
  EXPECT_TRUE(sim.machine("web-bad").is_null());

  // A second machine of the same name in the folder is refused in the task.
  Answer dup = c.soap.call(clone_request(tmpl, folder, "web-1", datastore, web_pool));
  // The call is accepted and the refusal comes as the task's error, so the wait has to come before
  // the fault is read.
  ASSERT_EQ(c.wait_task(text(dup.doc, "returnval"), holder), "error");
  EXPECT_EQ(xsi_type(first(c.task_info(text(dup.doc, "returnval"), holder), "error").child("fault")), "DuplicateName")
      << holder.body;
}

// A hook script for the simulator that appends the words it is called with
// (`words`, as the shell reads them: "$1 $2", "$*") as one line to the file
// `seen`, after the shell command `before`; in a directory of its own, which
// goes with it.
struct RecordingHook {
  std::string dir, path, seen;
  // With words "$1 $2" in double quotes and before set to "sleep 0.2", the script sleeps and then
  // echoes its first two arguments onto the end of the seen file. `words` is put in unquoted, so
  // callers pass the shell quotes themselves.
  explicit RecordingHook(const std::string& words, const std::string& before = "") {
    dir = (std::filesystem::temp_directory_path() / "vsim-hook-XXXXXX").string();
    // mkdtemp replaces the six X in the buffer itself, which is why it gets dir.data(), and
    // returns null on failure. The two paths below are built afterwards, when the name is final.
    if (!mkdtemp(dir.data())) throw std::runtime_error("no directory for the hook");
    path = dir + "/hook";
    seen = dir + "/seen";
    write_file(path, "#!/bin/sh\n" + (before.empty() ? "" : before + "\n") + "echo " + words + " >> " + seen + "\n");
    // The file has to be executable, as its path is handed to the simulator and the hook is run
    // from there.
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  }
  // The tests declare the hook before the simulator, so the simulator is destroyed first and the
  // script is there for as long as it might be run.
  ~RecordingHook() { std::filesystem::remove_all(dir); }
  // A copy would remove the same directory a second time, while the other object still used it.
  RecordingHook(const RecordingHook&) = delete;
  RecordingHook& operator=(const RecordingHook&) = delete;
};

// Clones the template as `name` into the template's own folder, datastore
// and pool, waits for the task and gives the clone's moref.
void clone_beside_template(const Vsim& sim, Client& c, const std::string& name, std::string& ref) {
  // The reference goes out through a parameter because ASSERT needs a function that returns void.
  // A fatal failure here ends only this function, so callers wrap it in ASSERT_NO_FATAL_FAILURE to
  // stop as well.
  const std::string tmpl = vm_ref(sim, "ubuntu-template");
  Answer a = c.soap.call(clone_request(tmpl, c.value("VirtualMachine", tmpl, "parent"), name,
                                       c.refs("VirtualMachine", tmpl, "datastore").at(0).second,
                                       c.value("VirtualMachine", tmpl, "resourcePool")));
  Answer holder;
  ASSERT_EQ(c.wait_task(text(a.doc, "returnval"), holder), "success") << holder.body;
  ref = vm_ref(sim, name);
}

TEST(Vsim, RebootGuestAnswersAndRunsTheHookWithTheGuestsAddress) {
  // The sleep holds back the hook's line for 200 ms, which gives the test time to see that the
  // reboot was answered before the hook had finished.
  const RecordingHook hook("\"$1 $2\"", "sleep 0.2");
  Vsim sim({"-ip-pool", "127.0.0.9", "-ip-delay", "100ms", "-reboot-hook", hook.path, "-reboot-down", "500ms", "-vm",
            "running", "-powered-on"});
  Client c(sim);
  std::string web1;
  ASSERT_NO_FATAL_FAILURE(clone_beside_template(sim, c, "web-1", web1));
  // The address has to be reported before the reboot, or the hook and the reboot list would have
  // none to name.
  ASSERT_TRUE(wait_for([&] { return guest_ipv4(c.read("VirtualMachine", web1, "guest.net")) == "127.0.0.9"; }));

  auto reboot = [&](const std::string& ref) {
    return c.soap.call("<RebootGuest xmlns=\"urn:vim25\"><_this type=\"VirtualMachine\">" + ref +
                       "</_this></RebootGuest>");
  };
  Answer r = reboot(web1);
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_TRUE(first(r.doc, "RebootGuestResponse")) << r.body;
  EXPECT_TRUE(read_file(hook.seen).empty()) << "the answer does not wait for the hook";
  // While it reboots, the guest reports no address; then the same again.
  EXPECT_EQ(guest_ipv4(c.read("VirtualMachine", web1, "guest.net")), "");
  // The guest is down for 500 ms by the flag and has to come back with the address it had before,
  // not with another or none.
  EXPECT_TRUE(wait_for([&] { return guest_ipv4(c.read("VirtualMachine", web1, "guest.net")) == "127.0.0.9"; }));
  // The whole file is compared, not searched, so a second line from a hook run twice would fail
  // the check.
  EXPECT_TRUE(wait_for([&] { return read_file(hook.seen) == "web-1 127.0.0.9\n"; })) << read_file(hook.seen);
  json reboots = sim.get_json("/vsim/reboots");
  ASSERT_EQ(reboots.size(), 1u);
  EXPECT_EQ(reboots[0]["name"], "web-1");
  EXPECT_EQ(reboots[0]["ip"], "127.0.0.9");

  // A powered-off machine, and a running one without tools: refused.
  for (auto [name, fault] : {std::pair{"ubuntu-template", "InvalidPowerStateFault"},
                             std::pair{"running", "ToolsUnavailableFault"}}) {
    // The two refusals differ: the template is powered off, while "running" is on but has no tools
    // in its guest. Both are faults of the call itself and not of a task.
    Answer refused = reboot(vm_ref(sim, name));
    EXPECT_EQ(refused.status, 500) << name;
    EXPECT_EQ(local_name(refused.fault_detail().name()), fault) << refused.body;
    EXPECT_FALSE(text(refused.doc, "faultstring").empty());
  }
  // Still the one reboot from above: refused calls must not be recorded.
  EXPECT_EQ(sim.get_json("/vsim/reboots").size(), 1u);
}

// A guest that reports first what no one reaches from outside: a container
// bridge it made itself (no device key, no network) and a link-local address
// on its adapter, its own address only later. RebootGuest names the guest by
// its own address.
TEST(Vsim, CloneReportsABridgeAndALinkLocalAddressBeforeItsOwn) {
  const RecordingHook hook("\"$1 $2\"");
  Vsim sim({"-ip-pool", "127.0.0.9", "-ip-delay", "100ms", "-bridge-nic", "-link-local-first", "-usable-ip-after",
            "3s", "-reboot-hook", hook.path});
  Client c(sim);
  std::string web1;
  ASSERT_NO_FATAL_FAILURE(clone_beside_template(sim, c, "web-1", web1));
  // Per adapter: device key, network, and the addresses of its ipConfig.
  struct Nic {
    std::string key, network;
    std::vector<std::string> addresses;
    // Compares all fields, so a whole adapter can be checked in one EXPECT_EQ.
    bool operator==(const Nic&) const = default;
  };
  auto nics = [&] {
    std::vector<Nic> out;
    Answer net = c.read("VirtualMachine", web1, "guest.net");
    for (auto nic : all(net.doc, "GuestNicInfo")) {
      Nic n{nic.child("deviceConfigId").text().as_string(), nic.child("network").text().as_string(), {}};
      for (auto addr : all(nic.child("ipConfig"), "ipAddress"))
        if (addr.child("ipAddress")) n.addresses.push_back(addr.child("ipAddress").text().as_string());
      out.push_back(n);
    }
    return out;
  };
  // Before the guest reports, its adapters carry no addresses.
  std::vector<Nic> first_seen;
  ASSERT_TRUE(wait_for([&] {
    // Keeps the very answer that ended the wait. A second read might already show the later state,
    // in which the adapter has its own address.
    first_seen = nics();
    return std::any_of(first_seen.begin(), first_seen.end(), [](const Nic& n) { return !n.addresses.empty(); });
  }));
  ASSERT_EQ(first_seen.size(), 2u);
  // The bridge has -1 for its device key and no network, which is how a client can tell it from a
  // real adapter even though its address looks usable.
  EXPECT_EQ(first_seen[0], (Nic{"-1", "", {"172.17.0.1", "fe80::42:acff:fe11:1"}}));
  EXPECT_EQ(first_seen[1].key, "4000");
  EXPECT_EQ(first_seen[1].network, "VM Network");
  // At first the real adapter carries just link-local addresses, one IPv6 and one IPv4, so a
  // client has to go on waiting although an IPv4 address is listed.
  ASSERT_EQ(first_seen[1].addresses.size(), 2u);
  EXPECT_EQ(first_seen[1].addresses[0].rfind("fe80:", 0), 0u);
  EXPECT_EQ(first_seen[1].addresses[1], "169.254.1.2");
  std::vector<Nic> later;
  // The sizes are tested before the elements, as && stops at the first false part; a shorter list
  // is then not indexed. The own address must come second, behind the link-local one.
  ASSERT_TRUE(wait_for([&] { return (later = nics()).size() == 2 && later[1].addresses.size() == 2 &&
                                    later[1].addresses[1] == "127.0.0.9"; }))
      << ::testing::PrintToString(later.size());
  EXPECT_EQ(later[0], first_seen[0]);
  EXPECT_EQ(later[1].addresses[0], "169.254.1.2");

  Answer r = c.soap.call("<RebootGuest xmlns=\"urn:vim25\"><_this type=\"VirtualMachine\">" + web1 +
                         "</_this></RebootGuest>");
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_TRUE(wait_for([&] { return read_file(hook.seen) == "web-1 127.0.0.9\n"; })) << read_file(hook.seen);
  EXPECT_EQ(sim.get_json("/vsim/reboots").at(0)["ip"], "127.0.0.9");
}

// With -guest-posted a clone reports what the agent in its guest says, from
// when the harness posts it: no address before; then every interface in the
// posted order, the one with the clone's MAC (any case) as the machine's
// adapter with its device key and network, any other with -1 and none; a
// later post replaces it. The power-on hook gets the clone's MAC to give
// the guest. What cannot be a guest's report is refused.
TEST(Vsim, ClonesReportTheGuestNetTheHarnessPosts) {
  const RecordingHook hook("\"$*\"");
  // With a delay of 0s a pool address would show up at once, so its absence below is due to
  // -guest-posted and not to timing.
  Vsim sim({"-ip-pool", "127.0.0.9", "-ip-delay", "0s", "-guest-posted", "-power-on-hook", hook.path});
  Client c(sim);
  std::string tmpl = vm_ref(sim, "ubuntu-template");
  std::string folder = c.value("VirtualMachine", tmpl, "parent");
  std::string datastore = c.refs("VirtualMachine", tmpl, "datastore").at(0).second;
  std::string pool = c.value("VirtualMachine", tmpl, "resourcePool");
  Answer holder;
  Answer a = c.soap.call(clone_request(tmpl, folder, "web-1", datastore, pool));
  ASSERT_EQ(c.wait_task(text(a.doc, "returnval"), holder), "success") << holder.body;
  std::string off_request = clone_request(tmpl, folder, "web-off", datastore, pool);
  // Replaces the 13 characters of "<powerOn>true" and leaves the closing tag in place. This gives
  // a clone that stays off, needed for the 409 case at the end.
  off_request.replace(off_request.find("<powerOn>true"), 13, "<powerOn>false");
  a = c.soap.call(off_request);
  ASSERT_EQ(c.wait_task(text(a.doc, "returnval"), holder), "success") << holder.body;

  const std::string web1 = vm_ref(sim, "web-1");
  const std::string mac = sim.machine("web-1")["macs"][0];
  // The hook gets name, address and MAC as its arguments, and the line is complete only with all
  // three. The address is known to the hook although the guest has not reported it yet.
  ASSERT_TRUE(wait_for([&] { return read_file(hook.seen) == "web-1 127.0.0.9 " + mac + "\n"; })) << read_file(hook.seen);
  // Gives a wrongly reported address time to appear; checking at once could pass by luck.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(guest_ipv4(c.read("VirtualMachine", web1, "guest.net")), "") << "no address before the guest's own";

  std::string upper = mac;
  // toupper is undefined for negative values other than EOF, hence the cast to unsigned char. The
  // report then carries the MAC in capitals, while the answer is expected with the machine's own
  // spelling.
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // In these nested braces a list of pairs that each start with a string becomes a JSON object,
  // and other lists become arrays; one brace more or less changes the shape. An empty list has to
  // be written json::array(), as empty braces would not make an array.
  json report = {{"name", "web-1"},
                 {"interfaces",
                  {{{"name", "docker0"},
                    {"mac", "02:42:ac:11:00:01"},
                    {"addresses", {{{"address", "172.17.0.1"}, {"prefix", 16}}}}},
                   {{"name", "eth0"},
                    {"mac", upper},
                    {"addresses", {{{"address", "127.0.0.9"}, {"prefix", 24}}, {{"address", "fe80::1"}, {"prefix", 64}}}}},
                   {{"name", "tun0"}, {"mac", ""}, {"addresses", json::array()}}}}};
  auto [status, body] = sim.post("/vsim/guest", report.dump());
  ASSERT_EQ(status, 200) << body;
  // The primary address is that of the machine's own adapter, although the report lists the bridge
  // and its address first.
  EXPECT_EQ(json::parse(body)["ip_address"], "127.0.0.9") << body;

  struct Nic {
    std::string key, network, mac;
    std::vector<std::string> addresses;
    std::vector<std::string> prefixes;
    // Tells an adapter without an ipConfig element from one whose ipConfig lists no addresses;
    // both have an empty address list.
    bool has_ip_config = false;
    bool operator==(const Nic&) const = default;
  };
  auto nics = [&] {
    std::vector<Nic> out;
    Answer net = c.read("VirtualMachine", web1, "guest.net");
    for (auto nic : all(net.doc, "GuestNicInfo")) {
      Nic n{nic.child("deviceConfigId").text().as_string(), nic.child("network").text().as_string(),
            nic.child("macAddress").text().as_string(), {}, {}, static_cast<bool>(nic.child("ipConfig"))};
      for (auto addr : all(nic.child("ipConfig"), "ipAddress"))
        if (addr.child("ipAddress")) {
          n.addresses.push_back(addr.child("ipAddress").text().as_string());
          n.prefixes.push_back(addr.child("prefixLength").text().as_string());
        }
      out.push_back(n);
    }
    return out;
  };
  // The posted order is kept. eth0 is matched by its MAC and gets the device key and network;
  // docker0 and tun0 match nothing and get -1 and no network. tun0 was posted without addresses
  // and therefore has no ipConfig.
  EXPECT_EQ(nics(), (std::vector<Nic>{{"-1", "", "02:42:ac:11:00:01", {"172.17.0.1"}, {"16"}, true},
                                      {"4000", "VM Network", mac, {"127.0.0.9", "fe80::1"}, {"24", "64"}, true},
                                      {"-1", "", "", {}, {}, false}}));
  EXPECT_EQ(c.value("VirtualMachine", web1, "guest.ipAddress"), "127.0.0.9");
  EXPECT_EQ(c.value("VirtualMachine", web1, "guest.toolsRunningStatus"), "guestToolsRunning");
  // The inspection API lists the addresses of all adapters in one array, in report order and
  // without prefixes.
  EXPECT_EQ(sim.machine("web-1")["ips"], json::array({"172.17.0.1", "127.0.0.9", "fe80::1"}));

  // Only a link-local address on the adapter: listed, but no primary address.
  json later = {{"name", "web-1"},
                {"interfaces", {{{"name", "eth0"}, {"mac", mac}, {"addresses", {{{"address", "169.254.7.7"}, {"prefix", 16}}}}}}}};
  // The structured binding's variables are already declared, so std::tie assigns to them again.
  std::tie(status, body) = sim.post("/vsim/guest", later.dump());
  ASSERT_EQ(status, 200) << body;
  // One adapter is left: docker0 and tun0 from the first report are gone, so a post replaces the
  // earlier one and is not merged into it.
  EXPECT_EQ(nics(), (std::vector<Nic>{{"4000", "VM Network", mac, {"169.254.7.7"}, {"16"}, true}}));
  EXPECT_EQ(c.value("VirtualMachine", web1, "guest.ipAddress"), "");

  // Three kinds of refusal: 400 for a body that is broken, has an unknown key or holds an address
  // that does not parse; 404 where no clone of that name exists; 409 for a clone that is powered
  // off.
  const std::pair<std::string, long> refused[] = {
      {"{", 400},
      {R"({"name": "web-1", "interfaces": [], "extra": 1})", 400},
      {R"({"name": "web-1", "interfaces": [{"mac": "", "addresses": [{"address": "not an address"}]}]})", 400},
      {R"({"name": "web-9", "interfaces": []})", 404},
      {R"({"name": "ubuntu-template", "interfaces": []})", 404},  // made from the flags, not at run time
      {R"({"name": "web-off", "interfaces": []})", 409},
  };
  for (const auto& [text, want] : refused) {
    auto [got, answer] = sim.post("/vsim/guest", text);
    EXPECT_EQ(got, want) << text << ": " << answer;
  }
  // Two of the refused posts name web-1 with an empty interface list, or one with an extra key or
  // a bad address; had one been applied, the adapter from the last good report would be lost.
  EXPECT_EQ(nics().size(), 1u) << "a refused post changes nothing";
}

// A clone's extraConfig as a server keeps it: the template's options, the
// specification's on top, and a reconfiguration that sets (or with an empty
// value removes) each key it names. A clone left off reports nothing until
// it is powered on; then guestinfo.metadata's fixed address for its MAC
// stands in for cloud-init, and one without metadata gets its pool address.
TEST(Vsim, ClonesKeepExtraConfigAndReportTheMetadatasAddressAtPowerOn) {
  const RecordingHook hook("\"$*\"");
  Vsim sim({"-ip-pool", "127.0.0.8,127.0.0.9", "-ip-delay", "100ms", "-power-on-hook", hook.path, "-template-extra-config",
            "guestinfo.site=lab", "-template-extra-config", "guestinfo.metadata=stale"});
  Client c(sim);
  const std::string tmpl = vm_ref(sim, "ubuntu-template");
  const std::string folder = c.value("VirtualMachine", tmpl, "parent");
  const std::string datastore = c.refs("VirtualMachine", tmpl, "datastore").at(0).second;
  const std::string pool = c.value("VirtualMachine", tmpl, "resourcePool");
  Answer holder;
  auto clone_off = [&](const std::string& name, const std::string& config) {
    std::string request = clone_request(tmpl, folder, name, datastore, pool);
    // A replace of length 0 inserts the config element in front of powerOn. The second search
    // starts afresh, as the insertion has moved the text behind it.
    request.replace(request.find("<powerOn>"), 0, config);
    request.replace(request.find("<powerOn>true"), 13, "<powerOn>false");
    Answer a = c.soap.call(request);
    EXPECT_EQ(c.wait_task(text(a.doc, "returnval"), holder), "success") << holder.body;
    return vm_ref(sim, name);
  };
  // Wraps `inner` in the method's element, waits for the task and returns its final state. Expects
  // a method that answers with a task reference; the last info stays in the shared holder for the
  // failure message.
  auto task_of = [&](const std::string& method, const std::string& ref, const std::string& inner) {
    Answer a = c.soap.call("<" + method + " xmlns=\"urn:vim25\"><_this type=\"VirtualMachine\">" + ref + "</_this>" +
                           inner + "</" + method + ">");
    EXPECT_EQ(a.status, 200) << a.body;
    return c.wait_task(text(a.doc, "returnval"), holder);
  };
  // Leaves the value unescaped, which suits the JSON used here: double quotes are allowed in
  // element text, but "<" or "&" would break the request. The xsd prefix is declared on the value
  // itself because the envelope does not declare it.
  auto option = [](const std::string& key, const std::string& value) {
    return "<extraConfig xsi:type=\"OptionValue\"><key>" + key + "</key><value xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\" "
           "xsi:type=\"xsd:string\">" + value +
           "</value></extraConfig>";
  };

  const std::string web1 = clone_off("web-1", "<config>" + option("guestinfo.from-spec", "1") + "</config>");
  const std::string web2 = clone_off("web-2", "");
  json vm = sim.machine("web-1"), template_vm = sim.machine("ubuntu-template");
  EXPECT_EQ(vm["power_state"], "poweredOff");
  EXPECT_EQ(vm["extra_config"]["guestinfo.site"], "lab");
  EXPECT_EQ(vm["extra_config"]["guestinfo.metadata"], "stale");
  EXPECT_EQ(vm["extra_config"]["guestinfo.from-spec"], "1");
  // Options given with one clone's request must show up neither in a sibling nor in the template.
  EXPECT_EQ(sim.machine("web-2")["extra_config"].count("guestinfo.from-spec"), 0u);
  EXPECT_EQ(template_vm["extra_config"].count("guestinfo.from-spec"), 0u) << "the template keeps its own";
  EXPECT_EQ(template_vm["address_types"], json::array({"generated"}));
  EXPECT_EQ(vm["address_types"], json::array({"assigned"}));
  // The metadata below has to name this MAC to match the adapter, so it can be written only once
  // the clone exists. That is why the clone is made powered off and reconfigured afterwards.
  const std::string mac = vm["macs"][0];
  EXPECT_NE(mac, template_vm["macs"][0]);
  EXPECT_NE(mac, sim.machine("web-2")["macs"][0]);

  const std::string metadata = R"({"instance-id": "i-1", "network": {"version": 2, "ethernets": {"id0": )"
                               R"({"match": {"macaddress": ")" + mac + R"("}, "dhcp4": false, )"
                               R"("addresses": ["10.1.2.3/24"]}}}})";
  // One specification both sets a key and removes another; guestinfo.site is not named in it and
  // has to survive.
  ASSERT_EQ(task_of("ReconfigVM_Task", web1,
                    "<spec>" + option("guestinfo.metadata", metadata) + option("guestinfo.from-spec", "") +
                        "</spec>"),
            "success")
      << holder.body;
  vm = sim.machine("web-1");
  EXPECT_EQ(vm["extra_config"]["guestinfo.metadata"], metadata) << "set in place of the template's";
  EXPECT_EQ(vm["extra_config"].count("guestinfo.from-spec"), 0u) << "an empty value removes the key";
  EXPECT_EQ(vm["extra_config"]["guestinfo.site"], "lab");
  // Four times the address delay of 100 ms, so a guest that ran would have reported by now. The
  // missing address then comes from the machine being off.
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  EXPECT_EQ(guest_ipv4(c.read("VirtualMachine", web1, "guest.net")), "") << "nothing before the power-on";
  EXPECT_EQ(read_file(hook.seen), "");

  ASSERT_EQ(task_of("PowerOnVM_Task", web1, ""), "success") << holder.body;
  ASSERT_TRUE(wait_for([&] { return guest_ipv4(c.read("VirtualMachine", web1, "guest.net")) == "10.1.2.3"; }));
  // The prefix length must come from the "/24" in the metadata's address.
  EXPECT_NE(c.read("VirtualMachine", web1, "guest.net").body.find("<prefixLength>24</prefixLength>"),
            std::string::npos);
  ASSERT_EQ(task_of("PowerOnVM_Task", web2, ""), "success") << holder.body;
  ASSERT_TRUE(wait_for([&] { return guest_ipv4(c.read("VirtualMachine", web2, "guest.net")) == "127.0.0.9"; }))
      << "the pool's address, taken in clone order";
  const std::string mac2 = sim.machine("web-2")["macs"][0];
  // Each hook runs in the background: their lines may come in either order.
  const std::string line1 = "web-1 10.1.2.3 " + mac + "\n", line2 = "web-2 127.0.0.9 " + mac2 + "\n";
  // Waits for the combined length of both lines, as either may come first, and then looks for each
  // one. A search after the first line alone could miss the second.
  ASSERT_TRUE(wait_for([&] { return read_file(hook.seen).size() == line1.size() + line2.size(); }))
      << read_file(hook.seen);
  EXPECT_NE(read_file(hook.seen).find(line1), std::string::npos) << read_file(hook.seen);
  EXPECT_NE(read_file(hook.seen).find(line2), std::string::npos) << read_file(hook.seen);

  json schema = sim.get_json("/vsim/schema");
  // The counts follow the calls made here: one reconfiguration and two power-ons.
  EXPECT_EQ(schema["methods"]["ReconfigVM_Task"], 1);
  EXPECT_EQ(schema["methods"]["PowerOnVM_Task"], 2);
}

// A standalone host refuses to clone; the calls of the copy route work as
// on a real host.
TEST(Vsim, EsxRefusesCloneAndMakesMachinesByTheCopyRoute) {
  Vsim sim({"-model", "ESX", "-esx-refuse-clone", "-ip-pool", "127.0.0.5", "-ip-delay", "200ms",
            "-copy-disk-fail", "web-2"});
  Client c(sim);
  ASSERT_EQ(c.api_type, "HostAgent");
  std::string tmpl = vm_ref(sim, "ubuntu-template");
  std::string folder = c.value("VirtualMachine", tmpl, "parent");
  std::string pool = c.value("VirtualMachine", tmpl, "resourcePool");
  std::string datastore = c.refs("VirtualMachine", tmpl, "datastore").at(0).second;

  // The refusal is a fault of the call itself, with status 500 and no task, so a client learns at
  // once that it has to take the other route.
  Answer refused = c.soap.call(clone_request(tmpl, folder, "web-1", datastore, pool));
  EXPECT_EQ(refused.status, 500);
  EXPECT_EQ(local_name(refused.fault_detail().name()), "NotSupportedFault") << refused.body;
  EXPECT_EQ(xsi_type(refused.fault_detail()), "NotSupported");

  Answer devices = c.read("VirtualMachine", tmpl, "config.hardware.device");
  // Takes the first fileName among the template's devices, which is its disk. This path is the
  // source of the copies below.
  std::string source = text(devices.doc, "fileName");
  EXPECT_EQ(source, "[datastore1] ubuntu-template/ubuntu-template.vmdk");

  // Returns the whole answer and checks nothing, because one of the calls is meant to fail.
  auto mkdir = [&](const std::string& path) {
    return c.soap.call("<MakeDirectory xmlns=\"urn:vim25\"><_this type=\"FileManager\">" + c.file_manager +
                       "</_this><name>" + path +
                       "</name><datacenter type=\"Datacenter\">ha-datacenter</datacenter></MakeDirectory>");
  };
  // Starts a copy of the template's disk and returns the task's reference. Only the start is
  // checked here; whether the copy worked shows in the task.
  auto copy = [&](const std::string& dest) {
    Answer a = c.soap.call("<CopyVirtualDisk_Task xmlns=\"urn:vim25\"><_this type=\"VirtualDiskManager\">" +
                           c.disk_manager + "</_this><sourceName>" + source +
                           "</sourceName><sourceDatacenter type=\"Datacenter\">ha-datacenter</sourceDatacenter>"
                           "<destName>" + dest +
                           "</destName><destDatacenter type=\"Datacenter\">ha-datacenter</destDatacenter>"
                           "</CopyVirtualDisk_Task>");
    EXPECT_EQ(a.status, 200) << a.body;
    return std::string(text(a.doc, "returnval"));
  };
  Answer made = mkdir("[datastore1] web-1");
  EXPECT_EQ(made.status, 200) << made.body;
  Answer again = mkdir("[datastore1] web-1");
  EXPECT_EQ(local_name(again.fault_detail().name()), "FileAlreadyExistsFault") << again.body;

  Answer holder;
  std::string copy_task = copy("[datastore1] web-1/web-1.vmdk");
  // The copy has to be finished before the machine is created, because the new machine's disk is
  // backed by this file.
  ASSERT_EQ(c.wait_task(copy_task, holder), "success") << holder.body;
  // For a disk copy the task's entity is the disk manager and not a machine, so a client cannot
  // count on a machine there.
  EXPECT_EQ(std::string(c.task_info(copy_task, holder).child("entity").attribute("type").value()),
            "VirtualDiskManager");

  // The negative keys are placeholders valid within this request: the disk names its controller by
  // the key -100 that the first device was added with. The disk points at the copied file and has
  // no fileOperation, so the existing file is attached and no new one made.
  Answer created = c.soap.call(
      "<CreateVM_Task xmlns=\"urn:vim25\"><_this type=\"Folder\">" + folder +
      "</_this><config><name>web-1</name><guestId>ubuntu64Guest</guestId><files><vmPathName>[datastore1] "
      "web-1/web-1.vmx</vmPathName></files><numCPUs>1</numCPUs><memoryMB>1024</memoryMB>"
      "<deviceChange><operation>add</operation><device xsi:type=\"ParaVirtualSCSIController\"><key>-100</key>"
      "<busNumber>0</busNumber><sharedBus>noSharing</sharedBus></device></deviceChange>"
      "<deviceChange><operation>add</operation><device xsi:type=\"VirtualDisk\"><key>-101</key>"
      "<backing xsi:type=\"VirtualDiskFlatVer2BackingInfo\"><fileName>[datastore1] web-1/web-1.vmdk</fileName>"
      "<diskMode>persistent</diskMode></backing><controllerKey>-100</controllerKey><unitNumber>0</unitNumber>"
      "<capacityInKB>10485760</capacityInKB></device></deviceChange>"
      "<deviceChange><operation>add</operation><device xsi:type=\"VirtualE1000\"><key>-102</key>"
      "<backing xsi:type=\"VirtualEthernetCardNetworkBackingInfo\"><deviceName>VM Network</deviceName></backing>"
      "<addressType>generated</addressType></device></deviceChange></config><pool type=\"ResourcePool\">" +
      pool + "</pool></CreateVM_Task>");
  ASSERT_EQ(created.status, 200) << created.body;
  ASSERT_EQ(c.wait_task(text(created.doc, "returnval"), holder), "success") << holder.body;
  std::string web1 = c.task_info(text(created.doc, "returnval"), holder).child("result").text().as_string();
  // The configuration has no power setting, so the new machine is switched on by a call of its
  // own; the guest reports its pool address after that.
  Answer on = c.soap.call("<PowerOnVM_Task xmlns=\"urn:vim25\"><_this type=\"VirtualMachine\">" + web1 +
                          "</_this></PowerOnVM_Task>");
  ASSERT_EQ(c.wait_task(text(on.doc, "returnval"), holder), "success") << holder.body;
  EXPECT_TRUE(wait_for([&] { return guest_ipv4(c.read("VirtualMachine", web1, "guest.net")) == "127.0.0.5"; }));

  json vm = sim.machine("web-1"), tmpl_vm = sim.machine("ubuntu-template");
  EXPECT_EQ(vm["power_state"], "poweredOn");
  EXPECT_EQ(vm["disks"], json::array({"[datastore1] web-1/web-1.vmdk"}));
  ASSERT_EQ(vm["macs"].size(), 1u);
  EXPECT_FALSE(vm["macs"][0].get<std::string>().empty());
  EXPECT_NE(vm["macs"][0], tmpl_vm["macs"][0]);
  EXPECT_EQ(tmpl_vm["disks"], json::array({source}));

  ASSERT_EQ(mkdir("[datastore1] web-2").status, 200);
  // The flag makes the copy fail for this machine, but the call is still answered with a task and
  // the disk-space fault comes through it. The directory made beforehand stays and is cleaned up
  // below.
  std::string failing = copy("[datastore1] web-2/web-2.vmdk");
  ASSERT_EQ(c.wait_task(failing, holder), "error");
  EXPECT_EQ(xsi_type(first(c.task_info(failing, holder), "error").child("fault")), "NoDiskSpace") << holder.body;

  // The datastore's files as the server holds them, and the folder of the
  // failed machine removed again.
  auto files = [&] {
    json all_files = sim.get_json("/vsim/files");
    std::set<std::string> out;
    for (auto& f : all_files["datastore1"]) out.insert(f.get<std::string>());
    return out;
  };
  // Taken before the deletion. Copying one disk leaves two files, the descriptor and the -flat
  // data file, and the failed copy leaves the directory "web-2/".
  std::set<std::string> before = files();
  for (std::string f : {"web-1/", "web-1/web-1.vmdk", "web-1/web-1-flat.vmdk", "web-1/web-1.vmx", "web-2/"})
    EXPECT_EQ(before.count(f), 1u) << f;
  Answer del = c.soap.call("<DeleteDatastoreFile_Task xmlns=\"urn:vim25\"><_this type=\"FileManager\">" +
                           c.file_manager +
                           "</_this><name>[datastore1] web-2</name><datacenter type=\"Datacenter\">ha-datacenter"
                           "</datacenter></DeleteDatastoreFile_Task>");
  ASSERT_EQ(c.wait_task(text(del.doc, "returnval"), holder), "success") << holder.body;
  EXPECT_EQ(files().count("web-2/"), 0u);
  // Deleting one machine's directory must not touch the other's files.
  EXPECT_EQ(files().count("web-1/web-1.vmdk"), 1u);

  std::vector<std::string> made_by_calls;
  for (auto& call : sim.get_json("/vsim/trace"))
    if (call["method"] == "MakeDirectory" || call["method"] == "CreateVM_Task")
      made_by_calls.push_back(call["method"].get<std::string>() + " " + call["arg"].get<std::string>());
  // Calls are traced in the order made, including the second MakeDirectory that was refused. The
  // argument is the path for a directory and the name for a machine.
  EXPECT_EQ(made_by_calls, (std::vector<std::string>{"MakeDirectory [datastore1] web-1", "MakeDirectory [datastore1] web-1",
                                                     "CreateVM_Task web-1", "MakeDirectory [datastore1] web-2"}));
}

// What a client with default settings (the system trust store, host-name
// checks on) meets once the test trusts a simulator's CA.
TEST(Vsim, TrustedCaValidatesTheCertificatesHostName) {
  Vsim right({"-template", ""});
  Vsim other({"-template", "", "-cert-hosts", "vcenter.other.test"});
  // Uses a plain handle without a CA file or relaxed checks, so the outcome depends on the
  // process's default trust. A fresh handle each time keeps an earlier connection from being
  // reused after the trust has changed.
  auto fetch = [](const Vsim& sim, std::string& error) {
    CURL* curl = curl_easy_init();
    std::string body, url = "https://127.0.0.1:" + std::to_string(sim.port()) + "/vsim/info";
    // libcurl writes its message here during the transfer, so the buffer has to live until the
    // handle is cleaned up. It starts empty, so a successful fetch leaves no stale text in
    // `error`.
    char buf[CURL_ERROR_SIZE] = "";
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, buf);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
    CURLcode rc = curl_easy_perform(curl);
    curl_easy_cleanup(curl);
    error = buf;
    return rc;
  };
  std::string error;
  EXPECT_EQ(fetch(right, error), CURLE_PEER_FAILED_VERIFICATION) << "the machine's store must not know the CA";

  trust_ca_in_this_process(right.ca_file());
  EXPECT_EQ(fetch(right, error), CURLE_OK) << error;
  // Trusting one simulator's CA must not make the other simulator acceptable as well.
  EXPECT_EQ(fetch(other, error), CURLE_PEER_FAILED_VERIFICATION);

  // Its CA trusted, the other server still fails: its certificate names
  // another host.
  trust_ca_in_this_process(other.ca_file());
  EXPECT_EQ(fetch(other, error), CURLE_PEER_FAILED_VERIFICATION);
  // The message must name the address that was asked for. That shows the failure now comes from
  // the host name, where an untrusted issuer would give the same result code.
  EXPECT_NE(error.find("127.0.0.1"), std::string::npos) << error;
  // Trusting the second CA takes the place of the first, so a server that was accepted a moment
  // ago is refused again. The order of these steps therefore matters.
  EXPECT_EQ(fetch(right, error), CURLE_PEER_FAILED_VERIFICATION);
}

}  // namespace
}  // namespace ostrel::test
