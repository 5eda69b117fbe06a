package main

import (
	"fmt"
	"regexp"

	"github.com/vmware/govmomi/simulator"
	"github.com/vmware/govmomi/vim25/types"
)

// A standalone host gives a network adapter whose address it generates
// (addressType generated) that address only at the machine's first
// power-on; until then macAddress is unset. The simulator invents one at
// once, which would hide a client that reads it too early, so on the ESX
// model a machine CreateVM_Task made loses its generated addresses, and
// gets them when it is powered on. Addresses set by hand (manual) stay.

var taskReturnval = regexp.MustCompile(`<returnval type="Task">([^<]+)</returnval>`)

// createdVM is the machine a successful CreateVM_Task answer's task made.
func createdVM(out []byte) (types.ManagedObjectReference, bool) {
	m := taskReturnval.FindSubmatch(out)
	if m == nil {
		return types.ManagedObjectReference{}, false
	}
	task, ok := simulator.Map.Get(types.ManagedObjectReference{Type: "Task", Value: string(m[1])}).(*simulator.Task)
	if !ok {
		return types.ManagedObjectReference{}, false
	}
	var info types.TaskInfo
	simulator.Map.WithLock(task, func() { info = task.Info })
	ref, ok := info.Result.(types.ManagedObjectReference)
	return ref, ok && info.State == types.TaskInfoStateSuccess
}

// nextMAC counts the addresses made, so that no two are the same.
func (e *extensions) nextMAC() int {
	e.mu.Lock()
	defer e.mu.Unlock()
	e.macNext++
	return e.macNext
}

// generatedAdapters calls each for every adapter of the machine whose
// address the server makes (any but a manual one).
func generatedAdapters(vm *simulator.VirtualMachine, each func(card *types.VirtualEthernetCard)) {
	for _, d := range vm.Config.Hardware.Device {
		nic, ok := d.(types.BaseVirtualEthernetCard)
		if !ok {
			continue
		}
		card := nic.GetVirtualEthernetCard()
		if card.AddressType == string(types.VirtualEthernetCardMacTypeManual) {
			continue
		}
		each(card)
	}
}

// setGuestMAC keeps guest.net's entry of the adapter in step.
func setGuestMAC(vm *simulator.VirtualMachine, card *types.VirtualEthernetCard, mac string) {
	for i := range vm.Guest.Net {
		if vm.Guest.Net[i].DeviceConfigId == card.Key {
			vm.Guest.Net[i].MacAddress = mac
		}
	}
}

// unsetGeneratedMACs follows a CreateVM_Task answer on the ESX model.
func (e *extensions) unsetGeneratedMACs(out []byte) {
	if e.o.model != "ESX" {
		return
	}
	ref, ok := createdVM(out)
	if !ok {
		return
	}
	vm, ok := simulator.Map.Get(ref).(*simulator.VirtualMachine)
	if !ok {
		return
	}
	simulator.Map.WithLock(vm, func() {
		generatedAdapters(vm, func(card *types.VirtualEthernetCard) {
			card.MacAddress = ""
			setGuestMAC(vm, card, "")
		})
	})
}

// generateMACsAtPowerOn gives the adapters left without an address one of
// their own, as the host does at the first power-on.
func (e *extensions) generateMACsAtPowerOn(ref types.ManagedObjectReference) {
	vm, ok := simulator.Map.Get(ref).(*simulator.VirtualMachine)
	if !ok || e.o.model != "ESX" {
		return
	}
	simulator.Map.WithLock(vm, func() {
		generatedAdapters(vm, func(card *types.VirtualEthernetCard) {
			if card.MacAddress != "" {
				return
			}
			// The range a host generates in: 00:0c:29 and the machine's
			// own bytes; here a counter stands for them.
			n := e.nextMAC()
			mac := fmt.Sprintf("00:0c:29:%02x:%02x:%02x", byte(n>>16), byte(n>>8), byte(n))
			card.MacAddress = mac
			setGuestMAC(vm, card, mac)
		})
	})
}
