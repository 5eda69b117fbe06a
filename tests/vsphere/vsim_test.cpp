// The simulator harness checked on the wire: raw SOAP posts over libcurl,
// independent of the project's own client, so that a fault in either shows.

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <pugixml.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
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

constexpr auto WAIT_LIMIT = std::chrono::seconds(15);

std::string local_name(const char* name) {
  std::string n = name;
  auto colon = n.find(':');
  return colon == std::string::npos ? n : n.substr(colon + 1);
}

// Every element below `node` with the local name `name`, in document order.
std::vector<pugi::xml_node> all(pugi::xml_node node, const std::string& name) {
  std::vector<pugi::xml_node> out;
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

pugi::xml_node first(pugi::xml_node node, const std::string& name) {
  auto found = all(node, name);
  return found.empty() ? pugi::xml_node() : found.front();
}

std::string text(pugi::xml_node node, const std::string& name) {
  return first(node, name).text().as_string();
}

std::vector<std::string> texts(pugi::xml_node node, const std::string& name) {
  std::vector<std::string> out;
  for (auto n : all(node, name)) out.push_back(n.text().as_string());
  return out;
}

std::string xsi_type(pugi::xml_node node) {
  for (auto a : node.attributes())
    if (local_name(a.name()) == "type" && std::string(a.name()).find(':') != std::string::npos) return a.value();
  return "";
}

struct Answer {
  long status = 0;
  std::string body;
  pugi::xml_document doc;
  pugi::xml_node fault_detail() const { return first(first(doc, "Fault"), "detail").first_child(); }
};

size_t collect(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// One SOAP client with its own cookie store, validating the server's
// certificate against the simulator's CA.
class RawSoap {
 public:
  explicit RawSoap(const Vsim& sim) : curl_(curl_easy_init()) {
    curl_easy_setopt(curl_, CURLOPT_URL, sim.url().c_str());
    curl_easy_setopt(curl_, CURLOPT_CAINFO, sim.ca_file().c_str());
    curl_easy_setopt(curl_, CURLOPT_COOKIEFILE, "");
    curl_easy_setopt(curl_, CURLOPT_TIMEOUT, 30L);
    curl_easy_setopt(curl_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, collect);
    headers_ = curl_slist_append(headers_, "Content-Type: text/xml; charset=\"utf-8\"");
    headers_ = curl_slist_append(headers_, "SOAPAction: urn:vim25/6.5");
    curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, headers_);
  }
  ~RawSoap() {
    curl_slist_free_all(headers_);
    curl_easy_cleanup(curl_);
  }
  RawSoap(const RawSoap&) = delete;
  RawSoap& operator=(const RawSoap&) = delete;

  // Posts one call; `inner` is the method element.
  Answer call(const std::string& inner) {
    std::string envelope =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?><soapenv:Envelope "
        "xmlns:soapenv=\"http://schemas.xmlsoap.org/soap/envelope/\" "
        "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\"><soapenv:Body>" +
        inner + "</soapenv:Body></soapenv:Envelope>";
    Answer a;
    curl_easy_setopt(curl_, CURLOPT_POSTFIELDS, envelope.c_str());
    curl_easy_setopt(curl_, CURLOPT_WRITEDATA, &a.body);
    CURLcode rc = curl_easy_perform(curl_);
    EXPECT_EQ(rc, CURLE_OK) << curl_easy_strerror(rc);
    curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &a.status);
    EXPECT_TRUE(a.doc.load_string(a.body.c_str())) << a.body;
    return a;
  }

  // The value of the session cookie, "" when none is set.
  std::string cookie() {
    std::string value;
    curl_slist* cookies = nullptr;
    curl_easy_getinfo(curl_, CURLINFO_COOKIELIST, &cookies);
    for (auto* c = cookies; c; c = c->next) {
      std::string line = c->data;  // Netscape format: name and value are the last two fields
      auto tab = line.rfind('\t');
      auto tab2 = line.rfind('\t', tab - 1);
      if (line.substr(tab2 + 1, tab - tab2 - 1) == "vmware_soap_session") value = line.substr(tab + 1);
    }
    curl_slist_free_all(cookies);
    return value;
  }

  Answer login(const std::string& session_manager, const std::string& user, const std::string& password) {
    return call("<Login xmlns=\"urn:vim25\"><_this type=\"SessionManager\">" + session_manager +
                "</_this><userName>" + user + "</userName><password>" + password + "</password></Login>");
  }

  // One property path of one object; the answer's <val> elements.
  Answer read(const std::string& collector, const std::string& type, const std::string& ref,
              const std::string& path) {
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
  explicit Client(const Vsim& sim) : soap(sim) {
    Answer sc = soap.call(
        "<RetrieveServiceContent xmlns=\"urn:vim25\"><_this type=\"ServiceInstance\">ServiceInstance</_this>"
        "</RetrieveServiceContent>");
    EXPECT_EQ(sc.status, 200) << sc.body;
    auto rv = first(sc.doc, "returnval");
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
    Answer r = soap.call(names_request(text(v.doc, "returnval"), 0));
    return texts(r.doc, "val");
  }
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
    holder = read("Task", task, "info");
    return first(holder.doc, "val");
  }
  // Waits until the task leaves queued/running; returns its final state.
  std::string wait_task(const std::string& task, Answer& holder) {
    auto deadline = std::chrono::steady_clock::now() + WAIT_LIMIT;
    for (;;) {
      std::string state = task_info(task, holder).child("state").text().as_string();
      if ((state != "queued" && state != "running") || std::chrono::steady_clock::now() > deadline) return state;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }

  RawSoap soap;
  std::string root, collector, session_manager, view_manager, file_manager, disk_manager, api_type;
};

template <class Pred>
bool wait_for(Pred pred) {
  auto deadline = std::chrono::steady_clock::now() + WAIT_LIMIT;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

json vm_named(const Vsim& sim, const std::string& name) {
  for (auto& vm : sim.get_json("/vsim/vms"))
    if (vm["name"] == name) return vm;
  return json();
}

// ---------------------------------------------------------------------------

class VsimModel : public testing::TestWithParam<const char*> {};

TEST_P(VsimModel, ServiceContentLoginAndSessionsSeenByTheServer) {
  const std::string model = GetParam();
  const bool esx = model == "ESX";
  Vsim sim({"-model", model, "-user", "admin", "-password", "s3cret"});
  EXPECT_EQ(sim.host(), "127.0.0.1");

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
  EXPECT_EQ(no.status, 500);
  EXPECT_EQ(local_name(no.fault_detail().name()), "NotAuthenticatedFault") << no.body;
  EXPECT_EQ(text(no.doc, "faultstring"), "");

  // Wrong password, then the default user of other harnesses: both refused
  // with the server's own fault.
  for (auto [user, password] : {std::pair{"admin", "wrong"}, std::pair{"root", "vsim-pass"}}) {
    Answer bad = a.login(sm, user, password);
    EXPECT_EQ(bad.status, 500);
    EXPECT_EQ(local_name(bad.fault_detail().name()), "InvalidLoginFault") << bad.body;
    EXPECT_EQ(xsi_type(bad.fault_detail()), "InvalidLogin");
    EXPECT_FALSE(text(bad.doc, "faultstring").empty());
  }
  EXPECT_EQ(a.cookie(), "");

  Answer good = a.login(sm, "admin", "s3cret");
  ASSERT_EQ(good.status, 200) << good.body;
  std::string key_a = a.cookie();
  EXPECT_FALSE(key_a.empty());
  EXPECT_EQ(text(good.doc, "key"), key_a);

  RawSoap b(sim);
  ASSERT_EQ(b.login(sm, "admin", "s3cret").status, 200);
  std::string key_b = b.cookie();
  json sessions = sim.get_json("/vsim/sessions");
  ASSERT_EQ(sessions.size(), 2u) << sessions;
  EXPECT_EQ(sessions[0]["key"], key_a);
  EXPECT_EQ(sessions[1]["key"], key_b);
  EXPECT_EQ(sessions[0]["user"], "admin");

  Answer out = b.call("<Logout xmlns=\"urn:vim25\"><_this type=\"SessionManager\">" + sm + "</_this></Logout>");
  EXPECT_EQ(out.status, 200) << out.body;
  sessions = sim.get_json("/vsim/sessions");
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(sessions[0]["key"], key_a);

  json events = sim.get_json("/vsim/events");
  std::vector<std::string> seen;
  for (auto& e : events) seen.push_back(e["event"].get<std::string>() + " " + e["user"].get<std::string>());
  EXPECT_EQ(seen, (std::vector<std::string>{"LoginFailed admin", "LoginFailed root", "Login admin", "Login admin",
                                            "Logout admin"}));
  EXPECT_EQ(events[4]["session"], key_b);
  EXPECT_EQ(sim.get_json("/vsim/info")["datacenter"], esx ? "ha-datacenter" : "DC0");
}

INSTANTIATE_TEST_SUITE_P(Models, VsimModel, testing::Values("VPX", "ESX"));

TEST(Vsim, InventoryFromFlags) {
  Vsim sim({"-datacenter-folder", "Site", "-datacenter", "Lab", "-datastore", "ds-a", "-datastore", "ds-b",
            "-pool", "web", "-pool", "web/inner", "-pool", "db", "-vm", "a/dup", "-vm", "b/dup", "-vm", "DUP",
            "-vm", "a<b&\"c'"});
  Client c(sim);

  // The datacenter sits in a folder, not among the root folder's children.
  auto children = c.refs("Folder", c.root, "childEntity");
  ASSERT_EQ(children.size(), 1u);
  EXPECT_EQ(children[0].first, "Folder");
  auto dcs = c.refs("Folder", children[0].second, "childEntity");
  ASSERT_EQ(dcs.size(), 1u);
  std::string dc = dcs[0].second;
  EXPECT_EQ(c.value("Datacenter", dc, "name"), "Lab");

  std::vector<std::string> ds_names;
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
  ASSERT_EQ(vms.size(), 5u);
  EXPECT_EQ(vms[1]["folder"], "a");
  EXPECT_EQ(vms[2]["folder"], "b");
  EXPECT_NE(vms[1]["disks"][0], vms[2]["disks"][0]);
  EXPECT_EQ(vms[0]["datastores"], json::array({"ds-a"}));
  EXPECT_EQ(vms[0]["power_state"], "poweredOff");
  EXPECT_EQ(vms[0]["disks"], json::array({"[ds-a] ubuntu-template/ubuntu-template.vmdk"}));
}

TEST(Vsim, LargeInventoryIsPagedWithTokens) {
  Vsim sim({"-template", "", "-vms-count", "10000", "-page-max", "4000"});
  Client c(sim);
  std::string vm_folder = c.value("Datacenter", c.refs("Folder", c.root, "childEntity").at(0).second, "vmFolder");
  Answer v = c.soap.call("<CreateContainerView xmlns=\"urn:vim25\"><_this type=\"ViewManager\">" + c.view_manager +
                         "</_this><container type=\"Folder\">" + vm_folder +
                         "</container><type>VirtualMachine</type><recursive>true</recursive></CreateContainerView>");
  std::string view = text(v.doc, "returnval");

  // The client's page size, and the server's cap when the client asks for
  // more or for no limit.
  for (auto [asked, page] : {std::pair{3000, 3000}, std::pair{0, 4000}, std::pair{5000, 4000}}) {
    SCOPED_TRACE("maxObjects " + std::to_string(asked));
    Answer a = c.soap.call(c.names_request(view, asked));
    ASSERT_EQ(a.status, 200) << a.body.substr(0, 500);
    std::vector<std::string> names = texts(a.doc, "val");
    EXPECT_EQ(names.size(), static_cast<size_t>(page));
    std::string token = text(a.doc, "token");
    std::vector<std::string> used;
    while (!token.empty()) {
      used.push_back(token);
      Answer next = c.soap.call("<ContinueRetrievePropertiesEx xmlns=\"urn:vim25\"><_this type=\"PropertyCollector\">" +
                                c.collector + "</_this><token>" + token + "</token></ContinueRetrievePropertiesEx>");
      ASSERT_EQ(next.status, 200) << next.body.substr(0, 500);
      auto more = texts(next.doc, "val");
      EXPECT_LE(more.size(), static_cast<size_t>(page));
      names.insert(names.end(), more.begin(), more.end());
      token = text(next.doc, "token");
      ASSERT_LE(used.size(), 10u);
    }
    ASSERT_EQ(names.size(), 10000u);
    EXPECT_EQ(names.front(), "vm-00001");
    EXPECT_EQ(names[4321], "vm-04322");
    EXPECT_EQ(names.back(), "vm-10000");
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

// What a client with default settings (the system trust store, host-name
// checks on) meets once the test trusts a simulator's CA.
TEST(Vsim, TrustedCaValidatesTheCertificatesHostName) {
  Vsim right({"-template", ""});
  Vsim other({"-template", "", "-cert-hosts", "vcenter.other.test"});
  auto fetch = [](const Vsim& sim, std::string& error) {
    CURL* curl = curl_easy_init();
    std::string body, url = "https://127.0.0.1:" + std::to_string(sim.port()) + "/vsim/info";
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
  EXPECT_EQ(fetch(other, error), CURLE_PEER_FAILED_VERIFICATION);

  // Its CA trusted, the other server still fails: its certificate names
  // another host.
  trust_ca_in_this_process(other.ca_file());
  EXPECT_EQ(fetch(other, error), CURLE_PEER_FAILED_VERIFICATION);
  EXPECT_NE(error.find("127.0.0.1"), std::string::npos) << error;
  EXPECT_EQ(fetch(right, error), CURLE_PEER_FAILED_VERIFICATION);
}

}  // namespace
}  // namespace ostrel::test
