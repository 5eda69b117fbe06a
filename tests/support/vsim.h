#pragma once
// The vSphere simulator (build/bin/vsim, from tests/vsim) as a test fixture:
// the constructor starts it with the given flags and waits (bounded) until it
// serves; the destructor stops it. The test process first enters its private
// network, so the simulator and everything the test starts share it.
//
// Flags (see tests/vsim/main.go for the full list):
//   -model VPX|ESX           vCenter (default) or a standalone host
//                            (ESX: datacenter "ha-datacenter")
//   -user NAME -password P   the one accepted log-in (default root / vsim-pass)
//   -cert-hosts LIST         names/IPs of the certificate (default 127.0.0.1)
//   -cert KIND               ca (default: signed by the run's CA, which -ca-out
//                            writes), self-signed, or expired (ended a day ago)
//   -key-file FILE           the server key, read from FILE when it exists (else
//                            made and written there): the same key on every run
//   -cert-out FILE           writes the server certificate (PEM)
//   -datacenter NAME         (VPX; default DC0)   -datacenter-folder NAME
//   -datastore NAME          repeatable; default datastore1
//   -pool a, -pool a/b       resource pools below the root pool
//   -template PATH           default ubuntu-template; -template "" for none
//   -vm [folder/...]NAME     further machines, repeatable; -vms-count N
//   -powered-on              the -vm machines run
//   -vm-on PATH, -vm-suspended PATH, -vm-template PATH
//                            further machines, running / suspended / marked
//                            as a template (each repeatable)
//   -destroy-fail NAME       Destroy_Task of that machine fails with FileLocked
//   -reboot-hook CMD         "CMD NAME IPV4" runs in the background on RebootGuest
//   -power-on-hook CMD       "CMD NAME IPV4 MAC..." runs in the background when a clone is powered on
//   -guest-posted            a clone's guest.net is what post("/vsim/guest", ...) says (a real
//                            guest's agent), from when it says it
//   -reboot-down DUR         after RebootGuest: no tools, no addresses this long
//   -ip-pool A,B,...         IPv4 addresses for clones, in clone order
//   -ip-delay DUR            (default 500ms)  -ipv6  -nic-without-ip  -no-ip NAME
//   -bridge-nic              clones report first a container bridge the guest made
//                            itself (docker0: deviceConfigId -1, no network, 172.17.0.1)
//   -link-local-first        a clone's adapter lists 169.254.x.y before its own address
//   -usable-ip-after DUR     a clone's own address comes this long after its others
//   -clone-delay DUR         -clone-fail NAME (repeatable)
//   -esx-refuse-clone        ESX: CloneVM_Task fails with NotSupported
//   -refuse-clone            the same on either model
//   -copy-disk-fail NAME     CopyVirtualDisk_Task to a path containing NAME fails
//   -page-max N              cap on the objects of a RetrievePropertiesEx page
//   -page-fail N             the Nth ContinueRetrievePropertiesEx answers a
//                            SystemError (its token stays held)
//   -cancel-fail             CancelRetrievePropertiesEx answers a SystemError
//   -h2                      TLS also offers HTTP/2 ("h2" before "http/1.1")
//   -explicit-types          device lists carry xsi:type on simple values too
//   -reverse-answers         RetrievePropertiesEx lists objects in reverse order
//   -session-idle DUR        sessions idle this long end (events: "Expired")
//   -network NAME            a standard port group (repeatable); -networks-count N
//   -dv-portgroup SW/NAME    a distributed port group on switch SW (VPX; repeatable)
//   -folder PATH             a VM folder, "a" or "a/b" (repeatable); -folders-count N
//   -snapshot NAME           a template snapshot, each a child of the one before
//   -template-without-nic    the template has no network adapter
//   -template-extra-config KEY=VALUE  an option of the template's extraConfig
//                            (repeatable); its clones carry it
//   -template-nics N         the template has N network adapters (default 1)
//   -customization-fail NAME this clone's guest customization ends in a failure event
//                            with a reason (repeatable); -customization-fail-type TYPE
//                            (default CustomizationNetworkSetupFailed)
//   -customization-no-reason failure events carry no reason (servers before API 7.0)
//   -customization-silent NAME  this clone's customization starts and never ends
//   -customization-delay DUR from a customized clone's power-on to its start event,
//                            and from that to its end (default 300ms)
//   -placement FILE|JSON     the placement world (VPX): host folders, clusters with
//                            and without DRS, hosts in maintenance or disconnected
//                            with machines registered on them, datastores mounted on
//                            some hosts, datastore clusters (shape: main.go)
// A clone goes where a vCenter places it, with a vCenter's faults for a location it
// cannot take (a cluster without DRS needs a host; DRS picks the eligible host with
// the fewest machines); RecommendDatastores answers for a datastore cluster; a
// cluster's rules are kept in configurationEx.rule (see main.go).
// Clones keep the template's extraConfig with the clone specification's on
// top; ReconfigVM_Task sets each key it names (an empty value removes it).
// Each clone's generated adapter addresses are its own. A clone made with
// powerOn false stays off and reports no guest until PowerOnVM_Task; the
// power-on hook, -ip-delay and its -ip-pool address (taken in clone order)
// apply from then. Stand-in for cloud-init: at power-on, a machine whose
// guestinfo.metadata (JSON, plain or base64) has a version-2 network with a
// fixed address for one of its adapters' MACs reports that address on that
// adapter (with its prefix), and the power-on hook gets it as IPV4.
// A clone with a customization: refused on ESX (NotSupported), NicSettingMismatch
// for another count of adapter settings, its events (CustomizationStartedEvent, then
// CustomizationSucceeded or the failure) served by QueryEvents, and after a success
// the fixed address reported in place of an -ip-pool one (with -guest-posted: both
// events once the guest reports that address).
// The fixture adds -ca-out and -datastore-root (unless given; both in its own
// directory) and -stdin-exit.
//
// Inspection paths for get() (JSON; see main.go): /vsim/info, /vsim/sessions
// (logged in now), /vsim/events (Login, LoginFailed, Logout, Expired),
// /vsim/calls (counts per method), /vsim/trace (every call in order, with
// its HTTP version and connection), /vsim/pages (paged results held),
// /vsim/vms (machines with config.uuid, folder, power, pool, compute resource,
// host, datastore, MACs, disks,
// guest addresses, CPUs, memory, annotation, adapter networks, disk parents,
// "extra_config" as key → value, each adapter's "address_types", a clone's
// customization and its state),
// /vsim/tls (TLS handshakes of the connections that made no inspection
// request: "hellos", "handshakes" the client went through, their "requests"),
// /vsim/reboots (RebootGuest calls), /vsim/files (each datastore's files),
// /vsim/hosts (each host: compute resource, states, machines, mounts),
// /vsim/rules?cluster=NAME (a cluster's rules with their machines' names),
// /vsim/schema (request bodies checked against the vim25 schema and the
// ones that broke it, which the simulator refused). post() takes the POST
// paths: /vsim/guest (a machine's interfaces as its guest reports them; see
// main.go).
//
// Every request the simulator receives is checked against the schema as a
// real server's deserializer checks it. When the fixture stops, a test whose
// simulator saw a request that broke the schema fails (unless it called
// allow_schema_violations()). With OSTREL_SCHEMA_TALLY set to a file name,
// the fixture appends one line per simulator to that file:
// "LABEL TEST checked=N violations=M".

#include <sys/types.h>

#include <nlohmann/json.hpp>

#include <string>
#include <utility>
#include <vector>

namespace ostrel::test {

class Vsim {
 public:
  explicit Vsim(std::vector<std::string> flags = {});
  ~Vsim();
  Vsim(const Vsim&) = delete;
  Vsim& operator=(const Vsim&) = delete;

  int port() const { return port_; }
  std::string host() const { return host_; }
  // https://host:port/sdk
  std::string url() const { return url_; }
  // Body of a GET of an inspection path such as "/vsim/sessions"; throws on
  // a transfer failure or a status other than 200.
  std::string get(const std::string& inspection_path) const;
  nlohmann::json get_json(const std::string& inspection_path) const;
  // The /vsim/vms entry of the machine named `name`; null when there is none.
  nlohmann::json machine(const std::string& name) const;
  // The calls of /vsim/trace that change something, as "Method arg", in
  // order (property reads, log-in and the like left out).
  std::vector<std::string> changes() const;
  // POSTs a JSON body to a path such as "/vsim/guest"; answers the status
  // and the body. Throws on a transfer failure.
  std::pair<long, std::string> post(const std::string& path, const std::string& json) const;
  // POSTs a SOAP envelope to /sdk without a session; answers the status and
  // the body. Throws on a transfer failure.
  std::pair<long, std::string> post_sdk(const std::string& envelope) const;
  std::string user() const { return user_; }
  std::string password() const { return password_; }
  // PEM of the CA that signed the server's certificate.
  std::string ca_file() const { return ca_file_; }
  // What the simulator wrote on standard error so far.
  std::string log() const;
  // A directory for the test's own files, removed with the fixture.
  std::string dir() const { return dir_; }
  pid_t pid() const { return pid_; }
  // For a test that sends requests breaking the schema on purpose: the
  // end-of-test check is left out (the tally still counts them).
  void allow_schema_violations() { schema_violations_allowed_ = true; }

 private:
  void stop();
  void check_schema();
  std::string dir_, ca_file_, log_file_, url_, host_, user_ = "root", password_ = "vsim-pass";
  int port_ = 0;
  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  bool schema_violations_allowed_ = false;
};

}  // namespace ostrel::test
