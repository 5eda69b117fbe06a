package main

import (
	"encoding/json"
	"fmt"
	"io"
	"log"
	"net"
	"net/http"
	"strings"

	"github.com/vmware/govmomi/simulator"
	"github.com/vmware/govmomi/vim25/types"
)

// guestPost is the body of POST /vsim/guest: a machine's interfaces as the
// agent in its guest lists them, in that order. The harness of real guests
// sends one whenever the agent's answer changes.
type guestPost struct {
	Name       string           `json:"name"`
	Interfaces []guestInterface `json:"interfaces"`
}

type guestInterface struct {
	Name      string         `json:"name"` // the guest's own name for it (not part of guest.net)
	MAC       string         `json:"mac"`
	Addresses []guestAddress `json:"addresses"`
}

type guestAddress struct {
	Address string `json:"address"`
	Prefix  int32  `json:"prefix"`
}

// guestNicRecord is one entry of guest.net as the answer to the POST shows it.
type guestNicRecord struct {
	MAC            string   `json:"mac"`
	DeviceConfigID int32    `json:"device_config_id"`
	Network        string   `json:"network"`
	Addresses      []string `json:"addresses"`
}

// post serves the POST paths under /vsim/.
func (e *extensions) post(w http.ResponseWriter, r *http.Request) {
	switch strings.TrimSuffix(r.URL.Path, "/") {
	case "/vsim/guest":
		e.postGuest(w, r)
	default:
		http.NotFound(w, r)
	}
}

// postGuest sets a powered-on machine's guest.net from what its guest's
// agent reported, as VMware Tools would list it: every interface in the
// guest's order; the one whose MAC is a virtual adapter's carries that
// device's key as deviceConfigId and the adapter's network, any other
// (a bridge, a tunnel the guest made) deviceConfigId -1 and no network.
// The tools run from then on.
func (e *extensions) postGuest(w http.ResponseWriter, r *http.Request) {
	var p guestPost
	dec := json.NewDecoder(io.LimitReader(r.Body, 1<<20))
	dec.DisallowUnknownFields()
	if err := dec.Decode(&p); err != nil {
		http.Error(w, "guest: "+err.Error(), http.StatusBadRequest)
		return
	}
	for _, i := range p.Interfaces {
		for _, a := range i.Addresses {
			if net.ParseIP(a.Address) == nil {
				http.Error(w, fmt.Sprintf("guest: %q is not an IP address", a.Address), http.StatusBadRequest)
				return
			}
		}
	}
	vm := e.cloneNamed(p.Name)
	if vm == nil {
		http.Error(w, fmt.Sprintf("guest: no machine made at run time is named %q", p.Name), http.StatusNotFound)
		return
	}
	var out []guestNicRecord
	var primary string
	powered := true
	simulator.Map.WithLock(vm, func() {
		if vm.Runtime.PowerState != types.VirtualMachinePowerStatePoweredOn {
			powered = false
			return
		}
		primary = e.setGuestNet(vm, p.Interfaces)
		for _, n := range vm.Guest.Net {
			out = append(out, guestNicRecord{MAC: n.MacAddress, DeviceConfigID: n.DeviceConfigId,
				Network: n.Network, Addresses: append([]string{}, n.IpAddress...)})
		}
	})
	if !powered {
		http.Error(w, fmt.Sprintf("guest: %s is not powered on", p.Name), http.StatusConflict)
		return
	}
	// The guest's agent reports the address its customization set: the
	// customization has run.
	if c := e.customizationOf(vm.Self); c != nil && c.FixedIP != "" && primary == c.FixedIP {
		if e.customizationStep(vm, "started") {
			e.customizationStep(vm, "ended")
		}
	}
	log.Printf("%s: the guest reports %d interfaces, guest.ipAddress %q", p.Name, len(out), primary)
	w.Header().Set("Content-Type", "application/json")
	_ = json.NewEncoder(w).Encode(map[string]interface{}{"name": p.Name, "ip_address": primary, "net": out})
}

// cloneNamed finds the machine of that name among those made at run time
// (clones, and machines a host without cloning made).
func (e *extensions) cloneNamed(name string) *simulator.VirtualMachine {
	for _, obj := range simulator.Map.All("VirtualMachine") {
		vm, ok := obj.(*simulator.VirtualMachine)
		if !ok || e.inv.initial[vm.Self] {
			continue
		}
		var this string
		simulator.Map.WithLock(vm, func() { this = vm.Name })
		if this == name {
			return vm
		}
	}
	return nil
}

// setGuestNet fills guest.net from the reported interfaces and answers
// guest.ipAddress: the first IPv4 address on a virtual adapter that is not
// link-local (VMware Tools' primary address), else "". Called under the
// machine's lock.
func (e *extensions) setGuestNet(vm *simulator.VirtualMachine, interfaces []guestInterface) string {
	cards := map[string]*types.VirtualEthernetCard{}
	for _, d := range vm.Config.Hardware.Device {
		if nic, ok := d.(types.BaseVirtualEthernetCard); ok {
			card := nic.GetVirtualEthernetCard()
			cards[strings.ToLower(card.MacAddress)] = card
		}
	}
	nets := []types.GuestNicInfo{}
	primary := ""
	for _, i := range interfaces {
		info := types.GuestNicInfo{MacAddress: strings.ToLower(i.MAC), Connected: true, DeviceConfigId: -1}
		if card, ok := cards[strings.ToLower(i.MAC)]; ok {
			info.DeviceConfigId = card.Key
			info.Network = networkOf(card)
		}
		if len(i.Addresses) > 0 {
			info.IpConfig = &types.NetIpConfigInfo{}
		}
		for _, a := range i.Addresses {
			info.IpAddress = append(info.IpAddress, a.Address)
			info.IpConfig.IpAddress = append(info.IpConfig.IpAddress, types.NetIpConfigInfoIpAddress{
				IpAddress: a.Address, PrefixLength: a.Prefix,
				State: string(types.NetIpConfigInfoIpAddressStatusPreferred),
			})
			ip := net.ParseIP(a.Address).To4()
			if primary == "" && info.DeviceConfigId >= 0 && ip != nil && !ip.IsLinkLocalUnicast() {
				primary = a.Address
			}
		}
		nets = append(nets, info)
	}
	vm.Guest.Net = nets
	toolsRunning(vm, primary)
	return primary
}

// networkOf names the network an adapter is on: a standard port group by its
// name, a distributed one by its port group's name.
func networkOf(card *types.VirtualEthernetCard) string {
	switch b := card.Backing.(type) {
	case *types.VirtualEthernetCardNetworkBackingInfo:
		return b.DeviceName
	case *types.VirtualEthernetCardDistributedVirtualPortBackingInfo:
		for _, obj := range simulator.Map.All("DistributedVirtualPortgroup") {
			pg, ok := obj.(*simulator.DistributedVirtualPortgroup)
			if !ok {
				continue
			}
			var key, name string
			simulator.Map.WithLock(pg, func() { key, name = pg.Key, pg.Name })
			if key == b.Port.PortgroupKey {
				return name
			}
		}
	}
	return ""
}

// cloneMACs lists the MAC addresses of a machine's virtual adapters, in
// device order.
func cloneMACs(vm *simulator.VirtualMachine) []string {
	var macs []string
	simulator.Map.WithLock(vm, func() {
		for _, d := range vm.Config.Hardware.Device {
			if nic, ok := d.(types.BaseVirtualEthernetCard); ok {
				macs = append(macs, nic.GetVirtualEthernetCard().MacAddress)
			}
		}
	})
	return macs
}
