package main

import (
	"bytes"
	"context"
	"encoding/xml"
	"fmt"
	"log"
	"net"
	"net/http"
	"os"
	"os/exec"
	"reflect"
	"sort"
	"strings"
	"sync"
	"time"

	"github.com/google/uuid"
	"github.com/vmware/govmomi/simulator"
	"github.com/vmware/govmomi/vim25/methods"
	"github.com/vmware/govmomi/vim25/soap"
	"github.com/vmware/govmomi/vim25/types"
)

// intercept answers the calls the harness handles itself. It reports whether
// it answered; otherwise the simulator does.
func (e *extensions) intercept(w http.ResponseWriter, r *http.Request, m *simulator.Method) bool {
	switch req := m.Body.(type) {
	case *types.RebootGuest:
		if e.authenticated(w, r, m) {
			e.rebootGuest(w, req)
		}
	case *types.CloneVM_Task:
		if e.authenticated(w, r, m) {
			e.cloneVM(w, req)
		}
	case *types.ReconfigVM_Task:
		if len(req.Spec.ExtraConfig) == 0 {
			return false
		}
		if e.authenticated(w, r, m) {
			e.reconfigure(w, req)
		}
	case *types.PowerOffVM_Task:
		return e.powerOff(w, r, m, req)
	case *types.CopyVirtualDisk_Task:
		fails := e.copyFails(req.DestName)
		if !fails && e.o.copyDelay == 0 {
			return false
		}
		if e.authenticated(w, r, m) {
			t := simulator.CreateTask(req.This, "copyVirtualDisk", nil)
			e.runTask(t, func() (types.AnyType, types.BaseMethodFault, string) {
				time.Sleep(e.o.copyDelay)
				if !fails {
					return e.copyNow(req)
				}
				return nil, &types.NoDiskSpace{
						FileFault: types.FileFault{File: req.DestName},
						Datastore: datastoreOf(req.DestName),
					},
					"There is not enough space on the file system for the selected operation."
			})
			writeResult(w, &types.CopyVirtualDisk_TaskResponse{Returnval: t.Self})
		}
	case *types.QueryEvents:
		if e.authenticated(w, r, m) {
			e.queryEvents(w, req)
		}
	case *types.Destroy_Task:
		vm, ok := simulator.Map.Get(req.This).(*simulator.VirtualMachine)
		if !ok || !contains(e.o.destroyFail, vm.Name) {
			return false
		}
		if e.authenticated(w, r, m) {
			t := simulator.CreateTask(req.This, "destroy", nil)
			file := vm.Config.Files.VmPathName
			e.runTask(t, func() (types.AnyType, types.BaseMethodFault, string) {
				return nil, &types.FileLocked{FileFault: types.FileFault{File: file}},
					"Unable to access file " + file + " since it is locked"
			})
			writeResult(w, &types.Destroy_TaskResponse{Returnval: t.Self})
		}
	case *types.RecommendDatastores:
		if req.StorageSpec.PodSelectionSpec.StoragePod == nil {
			return false
		}
		if e.authenticated(w, r, m) {
			e.recommendDatastores(w, req)
		}
	case *types.ReconfigureComputeResource_Task:
		if _, ok := simulator.Map.Get(req.This).(*simulator.ClusterComputeResource); !ok {
			return false
		}
		if e.authenticated(w, r, m) {
			e.reconfigureCluster(w, req)
		}
	case *types.ContinueRetrievePropertiesEx:
		if e.authenticated(w, r, m) {
			e.continuePages(w, r, req)
		}
	case *types.CancelRetrievePropertiesEx:
		if e.authenticated(w, r, m) {
			e.cancelPages(w, r, req)
		}
	default:
		return false
	}
	return true
}

// authenticated answers NotAuthenticated, as the simulator does, when the
// call carries no session cookie of a logged-in session.
func (e *extensions) authenticated(w http.ResponseWriter, r *http.Request, m *simulator.Method) bool {
	key := sessionKey(r)
	e.mu.Lock()
	defer e.mu.Unlock()
	for _, s := range e.sessions {
		if s.Key == key {
			return true
		}
	}
	writeNotAuthenticated(w, m.This)
	return false
}

func contains(list []string, name string) bool {
	for _, n := range list {
		if n == name {
			return true
		}
	}
	return false
}

// copyNow copies the disk as the simulator does (its task runs to its end
// before it answers) and tells how that task ended.
func (e *extensions) copyNow(req *types.CopyVirtualDisk_Task) (types.AnyType, types.BaseMethodFault, string) {
	vdm, ok := simulator.Map.Get(req.This).(*simulator.VirtualDiskManager)
	if !ok {
		return nil, &types.ManagedObjectNotFound{Obj: req.This}, "The object has already been deleted or has not been completely created"
	}
	body := vdm.CopyVirtualDiskTask(nil, req).(*methods.CopyVirtualDisk_TaskBody)
	task := simulator.Map.Get(body.Res.Returnval).(*simulator.Task)
	var info types.TaskInfo
	simulator.Map.WithLock(task, func() { info = task.Info })
	if info.Error != nil {
		return nil, info.Error.Fault, info.Error.LocalizedMessage
	}
	return nil, nil, ""
}

func (e *extensions) copyFails(dest string) bool {
	for _, n := range e.o.copyDiskFail {
		if strings.Contains(dest, n) {
			return true
		}
	}
	return false
}

// datastoreOf returns "ds" of a datastore path "[ds] dir/file".
func datastoreOf(path string) string {
	if strings.HasPrefix(path, "[") {
		if i := strings.Index(path, "]"); i > 0 {
			return path[1:i]
		}
	}
	return ""
}

func vmOf(w http.ResponseWriter, ref types.ManagedObjectReference) *simulator.VirtualMachine {
	vm, ok := simulator.Map.Get(ref).(*simulator.VirtualMachine)
	if !ok {
		writeFault(w, "The object has already been deleted or has not been completely created",
			&types.ManagedObjectNotFound{Obj: ref})
		return nil
	}
	return vm
}

// setTask changes a task's properties under its lock, as the simulator does.
func setTask(t *simulator.Task, changes ...types.PropertyChange) {
	simulator.Map.WithLock(t, func() { simulator.Map.Update(t, changes) })
}

// runTask runs work in the background; the task is "running" meanwhile and
// ends in "success" with the result or in "error" with the fault and its
// message.
func (e *extensions) runTask(t *simulator.Task, work func() (types.AnyType, types.BaseMethodFault, string)) {
	setTask(t,
		types.PropertyChange{Name: "info.startTime", Val: time.Now()},
		types.PropertyChange{Name: "info.state", Val: types.TaskInfoStateRunning})
	go func() {
		res, fault, msg := work()
		if fault != nil {
			setTask(t,
				types.PropertyChange{Name: "info.completeTime", Val: time.Now()},
				types.PropertyChange{Name: "info.state", Val: types.TaskInfoStateError},
				types.PropertyChange{Name: "info.error", Val: types.LocalizedMethodFault{Fault: fault, LocalizedMessage: msg}})
			return
		}
		setTask(t,
			types.PropertyChange{Name: "info.completeTime", Val: time.Now()},
			types.PropertyChange{Name: "info.state", Val: types.TaskInfoStateSuccess},
			types.PropertyChange{Name: "info.result", Val: res})
	}()
}

// cloneVM answers CloneVM_Task at once with a running task, as a real server
// does (the simulator finishes the clone before it answers). The clone
// itself is the simulator's, followed by what it leaves out: the template's
// extraConfig, new MAC addresses, powering on when the clone request asks,
// and guest addresses. A clone left powered off gets the address taken for
// it here when it is powered on.
func (e *extensions) cloneVM(w http.ResponseWriter, req *types.CloneVM_Task) {
	vm := vmOf(w, req.This)
	if vm == nil {
		return
	}
	if (e.o.model == "ESX" && e.o.esxRefuseClone) || e.o.refuseClone {
		writeFault(w, "The operation is not supported on the object.", &types.NotSupported{})
		return
	}
	if req.Spec.Customization != nil && e.o.model == "ESX" {
		writeFault(w, "The operation is not supported on the object.", &types.NotSupported{})
		return
	}
	fails := contains(e.o.cloneFail, req.Name)
	ip := ""
	if c := req.Spec.Customization; c != nil {
		// The guest takes the address its customization sets.
		ip = customizationSummary(c).FixedIP
	} else if !fails && !contains(e.o.noIP, req.Name) {
		ip = e.nextIP()
	}
	req.Name = e.serverName(req.Name)
	t := simulator.CreateTask(vm, "cloneVm", nil)
	// Named as a real server names it, with the source machine's name.
	var source string
	simulator.Map.WithLock(vm, func() { source = vm.Name })
	simulator.Map.WithLock(t, func() {
		t.Info.Name, t.Info.DescriptionId, t.Info.EntityName = "CloneVM_Task", "VirtualMachine.clone", source
	})
	clone := e.cloneStarted(req.Name)
	e.runTask(t, func() (res types.AnyType, fault types.BaseMethodFault, msg string) {
		defer func() { e.cloneEnded(clone, fault == nil) }()
		time.Sleep(e.o.cloneDelay)
		if fails {
			reason := "Clone of " + req.Name + " failed on purpose"
			return nil, &types.SystemError{Reason: reason}, "A general system error occurred: " + reason
		}
		ref, fault, msg := e.cloneNow(vm, req)
		if fault != nil {
			return nil, fault, msg
		}
		if req.Spec.PowerOn {
			e.ensureGuest(ref, ip)
		} else {
			e.mu.Lock()
			e.reserved[ref] = ip
			e.mu.Unlock()
		}
		return ref, nil, ""
	})
	writeResult(w, &types.CloneVM_TaskResponse{Returnval: t.Self})
}

// cloneStarted records a clone task as running and returns its index.
func (e *extensions) cloneStarted(name string) int {
	e.mu.Lock()
	defer e.mu.Unlock()
	e.clones = append(e.clones, cloneRecord{Name: name, Start: time.Now().UnixNano(), State: "running"})
	return len(e.clones) - 1
}

// cloneEnded records the end of a clone task, before its state changes.
func (e *extensions) cloneEnded(i int, ok bool) {
	e.mu.Lock()
	defer e.mu.Unlock()
	e.clones[i].End = time.Now().UnixNano()
	e.clones[i].State = map[bool]string{true: "success", false: "error"}[ok]
}

// machineNamed returns the machine of this name directly in the folder, as
// the server's duplicate-name check sees it (the simulator has none).
func (e *extensions) machineNamed(folder types.ManagedObjectReference, name string) *types.ManagedObjectReference {
	for _, c := range childrenOf(folder) {
		if c.Type == "VirtualMachine" && entityName(c) == name {
			found := c
			return &found
		}
	}
	return nil
}

func (e *extensions) nextIP() string {
	e.mu.Lock()
	defer e.mu.Unlock()
	if e.ipNext >= len(e.ipPool) {
		if len(e.ipPool) > 0 {
			log.Printf("address pool used up")
		}
		return ""
	}
	e.ipNext++
	return e.ipPool[e.ipNext-1]
}

// cloneNow runs the simulator's own clone through its in-process client,
// after the duplicate-name check a real server makes.
// The simulator's clone shares the template's device objects with the new
// machine (and rewrites the template's disk paths); the template is given
// copies for the clone to take, and keeps its own.
func (e *extensions) cloneNow(vm *simulator.VirtualMachine, req *types.CloneVM_Task) (types.ManagedObjectReference, types.BaseMethodFault, string) {
	e.cloneMu.Lock()
	if other := e.machineNamed(req.Folder, req.Name); other != nil {
		e.cloneMu.Unlock()
		return types.ManagedObjectReference{}, &types.DuplicateName{Name: req.Name, Object: *other},
			fmt.Sprintf("The name '%s' already exists.", req.Name)
	}
	if fault, msg := shapeRefusal(vm, &req.Spec); fault != nil {
		e.cloneMu.Unlock()
		return types.ManagedObjectReference{}, fault, msg
	}
	if c := req.Spec.Customization; c != nil {
		if fault, msg := customizationRefusal(vm, c); fault != nil {
			e.cloneMu.Unlock()
			return types.ManagedObjectReference{}, fault, msg
		}
	}
	where, fault, msg := placeClone(vm, &req.Spec)
	if fault != nil {
		e.cloneMu.Unlock()
		return types.ManagedObjectReference{}, fault, msg
	}
	var saved []types.BaseVirtualDevice
	simulator.Map.WithLock(vm, func() {
		saved = vm.Config.Hardware.Device
		vm.Config.Hardware.Device = deepCopy(saved).([]types.BaseVirtualDevice)
	})
	spec := req.Spec
	powerOn := spec.PowerOn
	spec.PowerOn = false
	spec.Customization = nil
	inner := &types.CloneVM_Task{This: req.This, Folder: req.Folder, Name: req.Name, Spec: spec}
	var res *types.CloneVM_TaskResponse
	var err error
	onHost(vm, where.host, func() { res, err = methods.CloneVM_Task(context.Background(), e.inv.client, inner) })
	simulator.Map.WithLock(vm, func() { vm.Config.Hardware.Device = saved })
	e.cloneMu.Unlock()
	if err != nil {
		return types.ManagedObjectReference{}, faultOf(err), err.Error()
	}
	task := simulator.Map.Get(res.Returnval).(*simulator.Task)
	var info types.TaskInfo
	simulator.Map.WithLock(task, func() { info = task.Info })
	if info.Error != nil {
		return types.ManagedObjectReference{}, info.Error.Fault, info.Error.LocalizedMessage
	}
	ref := info.Result.(types.ManagedObjectReference)
	if fault, msg := e.shapeClone(vm, &req.Spec, ref); fault != nil {
		return types.ManagedObjectReference{}, fault, msg
	}
	cloneExtraConfig(vm, &req.Spec, ref)
	e.newMACs(ref)
	if c := req.Spec.Customization; c != nil {
		e.noteCustomization(ref, c)
	}
	newUUID(ref)
	if powerOn {
		if _, err := methods.PowerOnVM_Task(context.Background(), e.inv.client, &types.PowerOnVM_Task{This: ref}); err != nil {
			return types.ManagedObjectReference{}, faultOf(err), err.Error()
		}
	}
	return ref, nil, ""
}

func faultOf(err error) types.BaseMethodFault {
	if soap.IsVimFault(err) {
		return soap.ToVimFault(err)
	}
	return &types.SystemError{Reason: err.Error()}
}

// newMACs gives each network adapter of a clone whose address the server
// makes (addressType generated, or assigned by an earlier copy) an address
// of its own, as vCenter does; a manual address stays.
func (e *extensions) newMACs(ref types.ManagedObjectReference) {
	vm := simulator.Map.Get(ref).(*simulator.VirtualMachine)
	simulator.Map.WithLock(vm, func() {
		generatedAdapters(vm, func(card *types.VirtualEthernetCard) {
			n := e.nextMAC()
			mac := fmt.Sprintf("00:50:56:%02x:%02x:%02x", byte(n>>16)|0x10, byte(n>>8), byte(n))
			setGuestMAC(vm, card, mac)
			card.MacAddress = mac
			card.AddressType = string(types.VirtualEthernetCardMacTypeAssigned)
		})
	})
}

// newUUID gives a clone a firmware UUID of its own, as vCenter does (the
// simulator derives it from the machine's path).
func newUUID(ref types.ManagedObjectReference) {
	vm := simulator.Map.Get(ref).(*simulator.VirtualMachine)
	simulator.Map.WithLock(vm, func() {
		vm.Config.Uuid = uuid.New().String()
		vm.Summary.Config.Uuid = vm.Config.Uuid
	})
}

// reportedAddress is the address a machine reports: its own, or with
// -address-of NAME=OTHER the one the clone OTHER was given.
func (e *extensions) reportedAddress(name, own string) string {
	for _, pair := range e.o.addressOf {
		this, other, ok := strings.Cut(pair, "=")
		if !ok || this != name {
			continue
		}
		vm := e.cloneNamed(other)
		if vm == nil {
			log.Printf("-address-of %s: no clone named %q", pair, other)
			return own
		}
		e.mu.Lock()
		ip := e.guests[vm.Self]
		e.mu.Unlock()
		return ip
	}
	return own
}

// ensureGuest has a machine made at run time report its guest addresses
// once it is powered on and the address delay has passed. ip is the IPv4
// address to report ("" for none); an adapter that guestinfo.metadata gives
// a fixed address reports that one instead, and the first such address is
// the one the power-on hook's guest is booted at. Each machine is
// handled once. With -guest-posted the machine reports what its guest's
// agent says instead (POST /vsim/guest), and ip only names the guest the
// power-on hook boots.
func (e *extensions) ensureGuest(ref types.ManagedObjectReference, ip string) {
	e.mu.Lock()
	if _, done := e.guests[ref]; done {
		e.mu.Unlock()
		return
	}
	e.guests[ref] = ip
	e.mu.Unlock()
	vm, ok := simulator.Map.Get(ref).(*simulator.VirtualMachine)
	if !ok {
		return
	}
	var static map[string]staticAddress
	simulator.Map.WithLock(vm, func() { static = staticAddresses(vm) })
	reached := ip
	for _, mac := range cloneMACs(vm) {
		if s, ok := static[strings.ToLower(mac)]; ok {
			reached = s.address
			break
		}
	}
	var name, id string
	simulator.Map.WithLock(vm, func() { name, id = vm.Name, vm.Config.Uuid })
	if e.o.identityHook != "" && reached != "" {
		// Before the address is reported: the guest holds its identity
		// by the time anyone can log in.
		cmd := exec.Command(e.o.identityHook, name, reached, id)
		cmd.Stdout, cmd.Stderr = os.Stderr, os.Stderr
		if err := cmd.Run(); err != nil {
			log.Printf("identity hook for %s: %v", name, err)
		}
	}
	if e.o.powerOnHook != "" && reached != "" {
		e.runHook("power-on hook", e.o.powerOnHook, append([]string{name, reached}, cloneMACs(vm)...)...)
	}
	ip = e.reportedAddress(name, ip)
	if e.o.guestPosted {
		return
	}
	go func() {
		if e.customizationOf(ref) != nil && !e.customize(vm) {
			return
		}
		time.Sleep(e.o.ipDelay)
		if e.o.usableIPAfter > 0 && reached != "" {
			simulator.Map.WithLock(vm, func() { e.fillGuest(vm, ip, static, false) })
			time.Sleep(e.o.usableIPAfter)
		}
		simulator.Map.WithLock(vm, func() { e.fillGuest(vm, ip, static, true) })
	}()
}

// runHook runs "cmd name ip [more...]" in the background; its output goes to
// the log.
func (e *extensions) runHook(what, command string, args ...string) {
	name := args[0]
	cmd := exec.Command(command, args...)
	cmd.Stdout, cmd.Stderr = os.Stderr, os.Stderr
	if err := cmd.Start(); err != nil {
		log.Printf("%s: %v", what, err)
		return
	}
	e.hooks.Add(1)
	go func() {
		defer e.hooks.Done()
		if err := cmd.Wait(); err != nil {
			log.Printf("%s for %s: %v", what, name, err)
		}
	}()
}

// fillGuest sets guest.net as VMware Tools reports it: per adapter its MAC
// and its addresses both in ipAddress and in ipConfig.ipAddress. The first
// adapter reports ip, or an adapter its fixed address from `static`; with
// usable false these are left out (they come later).
func (e *extensions) fillGuest(vm *simulator.VirtualMachine, ip string, static map[string]staticAddress, usable bool) {
	if vm.Runtime.PowerState != types.VirtualMachinePowerStatePoweredOn {
		return
	}
	var net []types.GuestNicInfo
	if e.o.nicWithoutIP {
		net = append(net, types.GuestNicInfo{
			Network: "", MacAddress: "00:50:56:00:00:01", Connected: true, DeviceConfigId: -1,
		})
	}
	if e.o.bridgeNIC {
		// An interface the guest made itself: not one of the machine's
		// virtual adapters, so no device key and no network.
		bridge := []types.NetIpConfigInfoIpAddress{
			{IpAddress: "172.17.0.1", PrefixLength: 16, State: string(types.NetIpConfigInfoIpAddressStatusPreferred)},
			{IpAddress: "fe80::42:acff:fe11:1", PrefixLength: 64, State: string(types.NetIpConfigInfoIpAddressStatusPreferred)},
		}
		info := types.GuestNicInfo{
			MacAddress: "02:42:ac:11:00:01", Connected: true, DeviceConfigId: -1,
			IpConfig: &types.NetIpConfigInfo{IpAddress: bridge},
		}
		for _, a := range bridge {
			info.IpAddress = append(info.IpAddress, a.IpAddress)
		}
		net = append(net, info)
	}
	primary := ""
	for i, d := range vm.Config.Hardware.Device {
		nic, ok := d.(types.BaseVirtualEthernetCard)
		if !ok {
			continue
		}
		card := nic.GetVirtualEthernetCard()
		info := types.GuestNicInfo{
			Network: "VM Network", MacAddress: card.MacAddress, Connected: true, DeviceConfigId: card.Key,
			IpConfig: &types.NetIpConfigInfo{},
		}
		var addrs []types.NetIpConfigInfoIpAddress
		if e.o.ipv6 || ip == "" || !usable {
			addrs = append(addrs, types.NetIpConfigInfoIpAddress{
				IpAddress: fmt.Sprintf("fe80::250:56ff:fe%02x:%02x%02x", i, len(net), i), PrefixLength: 64,
				State: string(types.NetIpConfigInfoIpAddressStatusPreferred),
			})
		}
		if e.o.linkLocalFirst && primary == "" {
			addrs = append(addrs, types.NetIpConfigInfoIpAddress{
				IpAddress: fmt.Sprintf("169.254.1.%d", 1+len(net)), PrefixLength: 16,
				State: string(types.NetIpConfigInfoIpAddressStatusPreferred),
			})
		}
		if s, ok := static[strings.ToLower(card.MacAddress)]; ok {
			if usable {
				addrs = append(addrs, types.NetIpConfigInfoIpAddress{
					IpAddress: s.address, PrefixLength: s.prefix, State: string(types.NetIpConfigInfoIpAddressStatusPreferred),
				})
				if primary == "" {
					primary = s.address
				}
			}
		} else if ip != "" && usable && primary == "" {
			addrs = append(addrs, types.NetIpConfigInfoIpAddress{
				IpAddress: ip, PrefixLength: 8, State: string(types.NetIpConfigInfoIpAddressStatusPreferred),
			})
			primary = ip
		}
		for _, a := range addrs {
			info.IpAddress = append(info.IpAddress, a.IpAddress)
		}
		info.IpConfig.IpAddress = addrs
		net = append(net, info)
	}
	vm.Guest.Net = net
	toolsRunning(vm, primary)
	log.Printf("%s reports guest address %q", vm.Name, primary)
}

// toolsRunning marks a machine's tools as running and reporting `primary`
// as its address, in guest and in the summary alike.
func toolsRunning(vm *simulator.VirtualMachine, primary string) {
	vm.Guest.IpAddress = primary
	vm.Guest.ToolsRunningStatus = string(types.VirtualMachineToolsRunningStatusGuestToolsRunning)
	vm.Guest.ToolsStatus = types.VirtualMachineToolsStatusToolsOk
	vm.Guest.GuestState = "running"
	vm.Summary.Guest = &types.VirtualMachineGuestSummary{
		GuestId: vm.Guest.GuestId, IpAddress: primary, ToolsRunningStatus: vm.Guest.ToolsRunningStatus,
		ToolsStatus: vm.Guest.ToolsStatus,
	}
}

// ipv4Of returns the first IPv4 address in a machine's guest.net that is
// on one of its virtual adapters and not link-local: the address a guest
// is reached at.
func ipv4Of(vm *simulator.VirtualMachine) string {
	for _, n := range vm.Guest.Net {
		if n.IpConfig == nil || n.DeviceConfigId < 0 {
			continue
		}
		for _, a := range n.IpConfig.IpAddress {
			if ip := net.ParseIP(a.IpAddress); ip != nil && ip.To4() != nil && !ip.IsLinkLocalUnicast() {
				return a.IpAddress
			}
		}
	}
	return ""
}

// rebootGuest answers RebootGuest at once, as a real server does, and runs
// the hook that restarts the fake guest in the background.
func (e *extensions) rebootGuest(w http.ResponseWriter, req *types.RebootGuest) {
	vm := vmOf(w, req.This)
	if vm == nil {
		return
	}
	var name, ip string
	var state types.VirtualMachinePowerState
	var tools string
	simulator.Map.WithLock(vm, func() {
		name, state, ip = vm.Name, vm.Runtime.PowerState, ipv4Of(vm)
		tools = vm.Guest.ToolsRunningStatus
	})
	if state != types.VirtualMachinePowerStatePoweredOn {
		writeFault(w, fmt.Sprintf("The attempted operation cannot be performed in the current state (%s).", powerStateText(state)),
			&types.InvalidPowerState{RequestedState: types.VirtualMachinePowerStatePoweredOn, ExistingState: state})
		return
	}
	if tools != string(types.VirtualMachineToolsRunningStatusGuestToolsRunning) {
		writeFault(w, "Cannot complete operation because VMware Tools is not running in this virtual machine.",
			&types.ToolsUnavailable{})
		return
	}
	e.mu.Lock()
	e.reboots = append(e.reboots, rebootRecord{Name: name, IP: ip, Time: time.Now().UTC()})
	e.mu.Unlock()
	log.Printf("RebootGuest %s (%s)", name, ip)
	if e.o.rebootDown > 0 {
		e.guestDown(vm)
	}
	if e.o.rebootHook != "" {
		e.runHook("reboot hook", e.o.rebootHook, name, ip)
	}
	writeResult(w, &types.RebootGuestResponse{})
}

// guestDown has a rebooting guest report no tools and no addresses for
// -reboot-down, then what it reported before.
func (e *extensions) guestDown(vm *simulator.VirtualMachine) {
	var saved types.GuestInfo
	simulator.Map.WithLock(vm, func() {
		saved = *vm.Guest
		vm.Guest.Net = nil
		vm.Guest.IpAddress = ""
		vm.Guest.ToolsRunningStatus = string(types.VirtualMachineToolsRunningStatusGuestToolsNotRunning)
		vm.Guest.ToolsStatus = types.VirtualMachineToolsStatusToolsNotRunning
	})
	go func() {
		time.Sleep(e.o.rebootDown)
		simulator.Map.WithLock(vm, func() {
			if vm.Runtime.PowerState == types.VirtualMachinePowerStatePoweredOn {
				*vm.Guest = saved
			}
		})
	}()
}

func powerStateText(s types.VirtualMachinePowerState) string {
	switch s {
	case types.VirtualMachinePowerStatePoweredOff:
		return "Powered off"
	case types.VirtualMachinePowerStateSuspended:
		return "Suspended"
	}
	return "Powered on"
}

// powerOnAfter is called when PowerOnVM_Task succeeded: a machine made at
// run time (a clone left powered off, or one CreateVM_Task made, as on a
// host that cannot clone) then gets its guest addresses like a clone.
func (e *extensions) powerOnAfter(ref types.ManagedObjectReference) {
	if e.inv.initial[ref] {
		return
	}
	vm, ok := simulator.Map.Get(ref).(*simulator.VirtualMachine)
	if !ok {
		return
	}
	e.mu.Lock()
	_, done := e.guests[ref]
	e.mu.Unlock()
	if done {
		return
	}
	e.mu.Lock()
	ip, cloned := e.reserved[ref]
	e.mu.Unlock()
	if !cloned {
		var name string
		simulator.Map.WithLock(vm, func() { name = vm.Name })
		if !contains(e.o.noIP, name) {
			ip = e.nextIP()
		}
	}
	e.ensureGuest(ref, ip)
}

// pendingPages holds what is left of a paged RetrievePropertiesEx result.
type pendingPages struct {
	session string
	objects [][]byte
	max     int
}

// firstPage cuts a RetrievePropertiesEx answer down to the page size the
// client asked for (or -page-max) and keeps the rest under a token, as real
// servers do; the simulator itself never pages.
func (e *extensions) firstPage(r *http.Request, m *simulator.Method, out []byte) []byte {
	req, ok := m.Body.(*types.RetrievePropertiesEx)
	if !ok {
		return out
	}
	max := int(req.Options.MaxObjects)
	if e.o.pageMax > 0 && (max <= 0 || max > e.o.pageMax) {
		max = e.o.pageMax
	}
	if max <= 0 || bytes.Count(out, []byte("<objects>")) <= max {
		return out
	}
	start, end, objs := splitObjects(out)
	if len(objs) <= max {
		return out
	}
	token := e.newToken(&pendingPages{session: sessionKey(r), objects: objs[max:], max: max})
	var b bytes.Buffer
	b.Write(out[:start])
	b.WriteString("<token>" + token + "</token>")
	for _, o := range objs[:max] {
		b.Write(o)
	}
	b.Write(out[end:])
	return b.Bytes()
}

func (e *extensions) newToken(p *pendingPages) string {
	e.mu.Lock()
	defer e.mu.Unlock()
	e.tokenNext++
	token := fmt.Sprint(e.tokenNext)
	e.pages[token] = p
	return token
}

func (e *extensions) continuePages(w http.ResponseWriter, r *http.Request, req *types.ContinueRetrievePropertiesEx) {
	e.mu.Lock()
	e.continues++
	p := e.pages[req.Token]
	if p == nil || p.session != sessionKey(r) {
		e.mu.Unlock()
		writeFault(w, "A specified parameter was not correct: token", &types.InvalidArgument{InvalidProperty: "token"})
		return
	}
	if e.continues == e.o.pageFail {
		e.mu.Unlock()
		reason := "Reading page failed on purpose"
		writeFault(w, "A general system error occurred: "+reason, &types.SystemError{Reason: reason})
		return
	}
	delete(e.pages, req.Token)
	e.mu.Unlock()
	n := p.max
	if n > len(p.objects) {
		n = len(p.objects)
	}
	page := p.objects[:n]
	p.objects = p.objects[n:]
	var b bytes.Buffer
	b.WriteString("<returnval>")
	if len(p.objects) > 0 {
		b.WriteString("<token>" + e.newToken(p) + "</token>")
	}
	for _, o := range page {
		b.Write(o)
	}
	b.WriteString("</returnval>")
	writeRaw(w, "ContinueRetrievePropertiesExResponse", b.Bytes())
}

// cancelPages drops a paged result, unless -cancel-fail refuses to. A token
// that is not held (of another session, or used up) is an InvalidArgument.
func (e *extensions) cancelPages(w http.ResponseWriter, r *http.Request, req *types.CancelRetrievePropertiesEx) {
	e.mu.Lock()
	p := e.pages[req.Token]
	if p == nil || p.session != sessionKey(r) {
		e.mu.Unlock()
		writeFault(w, "A specified parameter was not correct: token", &types.InvalidArgument{InvalidProperty: "token"})
		return
	}
	if e.o.cancelFail {
		e.mu.Unlock()
		reason := "Cancelling failed on purpose"
		writeFault(w, "A general system error occurred: "+reason, &types.SystemError{Reason: reason})
		return
	}
	delete(e.pages, req.Token)
	e.mu.Unlock()
	writeResult(w, &types.CancelRetrievePropertiesExResponse{})
}

// pagesRecord is one held paged result as /vsim/pages shows it.
type pagesRecord struct {
	Token   string `json:"token"`
	Session string `json:"session"`
	Left    int    `json:"left"` // objects not yet sent
}

func (e *extensions) heldPages() []pagesRecord {
	e.mu.Lock()
	defer e.mu.Unlock()
	out := []pagesRecord{}
	for t, p := range e.pages {
		out = append(out, pagesRecord{Token: t, Session: p.session, Left: len(p.objects)})
	}
	sort.Slice(out, func(i, j int) bool { return out[i].Token < out[j].Token })
	return out
}

// splitObjects finds the objects elements of a RetrieveResult (Envelope >
// Body > Response > returnval > objects) and returns their bytes and the
// span they cover.
func splitObjects(out []byte) (start, end int, objs [][]byte) {
	d := xml.NewDecoder(bytes.NewReader(out))
	depth := 0
	objStart := 0
	start = -1
	for {
		before := int(d.InputOffset())
		tok, err := d.Token()
		if err != nil {
			break
		}
		switch t := tok.(type) {
		case xml.StartElement:
			depth++
			if depth == 5 && t.Name.Local == "objects" {
				objStart = before
				if start < 0 {
					start = before
				}
			}
		case xml.EndElement:
			if depth == 5 && t.Name.Local == "objects" {
				end = int(d.InputOffset())
				objs = append(objs, out[objStart:end])
			}
			depth--
		}
	}
	return start, end, objs
}

// deepCopy copies a value with everything it points to.
func deepCopy(v interface{}) interface{} {
	return copyValue(reflect.ValueOf(v)).Interface()
}

var refTypes sync.Map // reflect.Type -> bool: whether values of the type hold references

// holdsRefs reports whether a value of type t can point to shared data (and
// so needs copying beyond a plain assignment).
func holdsRefs(t reflect.Type) bool {
	if v, ok := refTypes.Load(t); ok {
		return v.(bool)
	}
	refTypes.Store(t, true) // while t is being looked at (recursive types)
	refs := false
	switch t.Kind() {
	case reflect.Ptr, reflect.Interface, reflect.Slice, reflect.Map, reflect.Chan, reflect.Func, reflect.UnsafePointer:
		refs = true
	case reflect.Array:
		refs = holdsRefs(t.Elem())
	case reflect.Struct:
		for i := 0; i < t.NumField(); i++ {
			if holdsRefs(t.Field(i).Type) {
				refs = true
				break
			}
		}
	}
	refTypes.Store(t, refs)
	return refs
}

func copyValue(v reflect.Value) reflect.Value {
	if !holdsRefs(v.Type()) {
		return v
	}
	switch v.Kind() {
	case reflect.Ptr:
		if v.IsNil() {
			return v
		}
		n := reflect.New(v.Type().Elem())
		n.Elem().Set(copyValue(v.Elem()))
		return n
	case reflect.Interface:
		if v.IsNil() {
			return v
		}
		n := reflect.New(v.Type()).Elem()
		n.Set(copyValue(v.Elem()))
		return n
	case reflect.Slice:
		if v.IsNil() {
			return v
		}
		n := reflect.MakeSlice(v.Type(), v.Len(), v.Len())
		if !holdsRefs(v.Type().Elem()) {
			reflect.Copy(n, v)
			return n
		}
		for i := 0; i < v.Len(); i++ {
			n.Index(i).Set(copyValue(v.Index(i)))
		}
		return n
	case reflect.Struct:
		n := reflect.New(v.Type()).Elem()
		n.Set(v)
		for i := 0; i < v.NumField(); i++ {
			if f := n.Field(i); f.CanSet() && holdsRefs(f.Type()) {
				f.Set(copyValue(v.Field(i)))
			}
		}
		return n
	}
	return v
}
