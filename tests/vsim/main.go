// Command vsim serves a vSphere simulator for the tests and the demo: Debian's
// govmomi simulator (0.24.2) with an inventory built from flags, behind a TLS
// listener, plus what that simulator lacks (RebootGuest, guest addresses for
// clones, asynchronous clone tasks, result paging) and an inspection API.
//
// Once it serves, it prints exactly one line on standard output:
//
//	VSIM_URL=https://HOST:PORT/sdk
//
// and serves until SIGTERM or SIGINT (or, with -stdin-exit, until its standard
// input closes). Log lines go to standard error.
//
// Flags:
//
//	-model VPX|ESX          vCenter (default) or a standalone ESXi host
//	-listen HOST:PORT       listen address (default 127.0.0.1:0, any free port)
//	-cert-hosts LIST        comma-separated names/IPs of the server certificate
//	                        (default 127.0.0.1)
//	-ca-out FILE            write the PEM of the run's CA (which signed the
//	                        certificate unless it is self-signed)
//	-cert KIND              the certificate: ca (default; signed by the CA),
//	                        self-signed, or expired (signed by the CA, ended a
//	                        day ago)
//	-key-file FILE          the server's key: read from FILE when it exists,
//	                        else made and written there, so that two runs
//	                        present the same key (without it, a new one each run)
//	-cert-out FILE          write the PEM of the server certificate
//	-user NAME, -password P the one accepted log-in (default root / vsim-pass)
//	-datacenter NAME        datacenter name (VPX only; default DC0; ESX: ha-datacenter)
//	-datacenter-folder NAME place the datacenter in this folder below the root
//	                        folder (VPX only)
//	-datastore NAME         a datastore (repeatable; default datastore1)
//	-datastore-root DIR     where the datastores' directories are made
//	                        (default: the system's temporary directory)
//	-pool PATH              a resource pool below the root pool, "a" or "a/b"
//	                        for a grandchild (repeatable)
//	-template PATH          the template machine (default ubuntu-template; empty:
//	                        none); PATH is "folder/.../name" below vmFolder
//	-vm PATH                a further machine (repeatable), same form
//	-vms-count N            N further machines vm-00001 ... in vmFolder
//	-powered-on             the -vm machines are powered on (template stays off)
//	-vm-on PATH             a further machine, powered on (repeatable)
//	-vm-suspended PATH      a further machine, powered on and suspended
//	                        (repeatable)
//	-vm-template PATH       a further machine marked as a template
//	                        (repeatable)
//	-reboot-hook CMD        run "CMD NAME IPV4" in the background on RebootGuest
//	-power-on-hook CMD      run "CMD NAME IPV4 MAC..." in the background when a
//	                        clone with an address is powered on (a real guest
//	                        boots; MAC... are its adapters' in device order)
//	-identity-hook CMD      run "CMD NAME IPV4 UUID" when a clone with an
//	                        address is made, before it reports the address
//	                        (its guest takes the clone's firmware UUID,
//	                        config.uuid, which is new for every clone)
//	-address-of NAME=OTHER  the clone NAME reports the address of the clone
//	                        OTHER (a lease given twice; repeatable)
//	-guest-posted           clones report no guest addresses of their own:
//	                        guest.net is what POST /vsim/guest says, from
//	                        when it says it (the agent in a real guest)
//	-reboot-down DUR        after RebootGuest the guest reports no tools and no
//	                        addresses for this long (default 0)
//	-ip-pool LIST           comma-separated IPv4 addresses handed to clones in
//	                        clone order
//	-ip-delay DUR           delay after power-on before a clone reports its
//	                        address (default 500ms)
//	-ipv6                   clones also report an IPv6 address (listed first)
//	-nic-without-ip         clones get a first adapter that has no ipConfig
//	-bridge-nic             clones report first an interface the guest made
//	                        itself, as Docker's docker0: deviceConfigId -1, no
//	                        network, 172.17.0.1/16 and an IPv6 link-local
//	-link-local-first       a clone's adapter lists a link-local IPv4 address
//	                        (169.254.x.y) before its own address
//	-usable-ip-after DUR    a clone reports its own address (from -ip-pool)
//	                        only this long after the rest of its addresses,
//	                        as a guest whose DHCP answers late (default 0)
//	-no-ip NAME             this clone never reports an IPv4 address (repeatable)
//	-clone-delay DUR        a clone task stays running this long (default 0)
//	-clone-fail NAME        the clone task for this name ends in error (repeatable)
//	-destroy-fail NAME      Destroy_Task of the machine of this name ends in
//	                        error with FileLocked (repeatable)
//	-power-off-fail NAME    PowerOffVM_Task of this machine ends in error with
//	                        SystemError, the machine left on (repeatable)
//	-power-off-stuck NAME   PowerOffVM_Task of this machine succeeds and the
//	                        machine stays powered on (repeatable)
//	-power-off-raced NAME   this machine goes off by itself right before its
//	                        PowerOffVM_Task, which then ends in
//	                        InvalidPowerState (repeatable)
//	-power-off-lag DUR      after a successful PowerOffVM_Task the machine
//	                        still reads as on for this long (default 0)
//	-reconfig-fail NAME     ReconfigVM_Task with extraConfig of this machine
//	                        ends in error with SystemError, its configuration
//	                        unchanged (repeatable)
//	-esx-refuse-clone       ESX model: CloneVM_Task fails with NotSupported
//	-refuse-clone           CloneVM_Task fails with NotSupported on either model
//	-copy-disk-fail NAME    CopyVirtualDisk_Task fails when the destination
//	                        path contains NAME (repeatable)
//	-copy-delay DUR         a disk copy task stays running this long (default 0)
//	-page-max N             RetrievePropertiesEx pages hold at most N objects
//	                        even if the client asks for more (default 0: no cap)
//	-page-fail N            the Nth ContinueRetrievePropertiesEx of the run
//	                        answers a SystemError fault; its token stays valid,
//	                        as the result set of a real server does
//	-cancel-fail            CancelRetrievePropertiesEx answers a SystemError
//	                        fault and the token stays
//	-h2                     also offer HTTP/2 by ALPN ("h2", then "http/1.1"),
//	                        as real servers' proxies may; a client that asks
//	                        for h2 gets it
//	-explicit-types         device lists in property answers carry xsi:type on
//	                        simple values too (keys xsd:int under a prefix of
//	                        their own, file names xsd:string), as a server may
//	                        write them
//	-reverse-answers        RetrievePropertiesEx answers list their objects in
//	                        the reverse of the simulator's order (a real
//	                        collector promises no order)
//	-session-idle DUR       end sessions idle this long, as vCenter does after
//	                        30 minutes (default 0: never)
//	-stdin-exit             exit when standard input closes
//	-network NAME           a standard port group on vSwitch0 (repeatable)
//	-networks-count N       N further standard port groups net-0001 ...
//	-dv-portgroup SW/NAME   a distributed port group on switch SW, the switch
//	                        made on first use with the host as member (VPX;
//	                        repeatable)
//	-folder PATH            a VM folder below vmFolder, "a" or "a/b" (repeatable)
//	-folders-count N        N further VM folders folder-0001 ... in vmFolder
//	-snapshot NAME          a snapshot of the template, each a child of the
//	                        one before (repeatable)
//	-template-without-nic   the template has no network adapter
//	-template-extra-config KEY=VALUE
//	                        an option of the template's extraConfig
//	                        (repeatable), which its clones carry
//	-template-nics N        the template has N network adapters (default 1),
//	                        the further ones vmxnet3 on VM Network
//	-customization-fail NAME
//	                        this clone's guest customization fails: its end
//	                        event is a failure with a reason (repeatable)
//	-customization-fail-type TYPE
//	                        the failure's event type (default
//	                        CustomizationNetworkSetupFailed; also
//	                        CustomizationFailed, CustomizationLinuxIdentityFailed,
//	                        CustomizationUnknownFailure)
//	-customization-no-reason
//	                        failure events carry no reason, as before API 7.0
//	-customization-silent NAME
//	                        this clone's customization starts and never ends
//	                        (repeatable)
//	-customization-delay DUR
//	                        from a customized clone's power-on to its start
//	                        event, and from that to its end (default 300ms)
//	-template-cores-per-socket N
//	                        the template has N cores per socket (and N CPUs);
//	                        a clone whose CPUs are no multiple of its cores
//	                        per socket is refused, as vSphere refuses it
//	-placement FILE         the placement world (VPX only): host folders,
//	                        clusters, hosts, datastores and datastore
//	                        clusters, from a JSON file (or the JSON itself,
//	                        when the value starts with "{"); see below
//
// The placement world adds to the datacenter, beside the default standalone
// host esx-01.vsim (which holds the template and the -datastore datastores):
//
//	{
//	  "default_host": "first",    // or "last": esx-01.vsim's place in the
//	                              // host folder
//	  "host_folder": [            // entries in childEntity order
//	    {"folder": "East", "children": [ ...entries... ]},
//	    {"cluster": "Lab",
//	     "drs": false,            // default true (configurationEx.drsConfig)
//	     "rules_fail": true,      // its rule changes end in a SystemError
//	     "hosts": [
//	       {"name": "Lab-esx1", "vms": 2},   // 2 machines registered on it
//	       {"name": "Lab-esx2", "maintenance": true},
//	       {"name": "Lab-esx3", "connected": false}],
//	     "pools": [{"name": "web", "pools": [{"name": "deep"}]},
//	               {"vapp": "app1"}]},
//	    {"host": "esx-solo", "vms": 1,       // a standalone host; also
//	     "pools": [{"name": "solo-pool"}]}   // "maintenance", "connected"
//	  ],
//	  "datastores": [
//	    {"name": "labds", "free_gib": 500, "capacity_gib": 1000,
//	     "mounts": ["Lab-esx1", "Lab-esx2"],    // read-write, accessible
//	     "read_only_on": ["Lab-esx3"], "inaccessible_on": [],
//	     "maintenance": "normal"}  // or enteringMaintenance, inMaintenance
//	  ],
//	  "datastore_clusters": [
//	    {"name": "pod1", "sdrs": true,       // default true
//	     "members": ["ds-1", "ds-2"],
//	     "recommend": "normal"}   // or "none" (no recommendation, with a
//	                              // drsFault) or "fault" (a SystemError)
//	  ]
//	}
//
// Unknown keys are refused. A datastore is made in the datastore folder
// (its directory under -datastore-root) and mounted on the hosts named in
// mounts, read_only_on and inaccessible_on; one named as a -datastore flag
// is that datastore, mounted on those hosts too. free_gib and capacity_gib
// set summary.freeSpace and summary.capacity once the world is built
// (capacity defaults to twice the free space where the disk's is smaller).
// A host's "vms" machines HOST-vm1 ... are made in vmFolder, powered off, in
// its compute resource's root pool, on the first datastore it mounts. A
// datastore cluster's members move into it; its summary adds theirs up.
// Every host joins each distributed switch of -dv-portgroup.
//
// A clone goes where a vCenter puts it, in every world: to the host given
// in spec.location.host, which must be a host of the pool's compute
// resource (else InvalidArgument spec.location.host); without one, to a
// standalone compute resource's host, or on a DRS cluster to the host
// with the fewest machines among those connected, out of maintenance mode
// and mounting the datastore read-write (in the cluster's host order on a
// tie; none: NoCompatibleHost); a pool of a cluster without DRS needs a
// host (InvalidArgument spec.location.host). The host must be connected
// (HostNotConnected) and out of maintenance mode (InvalidHostState), and
// mount the datastore (the location's, else the template's) mounted,
// accessible and read-write (DatastoreNotWritableOnHost); a datastore in
// maintenance is InvalidDatastoreState, a datastore cluster given as the
// datastore InvalidArgument spec.location.datastore. These end the clone
// task in error. The clone is made on that host's datastore and registered
// with the host (runtime.host, HostSystem.vm).
//
// RecommendDatastores with podSelectionSpec.storagePod answers one
// recommendation per member of the datastore cluster that is out of
// maintenance and mounted read-write on a host the placement may use (its
// own host or its clone specification's, else the connected hosts out of
// maintenance of its pool's compute resource, the template's pool for a
// clone without one), most free space first, each with a
// StoragePlacementAction whose destination is the member; none: no
// recommendation and a drsFault (NoCompatibleDatastore). A datastore
// cluster with Storage DRS off answers InvalidArgument
// podSelectionSpec.storagePod.
//
// ReconfigureComputeResource_Task on a cluster keeps rulesSpec changes in
// configurationEx.rule: an added rule gets a key and a ruleUuid (a second
// rule of the same name is InvalidArgument), an edit names its rule by key,
// a removal by removeKey; every machine of a rule must exist, and a
// machine destroyed or unregistered leaves the rules it was in. Its
// drsConfig turns DRS on or off; groups and per-machine overrides are the
// stock simulator's.
//
// Clones honour the specification's config (CPUs, cores per socket,
// memory, annotation, an adapter's new backing), refuse CPUs that are no
// multiple of the cores per socket, a snapshot that is not the template's
// and a diskMoveType they do not know, and with createNewChildDiskBacking
// give each disk the snapshot's disk as its parent backing. A clone keeps the
// template's extraConfig with the specification's config.extraConfig on
// top, and ReconfigVM_Task sets each extraConfig key it names (an empty
// value removes it). Each clone's adapters whose addressType is generated
// (or assigned) get MAC addresses of their own, as vCenter gives them; a
// manual one stays. A clone made with powerOn false stays off and reports
// no guest until PowerOnVM_Task: the power-on hook, -ip-delay and the
// address taken for it from -ip-pool (in clone order) apply from then.
//
// Stand-in for cloud-init (the namespace guests have none): at power-on, a
// machine whose extraConfig holds guestinfo.metadata (JSON; plain, or with
// guestinfo.metadata.encoding base64 or gzip+base64) with a version-2
// network that gives an adapter, matched by its MAC (match.macaddress), a
// fixed address (dhcp4 not true, addresses ["A/PREFIX", ...]) reports A
// with that prefix on that adapter instead of the -ip-pool address, and the
// power-on hook is called with A. Metadata it cannot read is logged and
// ignored. The vm world runs the real cloud-init instead.
//
// A clone's customization is honoured as a vCenter does: the ESX model
// refuses it with NotSupported, a nicSettingMap whose count differs from the
// adapters ends the clone task in NicSettingMismatch. The customized clone
// posts CustomizationStartedEvent and then CustomizationSucceeded (or the
// failure of -customization-fail) to its events, which QueryEvents serves
// (filtered by entity and eventTypeId, newest first), and after a success
// reports the fixed address of its first adapter's setting instead of an
// -ip-pool address. With -guest-posted both events are posted once the
// guest's agent reports that fixed address.
//
// In the VPX model names are kept as vCenter keeps them: '%', '/' and '\'
// inside the name of an object built from the flags or of a clone are
// stored, and answered, as %25, %2f and %5c ("-network 10.0.0.0/24" is the
// port group 10.0.0.0%2f24; a name in a PATH flag is written escaped:
// "-folder lab/a%2fb").
//
// Inspection (plain GET on the same HTTPS server, no log-in needed):
//
//	/vsim/info      model, datacenter, datastores, user
//	/vsim/sessions  sessions logged in now, in log-in order
//	/vsim/events    Login, LoginFailed, Logout and Expired events, in order
//	/vsim/calls     number of SOAP calls, in total and per method, and the
//	                seconds spent answering them ("handling_s")
//	/vsim/trace     every SOAP call in order: method, _this, session, the
//	                HTTP version ("HTTP/1.1", "HTTP/2.0") and the client's
//	                address and port (one per connection), and for calls that
//	                make something the name or path, for the paging calls the
//	                token
//	/vsim/pages     the paged results held now: token, session, objects left
//	/vsim/files     each datastore's files and directories ("dir/"), sorted
//	/vsim/vms       every machine with its config.uuid, folder, power,
//	                datastores, pool ("resource_pool", the path below its
//	                root pool, and "compute_resource"), "host" (runtime.host),
//	                "datastore" (of its configuration file), MACs,
//	                disk files and guest addresses, CPUs, memory, annotation,
//	                each adapter's network ("NAME", or "SWITCH/PORTGROUP" for
//	                a distributed one), each disk's parent file ("" for
//	                none), its extraConfig ("extra_config": key → value),
//	                each adapter's addressType, a clone's customization
//	                (host name, domain, DNS, per adapter "IP/MASK via GW" or
//	                "dhcp", fixed_ip, state: pending, started, succeeded or
//	                failed), in inventory order
//	/vsim/reboots   RebootGuest calls, in order
//	/vsim/schema    request bodies checked against the vim25 schema ("checked",
//	                per method in "methods") and the ones that broke it
//	                ("violations": seq, method, problems); those are refused
//	                with InvalidRequest, as a real server refuses them
//	/vsim/clones    CloneVM_Task calls, in order: name, start and end of the
//	                task in Unix nanoseconds (end 0 while it runs), state
//	/vsim/tls       TLS handshakes of the connections that made no
//	                inspection request: "hellos" (begun), "handshakes" (the
//	                client accepted the certificate) and their "requests"
//	/vsim/hosts     every host in host-folder order: name, compute resource
//	                and its path below the host folder, cluster, drs,
//	                connection_state, maintenance, the machines registered
//	                on it ("vms") and the datastores it mounts ("NAME",
//	                "NAME (readOnly)", "NAME (inaccessible)")
//	/vsim/rules     the rules of every cluster (?cluster=NAME: of that one):
//	                cluster, key, name, type, enabled, mandatory, vms (names)
//
// POST on the same server:
//
//	/vsim/guest     {"name": machine, "interfaces": [{"name", "mac",
//	                "addresses": [{"address", "prefix"}]}]}: a powered-on
//	                machine made at run time reports these interfaces as
//	                guest.net, in this order (the adapter with that MAC
//	                gets its device key as deviceConfigId and its network,
//	                others -1 and none), and its tools run; answers the
//	                guest.net it set
package main

import (
	"bufio"
	"flag"
	"fmt"
	"io"
	"log"
	"net"
	"net/url"
	"os"
	"os/signal"
	"strings"
	"syscall"
	"time"
)

// listFlag collects a repeatable flag.
type listFlag []string

func (l *listFlag) String() string     { return strings.Join(*l, ",") }
func (l *listFlag) Set(v string) error { *l = append(*l, v); return nil }

type options struct {
	model            string
	listen           string
	certHosts        string
	caOut            string
	user             string
	password         string
	datacenter       string
	datacenterFolder string
	datastores       listFlag
	datastoreRoot    string
	pools            listFlag
	template         string
	vms              listFlag
	vmsCount         int
	poweredOn        bool
	vmsOn            listFlag
	vmsSuspended     listFlag
	vmTemplates      listFlag
	rebootHook       string
	rebootDown       time.Duration
	powerOnHook      string
	identityHook     string
	addressOf        listFlag
	guestPosted      bool
	sessionIdle      time.Duration
	ipPool           string
	ipDelay          time.Duration
	ipv6             bool
	nicWithoutIP     bool
	bridgeNIC        bool
	linkLocalFirst   bool
	usableIPAfter    time.Duration
	noIP             listFlag
	cloneDelay       time.Duration
	cloneFail        listFlag
	destroyFail      listFlag
	esxRefuseClone   bool
	refuseClone      bool
	copyDiskFail     listFlag
	copyDelay        time.Duration
	pageMax          int
	pageFail         int
	cancelFail       bool
	h2               bool
	explicitTypes    bool
	reverseAnswers   bool
	stdinExit        bool
	placement        string
	templateExtra    listFlag
	shaping          shapingOptions
	customization    customizationOptions
	tls              tlsOptions
	taskFaults       taskFaultOptions
}

func parseFlags() *options {
	o := &options{}
	flag.StringVar(&o.model, "model", "VPX", "VPX (vCenter) or ESX (standalone host)")
	flag.StringVar(&o.listen, "listen", "127.0.0.1:0", "listen address")
	flag.StringVar(&o.certHosts, "cert-hosts", "127.0.0.1", "names and IPs of the certificate")
	flag.StringVar(&o.caOut, "ca-out", "", "file for the CA certificate (PEM)")
	flag.StringVar(&o.user, "user", "root", "accepted user name")
	flag.StringVar(&o.password, "password", "vsim-pass", "accepted password")
	flag.StringVar(&o.datacenter, "datacenter", "DC0", "datacenter name (VPX)")
	flag.StringVar(&o.datacenterFolder, "datacenter-folder", "", "folder holding the datacenter (VPX)")
	flag.Var(&o.datastores, "datastore", "datastore name (repeatable)")
	flag.StringVar(&o.datastoreRoot, "datastore-root", "", "directory for the datastores")
	flag.Var(&o.pools, "pool", "resource pool path below the root pool (repeatable)")
	flag.StringVar(&o.template, "template", "ubuntu-template", "template machine path")
	flag.Var(&o.vms, "vm", "further machine path (repeatable)")
	flag.IntVar(&o.vmsCount, "vms-count", 0, "number of generated machines")
	flag.BoolVar(&o.poweredOn, "powered-on", false, "power on the -vm machines")
	flag.Var(&o.vmsOn, "vm-on", "further machine path, powered on (repeatable)")
	flag.Var(&o.vmsSuspended, "vm-suspended", "further machine path, suspended (repeatable)")
	flag.Var(&o.vmTemplates, "vm-template", "further machine path marked as a template (repeatable)")
	flag.StringVar(&o.rebootHook, "reboot-hook", "", "command run on RebootGuest with name and IPv4")
	flag.StringVar(&o.powerOnHook, "power-on-hook", "", "command run when a clone is powered on, with name and IPv4")
	flag.StringVar(&o.identityHook, "identity-hook", "", "command run when a clone is made, with name, IPv4 and UUID")
	flag.Var(&o.addressOf, "address-of", "NAME=OTHER: clone NAME reports the address of clone OTHER (repeatable)")
	flag.BoolVar(&o.guestPosted, "guest-posted", false, "clones report the guest.net POSTed to /vsim/guest")
	flag.DurationVar(&o.rebootDown, "reboot-down", 0, "time the guest reports nothing after RebootGuest")
	flag.DurationVar(&o.sessionIdle, "session-idle", 0, "idle time after which a session ends")
	flag.StringVar(&o.ipPool, "ip-pool", "", "IPv4 addresses for clones, comma-separated")
	flag.DurationVar(&o.ipDelay, "ip-delay", 500*time.Millisecond, "delay before a clone reports its address")
	flag.BoolVar(&o.ipv6, "ipv6", false, "clones also report an IPv6 address")
	flag.BoolVar(&o.nicWithoutIP, "nic-without-ip", false, "clones get a first adapter without ipConfig")
	flag.BoolVar(&o.bridgeNIC, "bridge-nic", false, "clones report a container bridge (docker0) first")
	flag.BoolVar(&o.linkLocalFirst, "link-local-first", false, "a clone's adapter lists a link-local IPv4 address first")
	flag.DurationVar(&o.usableIPAfter, "usable-ip-after", 0, "delay of a clone's own address after its other addresses")
	flag.Var(&o.noIP, "no-ip", "clone name that never reports IPv4 (repeatable)")
	flag.DurationVar(&o.cloneDelay, "clone-delay", 0, "time a clone task runs")
	flag.Var(&o.cloneFail, "clone-fail", "clone name whose task fails (repeatable)")
	flag.Var(&o.destroyFail, "destroy-fail", "machine name whose Destroy_Task fails (repeatable)")
	flag.BoolVar(&o.esxRefuseClone, "esx-refuse-clone", false, "ESX: refuse CloneVM_Task with NotSupported")
	flag.BoolVar(&o.refuseClone, "refuse-clone", false, "refuse CloneVM_Task with NotSupported (any model)")
	flag.Var(&o.copyDiskFail, "copy-disk-fail", "disk copies to a path containing this fail (repeatable)")
	flag.DurationVar(&o.copyDelay, "copy-delay", 0, "time a disk copy task runs")
	flag.IntVar(&o.pageMax, "page-max", 0, "largest page of RetrievePropertiesEx")
	flag.IntVar(&o.pageFail, "page-fail", 0, "the Nth ContinueRetrievePropertiesEx fails")
	flag.BoolVar(&o.cancelFail, "cancel-fail", false, "CancelRetrievePropertiesEx fails")
	flag.BoolVar(&o.h2, "h2", false, "also offer HTTP/2 by ALPN")
	flag.BoolVar(&o.explicitTypes, "explicit-types", false, "device lists carry xsi:type on simple values")
	flag.BoolVar(&o.reverseAnswers, "reverse-answers", false, "RetrievePropertiesEx lists objects in reverse order")
	flag.BoolVar(&o.stdinExit, "stdin-exit", false, "exit when standard input closes")
	flag.Var(&o.templateExtra, "template-extra-config", "KEY=VALUE in the template's extraConfig (repeatable)")
	flag.StringVar(&o.placement, "placement", "", "JSON file of host folders, clusters, hosts, datastores and datastore clusters (VPX)")
	o.shaping.register()
	o.customization.register()
	o.tls.register()
	o.taskFaults.register()
	flag.Parse()
	o.model = strings.ToUpper(o.model)
	if o.model != "VPX" && o.model != "ESX" {
		log.Fatalf("-model must be VPX or ESX, not %q", o.model)
	}
	if o.model == "ESX" {
		o.datacenter = "ha-datacenter"
	}
	if len(o.datastores) == 0 {
		o.datastores = listFlag{"datastore1"}
	}
	return o
}

func main() {
	log.SetFlags(log.Ltime | log.Lmicroseconds)
	log.SetPrefix("vsim: ")
	o := parseFlags()

	started := time.Now()
	inv, err := buildInventory(o)
	if err != nil {
		log.Fatalf("building the inventory: %v", err)
	}
	tlsConfig, err := makeTLS(strings.Split(o.certHosts, ","), o.caOut, o.tls)
	if err != nil {
		inv.remove()
		log.Fatalf("certificate: %v", err)
	}

	// What the test server would offer by itself when none is set.
	tlsConfig.NextProtos = []string{"http/1.1"}
	if o.h2 {
		// The HTTP server serves h2 on its own once TLS offers it.
		tlsConfig.NextProtos = []string{"h2", "http/1.1"}
	}
	handshakes.hook(tlsConfig)
	svc := inv.model.Service
	svc.TLS = tlsConfig
	svc.Listen = &url.URL{Host: o.listen, User: url.UserPassword(o.user, o.password)}
	server := svc.NewServer()

	ext := newExtensions(o, inv)
	// No client knows the address before the line below, so the handler can be
	// swapped without a race.
	server.Config.Handler = ext.wrap(server.Config.Handler)

	addr := server.Listener.Addr().(*net.TCPAddr)
	log.Printf("%s model with %d machines ready in %v", o.model, inv.machines, time.Since(started).Round(time.Millisecond))
	fmt.Printf("VSIM_URL=https://%s/sdk\n", net.JoinHostPort(addr.IP.String(), fmt.Sprint(addr.Port)))
	os.Stdout.Sync()

	stop := make(chan os.Signal, 1)
	signal.Notify(stop, syscall.SIGTERM, syscall.SIGINT)
	if o.stdinExit {
		go func() {
			_, _ = io.Copy(io.Discard, bufio.NewReader(os.Stdin))
			stop <- syscall.SIGTERM
		}()
	}
	<-stop
	// Exit without waiting for open connections (a client may hold one):
	// the datastores are removed, and the process ends.
	ext.shutdown()
	inv.remove()
	os.Exit(0)
}
