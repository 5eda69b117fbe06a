package main

// Guest customization in a clone, as a vCenter does it: a standalone host
// refuses it (NotSupported), a nicSettingMap whose count differs from the
// machine's adapters fails the clone task (NicSettingMismatch), and once the
// clone runs, the machine's events tell the customization's course:
// CustomizationStartedEvent, then CustomizationSucceeded or a failure. After
// a success the guest reports the fixed address of the first adapter's
// setting instead of an -ip-pool address. Debian's govmomi simulator applies
// a customization only through CustomizeVM_Task and posts no such events;
// these events are kept here and served by QueryEvents.

import (
	"flag"
	"fmt"
	"log"
	"net/http"
	"reflect"
	"time"

	"github.com/vmware/govmomi/simulator"
	"github.com/vmware/govmomi/vim25/types"
)

type customizationOptions struct {
	fail     listFlag      // machine names whose customization fails
	failType string        // the failure event's type
	noReason bool          // failure events carry no reason (servers before API 7.0)
	silent   listFlag      // machine names whose customization never ends
	delay    time.Duration // from power-on to the start event, and from it to the end
}

func (c *customizationOptions) register() {
	flag.Var(&c.fail, "customization-fail", "machine whose guest customization fails (repeatable)")
	flag.StringVar(&c.failType, "customization-fail-type", "CustomizationNetworkSetupFailed",
		"event type of a failed customization")
	flag.BoolVar(&c.noReason, "customization-no-reason", false, "failure events carry no reason")
	flag.Var(&c.silent, "customization-silent", "machine whose guest customization starts and never ends (repeatable)")
	flag.DurationVar(&c.delay, "customization-delay", 300*time.Millisecond,
		"time to the start event after power-on, and from it to the end event")
}

// The failure event types a flag may name.
var customizationFailures = map[string]func(types.CustomizationFailed) types.BaseEvent{
	"CustomizationFailed": func(f types.CustomizationFailed) types.BaseEvent { return &f },
	"CustomizationNetworkSetupFailed": func(f types.CustomizationFailed) types.BaseEvent {
		return &types.CustomizationNetworkSetupFailed{CustomizationFailed: f}
	},
	"CustomizationLinuxIdentityFailed": func(f types.CustomizationFailed) types.BaseEvent {
		return &types.CustomizationLinuxIdentityFailed{CustomizationFailed: f}
	},
	"CustomizationUnknownFailure": func(f types.CustomizationFailed) types.BaseEvent {
		return &types.CustomizationUnknownFailure{CustomizationFailed: f}
	},
}

// customizationRecord is a clone's customization as /vsim/vms shows it.
type customizationRecord struct {
	HostName    string   `json:"host_name"`
	Domain      string   `json:"domain"`
	HwClockUTC  bool     `json:"hw_clock_utc"`
	DNSServers  []string `json:"dns_servers"`
	DNSSuffixes []string `json:"dns_suffixes"`
	Adapters    []string `json:"adapters"` // per adapter: "10.0.0.11/255.255.255.0 via 10.0.0.1", or "dhcp"
	FixedIP     string   `json:"fixed_ip"` // the first adapter's fixed address, "" for none
	State       string   `json:"state"`    // pending, started, succeeded or failed
}

// customizationSummary reads what a clone's customization sets.
func customizationSummary(spec *types.CustomizationSpec) *customizationRecord {
	rec := &customizationRecord{DNSServers: spec.GlobalIPSettings.DnsServerList,
		DNSSuffixes: spec.GlobalIPSettings.DnsSuffixList, Adapters: []string{}, State: "pending"}
	if prep, ok := spec.Identity.(*types.CustomizationLinuxPrep); ok {
		if name, ok := prep.HostName.(*types.CustomizationFixedName); ok {
			rec.HostName = name.Name
		}
		rec.Domain = prep.Domain
		rec.HwClockUTC = prep.HwClockUTC != nil && *prep.HwClockUTC
	}
	for i, m := range spec.NicSettingMap {
		switch ip := m.Adapter.Ip.(type) {
		case *types.CustomizationFixedIp:
			text := ip.IpAddress + "/" + m.Adapter.SubnetMask
			for _, g := range m.Adapter.Gateway {
				text += " via " + g
			}
			rec.Adapters = append(rec.Adapters, text)
			if i == 0 {
				rec.FixedIP = ip.IpAddress
			}
		case *types.CustomizationDhcpIpGenerator:
			rec.Adapters = append(rec.Adapters, "dhcp")
		default:
			rec.Adapters = append(rec.Adapters, fmt.Sprintf("%T", ip))
		}
	}
	return rec
}

// customizationRefusal is the fault a clone's customization meets before
// the machine is made: a machine whose adapters its nicSettingMap does not
// match, a Linux customization without a host name.
func customizationRefusal(vm *simulator.VirtualMachine, spec *types.CustomizationSpec) (types.BaseMethodFault, string) {
	nics := 0
	simulator.Map.WithLock(vm, func() {
		for _, d := range vm.Config.Hardware.Device {
			if _, ok := d.(types.BaseVirtualEthernetCard); ok {
				nics++
			}
		}
	})
	if len(spec.NicSettingMap) != nics {
		return &types.NicSettingMismatch{NumberOfNicsInSpec: int32(len(spec.NicSettingMap)), NumberOfNicsInVM: int32(nics)},
			fmt.Sprintf("The number of network adapter settings in the customization specification: %d does not "+
				"match the number of network adapters present in the virtual machine: %d.", len(spec.NicSettingMap), nics)
	}
	if prep, ok := spec.Identity.(*types.CustomizationLinuxPrep); ok && prep.HostName == nil {
		return &types.InvalidArgument{InvalidProperty: "spec.identity.hostName"},
			"A specified parameter was not correct: spec.identity.hostName"
	}
	return nil, ""
}

// noteCustomization keeps what a new clone's customization sets.
func (e *extensions) noteCustomization(ref types.ManagedObjectReference, spec *types.CustomizationSpec) {
	e.mu.Lock()
	e.customizations[ref] = customizationSummary(spec)
	e.mu.Unlock()
}

// customizationOf is the machine's customization, nil for none.
func (e *extensions) customizationOf(ref types.ManagedObjectReference) *customizationRecord {
	e.mu.Lock()
	defer e.mu.Unlock()
	if c := e.customizations[ref]; c != nil {
		copied := *c
		return &copied
	}
	return nil
}

// customize runs a clone's customization in its guest: the start event, a
// pause, then the end event (none with -customization-silent). It reports
// whether the customization succeeded.
func (e *extensions) customize(vm *simulator.VirtualMachine) bool {
	time.Sleep(e.o.customization.delay)
	if !e.customizationStep(vm, "started") {
		return false
	}
	time.Sleep(e.o.customization.delay)
	return e.customizationStep(vm, "ended")
}

// customizationStep posts the next event of a machine's customization
// (`step` "started" or "ended") unless it was posted already; for "ended"
// it reports whether the customization succeeded.
func (e *extensions) customizationStep(vm *simulator.VirtualMachine, step string) bool {
	var name string
	var arg types.VmEventArgument
	simulator.Map.WithLock(vm, func() {
		name = vm.Name
		arg = types.VmEventArgument{EntityEventArgument: types.EntityEventArgument{Name: vm.Name}, Vm: vm.Self}
	})
	e.mu.Lock()
	rec := e.customizations[vm.Self]
	if rec == nil {
		e.mu.Unlock()
		return true
	}
	c := e.o.customization
	var event types.BaseEvent
	base := types.CustomizationEvent{VmEvent: types.VmEvent{Event: types.Event{Vm: &arg, UserName: e.o.user}}}
	switch {
	case step == "started" && rec.State == "pending":
		base.FullFormattedMessage = "Started customization of VM " + name + ". Customization log located at " +
			"/var/log/vmware-imc/toolsDeployPkg.log in the guest OS."
		base.LogLocation = "/var/log/vmware-imc/toolsDeployPkg.log"
		event = &types.CustomizationStartedEvent{CustomizationEvent: base}
		rec.State = "started"
	case step == "ended" && rec.State == "started" && contains(c.silent, name):
	case step == "ended" && rec.State == "started" && contains(c.fail, name):
		failed := types.CustomizationFailed{CustomizationEvent: base}
		failed.FullFormattedMessage = "An error occurred while setting up network properties of the guest OS. " +
			"See the log file /var/log/vmware-imc/toolsDeployPkg.log in the guest OS for details."
		if !c.noReason {
			failed.Reason = "Customization of the guest operating system is not supported due to the given reason: " +
				"the network configuration of " + name + " failed on purpose"
		}
		event = customizationFailures[c.failType](failed)
		rec.State = "failed"
	case step == "ended" && rec.State == "started":
		base.FullFormattedMessage = "Customization of VM " + name + " succeeded. Customization log located at " +
			"/var/log/vmware-imc/toolsDeployPkg.log in the guest OS."
		event = &types.CustomizationSucceeded{CustomizationEvent: base}
		rec.State = "succeeded"
	}
	state := rec.State
	if event != nil {
		e.eventKey++
		ev := event.GetEvent()
		ev.Key = e.eventKey
		ev.ChainId = ev.Key
		ev.CreatedTime = time.Now()
		e.vmEvents = append(e.vmEvents, event)
	}
	e.mu.Unlock()
	if event != nil {
		log.Printf("%s: %s", name, reflect.TypeOf(event).Elem().Name())
	}
	return state == "succeeded" || (step == "started" && state == "started")
}

// queryEvents answers QueryEvents from the events kept here: those whose
// machine is the filter's entity (recursion "self"), of one of its
// eventTypeId types (a type or a base type of it), newest first, as a
// server's latest page is. A standalone host has no event history to query.
func (e *extensions) queryEvents(w http.ResponseWriter, req *types.QueryEvents) {
	if e.o.model == "ESX" {
		writeFault(w, "", &types.NotImplemented{})
		return
	}
	f := req.Filter
	var out []types.BaseEvent
	e.mu.Lock()
	for i := len(e.vmEvents) - 1; i >= 0; i-- {
		ev := e.vmEvents[i]
		if f.Entity != nil {
			vm := ev.GetEvent().Vm
			if vm == nil || vm.Vm != f.Entity.Entity || f.Entity.Recursion != types.EventFilterSpecRecursionOptionSelf {
				continue
			}
		}
		if len(f.EventTypeId) > 0 && !eventTypeIn(ev, f.EventTypeId) {
			continue
		}
		out = append(out, ev)
	}
	e.mu.Unlock()
	writeResult(w, &types.QueryEventsResponse{Returnval: out})
}

// eventTypeIn tells whether an event's type, or a type it derives from, is
// one of ids.
func eventTypeIn(ev types.BaseEvent, ids []string) bool {
	for t := reflect.TypeOf(ev).Elem(); ; {
		if contains(ids, t.Name()) {
			return true
		}
		if t.Kind() != reflect.Struct || t.NumField() == 0 || !t.Field(0).Anonymous {
			return false
		}
		t = t.Field(0).Type
	}
}
