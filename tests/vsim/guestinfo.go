package main

// A machine's extraConfig as a server keeps it, and the part of a guest that
// reads guestinfo. A clone carries the template's extraConfig with the
// clone specification's config on top; a reconfiguration sets each key it
// names (an empty value removes the key), where the govmomi simulator only
// appends. On the namespace-guest world there is no cloud-init: a clone
// whose guestinfo.metadata holds a version-2 network with a static address
// for one of its adapters' MACs reports that address on that adapter at
// power-on, as cloud-init and VMware Tools in the guest would.

import (
	"bytes"
	"compress/gzip"
	"context"
	"encoding/base64"
	"encoding/json"
	"fmt"
	"io"
	"log"
	"net"
	"net/http"
	"strconv"
	"strings"

	"github.com/vmware/govmomi/simulator"
	"github.com/vmware/govmomi/vim25/methods"
	"github.com/vmware/govmomi/vim25/types"
)

// parseExtraConfig reads the -template-extra-config flags, KEY=VALUE each.
func parseExtraConfig(flags []string) ([]types.BaseOptionValue, error) {
	var out []types.BaseOptionValue
	for _, f := range flags {
		i := strings.IndexByte(f, '=')
		if i <= 0 {
			return nil, fmt.Errorf("-template-extra-config %q: not KEY=VALUE", f)
		}
		out = setOptions(out, []types.BaseOptionValue{&types.OptionValue{Key: f[:i], Value: f[i+1:]}})
	}
	return out, nil
}

// setOptions answers `list` with each option of `changes` set: a key already
// there takes the new value in its place, a new key goes at the end, and a
// key whose new value is empty is removed. `list` itself is not changed (its
// backing array may be shared with other machines).
func setOptions(list, changes []types.BaseOptionValue) []types.BaseOptionValue {
	out := make([]types.BaseOptionValue, 0, len(list)+len(changes))
	for _, o := range list {
		v := *o.GetOptionValue()
		out = append(out, &v)
	}
	for _, c := range changes {
		change := c.GetOptionValue()
		at := -1
		for i, o := range out {
			if o.GetOptionValue().Key == change.Key {
				at = i
				break
			}
		}
		switch {
		case optionText(change.Value) == "" && at >= 0:
			out = append(out[:at], out[at+1:]...)
		case optionText(change.Value) == "":
		case at >= 0:
			out[at] = &types.OptionValue{Key: change.Key, Value: change.Value}
		default:
			out = append(out, &types.OptionValue{Key: change.Key, Value: change.Value})
		}
	}
	return out
}

func optionText(v types.AnyType) string {
	if v == nil {
		return ""
	}
	if s, ok := v.(string); ok {
		return s
	}
	return fmt.Sprint(v)
}

// extraConfigOf answers a machine's extraConfig as key → value; the caller
// holds the machine's lock.
func extraConfigOf(vm *simulator.VirtualMachine) map[string]string {
	out := map[string]string{}
	if vm.Config == nil {
		return out
	}
	for _, o := range vm.Config.ExtraConfig {
		v := o.GetOptionValue()
		out[v.Key] = optionText(v.Value)
	}
	return out
}

// setTemplateExtraConfig gives the template the options of the flags.
func (inv *inventory) setTemplateExtraConfig(template types.ManagedObjectReference, options []types.BaseOptionValue) {
	vm := simulator.Map.Get(template).(*simulator.VirtualMachine)
	simulator.Map.WithLock(vm, func() { vm.Config.ExtraConfig = setOptions(vm.Config.ExtraConfig, options) })
}

// cloneExtraConfig gives a new clone the template's extraConfig with the
// specification's config on top, as a server copies the template's
// configuration file (the govmomi simulator keeps only the specification's).
func cloneExtraConfig(template *simulator.VirtualMachine, spec *types.VirtualMachineCloneSpec, ref types.ManagedObjectReference) {
	var list []types.BaseOptionValue
	simulator.Map.WithLock(template, func() { list = setOptions(template.Config.ExtraConfig, nil) })
	if spec.Config != nil {
		list = setOptions(list, spec.Config.ExtraConfig)
	}
	clone := simulator.Map.Get(ref).(*simulator.VirtualMachine)
	simulator.Map.WithLock(clone, func() { clone.Config.ExtraConfig = list })
}

// reconfigure runs ReconfigVM_Task with extraConfig: the simulator's own
// reconfiguration with the rest of the specification, then, when its task
// succeeded, the options set as a server sets them.
func (e *extensions) reconfigure(w http.ResponseWriter, req *types.ReconfigVM_Task) {
	vm := vmOf(w, req.This)
	if vm == nil || e.reconfigFails(w, vm, req) {
		return
	}
	spec := req.Spec
	options := spec.ExtraConfig
	spec.ExtraConfig = nil
	res, err := methods.ReconfigVM_Task(context.Background(), e.inv.client, &types.ReconfigVM_Task{This: req.This, Spec: spec})
	if err != nil {
		writeFault(w, err.Error(), faultOf(err))
		return
	}
	task := simulator.Map.Get(res.Returnval).(*simulator.Task)
	var failed bool
	simulator.Map.WithLock(task, func() { failed = task.Info.Error != nil })
	if !failed {
		simulator.Map.WithLock(vm, func() { vm.Config.ExtraConfig = setOptions(vm.Config.ExtraConfig, options) })
	}
	writeResult(w, &types.ReconfigVM_TaskResponse{Returnval: res.Returnval})
}

// staticAddress is an adapter's fixed address from guestinfo.metadata.
type staticAddress struct {
	address string
	prefix  int32
}

// cloudInitMetadata is what the stand-in reads of cloud-init's metadata.
type cloudInitMetadata struct {
	Network *struct {
		Version   int `json:"version"`
		Ethernets map[string]struct {
			Match struct {
				MacAddress string `json:"macaddress"`
			} `json:"match"`
			Dhcp4     *bool    `json:"dhcp4"`
			Addresses []string `json:"addresses"`
		} `json:"ethernets"`
	} `json:"network"`
}

// staticAddresses answers the fixed IPv4 address of each adapter (by MAC,
// lower case) that the machine's guestinfo.metadata gives one, as cloud-init
// applies it: JSON metadata, plain or with guestinfo.metadata.encoding
// "base64" or "gzip+base64", network version 2. Metadata it cannot read is
// logged and gives none. The caller holds the machine's lock.
func staticAddresses(vm *simulator.VirtualMachine) map[string]staticAddress {
	config := extraConfigOf(vm)
	text, ok := config["guestinfo.metadata"]
	if !ok {
		return nil
	}
	data, err := decodeGuestinfo(text, config["guestinfo.metadata.encoding"])
	var md cloudInitMetadata
	if err == nil {
		err = json.Unmarshal(data, &md)
	}
	if err == nil && md.Network != nil && md.Network.Version != 2 {
		err = fmt.Errorf("network version %d, not 2", md.Network.Version)
	}
	if err != nil {
		log.Printf("%s: guestinfo.metadata not read: %v", vm.Name, err)
		return nil
	}
	out := map[string]staticAddress{}
	if md.Network == nil {
		return out
	}
	for id, eth := range md.Network.Ethernets {
		mac := strings.ToLower(eth.Match.MacAddress)
		if mac == "" || (eth.Dhcp4 != nil && *eth.Dhcp4) || len(eth.Addresses) == 0 {
			continue
		}
		ip, subnet, err := net.ParseCIDR(eth.Addresses[0])
		if err != nil || ip.To4() == nil {
			log.Printf("%s: guestinfo.metadata: ethernet %s: address %q is not IPv4/PREFIX", vm.Name, id, eth.Addresses[0])
			continue
		}
		ones, _ := subnet.Mask.Size()
		out[mac] = staticAddress{address: ip.String(), prefix: int32(ones)}
	}
	return out
}

func decodeGuestinfo(text, encoding string) ([]byte, error) {
	switch encoding {
	case "":
		return []byte(text), nil
	case "base64", "b64":
		return base64.StdEncoding.DecodeString(text)
	case "gzip+base64", "gz+b64":
		raw, err := base64.StdEncoding.DecodeString(text)
		if err != nil {
			return nil, err
		}
		r, err := gzip.NewReader(bytes.NewReader(raw))
		if err != nil {
			return nil, err
		}
		return io.ReadAll(r)
	}
	return nil, fmt.Errorf("unknown encoding %s", strconv.Quote(encoding))
}
