package main

// Where a clone goes, as a vCenter decides it: the stock simulator clones
// onto the template's host whatever the clone request's location says. A clone's
// location is checked before the clone (the faults a vCenter's clone task
// ends in), and the clone is made on, and registered with, the host it is
// placed on.

import (
	"fmt"

	"github.com/vmware/govmomi/simulator"
	"github.com/vmware/govmomi/vim25/types"
)

// placed is where a clone goes: its host (nil: the simulator's own choice)
// and the datastore its files go to.
type placed struct {
	host      *types.ManagedObjectReference
	datastore types.ManagedObjectReference
}

// placeClone checks a clone's location and chooses its host: the one given;
// a standalone compute resource's own; on a DRS cluster the eligible host
// (connected, out of maintenance, mounting the datastore read-write) with
// the fewest machines, in the cluster's host order on a tie. A pool of a
// cluster without DRS needs a host. The fault and its message when the
// server would refuse the clone.
func placeClone(vm *simulator.VirtualMachine, spec *types.VirtualMachineCloneSpec) (placed, types.BaseMethodFault, string) {
	loc := spec.Location
	var out placed
	var templatePool *types.ManagedObjectReference
	var vmx string
	var own []types.ManagedObjectReference
	simulator.Map.WithLock(vm, func() {
		if !vm.Config.Template {
			templatePool = vm.ResourcePool
		}
		vmx = vm.Config.Files.VmPathName
		own = append(own, vm.Datastore...)
	})

	if ref := loc.Datastore; ref != nil {
		switch simulator.Map.Get(*ref).(type) {
		case *simulator.Datastore:
			out.datastore = *ref
		case *simulator.StoragePod:
			return out, &types.InvalidArgument{InvalidProperty: "spec.location.datastore"},
				"A specified parameter was not correct: spec.location.datastore (a datastore cluster is not a datastore)"
		default:
			f, m := notFound(*ref)
			return out, f, m
		}
	} else {
		// The template's own datastore, where its configuration file is.
		name := datastoreOf(vmx)
		for _, ref := range own {
			if entityName(ref) == name {
				out.datastore = ref
			}
		}
	}

	pool := loc.Pool
	if pool == nil {
		pool = templatePool
	}
	if pool == nil {
		return out, nil, "" // the simulator answers for a missing pool
	}
	switch simulator.Map.Get(*pool).(type) {
	case *simulator.ResourcePool, *simulator.VirtualApp:
	default:
		f, m := notFound(*pool)
		return out, f, m
	}
	owner := ownerOf(*pool)
	cr := simulator.Map.Get(owner)
	if cr == nil {
		return out, nil, ""
	}
	var hosts []types.ManagedObjectReference
	var crName string
	drs := false
	cluster := false
	simulator.Map.WithLock(cr, func() {
		c := computeOf(cr)
		hosts, crName = append(hosts, c.Host...), c.Name
		if cl, ok := cr.(*simulator.ClusterComputeResource); ok {
			cluster, drs = true, drsEnabled(cl)
		}
	})

	var host types.ManagedObjectReference
	switch {
	case loc.Host != nil:
		if _, ok := simulator.Map.Get(*loc.Host).(*simulator.HostSystem); !ok {
			f, m := notFound(*loc.Host)
			return out, f, m
		}
		if simulator.FindReference(hosts, *loc.Host) == nil {
			return out, &types.InvalidArgument{InvalidProperty: "spec.location.host"},
				fmt.Sprintf("A specified parameter was not correct: spec.location.host (the host %s is not a host of %s)",
					entityName(*loc.Host), crName)
		}
		host = *loc.Host
	case !cluster:
		if len(hosts) == 0 {
			return out, nil, ""
		}
		host = hosts[0]
	case !drs:
		return out, &types.InvalidArgument{InvalidProperty: "spec.location.host"},
			"A specified parameter was not correct: spec.location.host"
	default:
		best := -1
		for _, h := range hosts {
			if hostRefusal(h) != nil || !writableOn(out.datastore, h) {
				continue
			}
			if n := machinesOn(h); best < 0 || n < best {
				best, host = n, h
			}
		}
		if best < 0 || out.datastore.Value == "" {
			return out, &types.NoCompatibleHost{Host: hosts},
				fmt.Sprintf("No host of the cluster %s is compatible with the virtual machine: none is connected, out of maintenance mode and mounts the datastore %s",
					crName, entityName(out.datastore))
		}
	}
	if fault := hostRefusal(host); fault != nil {
		return out, fault, refusalText(fault)
	}
	out.host = &host
	if out.datastore.Value == "" {
		return out, nil, ""
	}
	if !writableOn(out.datastore, host) {
		name := entityName(out.datastore)
		ds := out.datastore
		return out, &types.DatastoreNotWritableOnHost{
				InvalidDatastore: types.InvalidDatastore{Datastore: &ds, Name: name}, Host: host},
			fmt.Sprintf("The datastore '%s' is not writable on the host '%s'.", name, entityName(host))
	}
	if state := datastoreMaintenance(out.datastore); state != string(types.DatastoreSummaryMaintenanceModeStateNormal) {
		return out, &types.InvalidDatastoreState{DatastoreName: entityName(out.datastore)},
			"The operation is not allowed in the current state of the datastore."
	}
	return out, nil, ""
}

func notFound(ref types.ManagedObjectReference) (types.BaseMethodFault, string) {
	return &types.ManagedObjectNotFound{Obj: ref},
		"The object has already been deleted or has not been completely created"
}

// hostRefusal is the fault for a host that cannot take a machine: not
// connected, or in maintenance mode.
func hostRefusal(ref types.ManagedObjectReference) types.BaseMethodFault {
	h, ok := simulator.Map.Get(ref).(*simulator.HostSystem)
	if !ok {
		return &types.ManagedObjectNotFound{Obj: ref}
	}
	var state types.HostSystemConnectionState
	var maintenance bool
	simulator.Map.WithLock(h, func() { state, maintenance = h.Runtime.ConnectionState, h.Runtime.InMaintenanceMode })
	switch {
	case state != types.HostSystemConnectionStateConnected:
		return &types.HostNotConnected{}
	case maintenance:
		return &types.InvalidHostState{Host: &ref}
	}
	return nil
}

func refusalText(f types.BaseMethodFault) string {
	switch f.(type) {
	case *types.HostNotConnected:
		return "Unable to communicate with the remote host, since it is disconnected."
	case *types.InvalidHostState:
		return "The operation is not allowed in the current state of the host."
	}
	return "The object has already been deleted or has not been completely created"
}

// writableOn tells whether a host mounts a datastore so that a machine can
// be made there: mounted, accessible, read-write.
func writableOn(ds, host types.ManagedObjectReference) bool {
	m := mountOn(ds, host)
	return m != nil && (m.Mounted == nil || *m.Mounted) && (m.Accessible == nil || *m.Accessible) &&
		m.AccessMode == string(types.HostMountModeReadWrite)
}

func datastoreMaintenance(ref types.ManagedObjectReference) string {
	state := string(types.DatastoreSummaryMaintenanceModeStateNormal)
	if d, ok := simulator.Map.Get(ref).(*simulator.Datastore); ok {
		simulator.Map.WithLock(d, func() {
			if d.Summary.MaintenanceMode != "" {
				state = d.Summary.MaintenanceMode
			}
		})
	}
	return state
}

func machinesOn(ref types.ManagedObjectReference) int {
	n := 0
	if h, ok := simulator.Map.Get(ref).(*simulator.HostSystem); ok {
		simulator.Map.WithLock(h, func() { n = len(h.Vm) })
	}
	return n
}

// onHost runs the simulator's clone with the template seen on the host the
// clone goes to, so that the clone is made there (its datastore is found
// among that host's) and registered with it; the template's own host is
// put back afterwards. The caller holds cloneMu.
func onHost(vm *simulator.VirtualMachine, host *types.ManagedObjectReference, clone func()) {
	if host == nil {
		clone()
		return
	}
	target := *host
	var saved *types.ManagedObjectReference
	simulator.Map.WithLock(vm, func() { saved, vm.Runtime.Host = vm.Runtime.Host, &target })
	defer simulator.Map.WithLock(vm, func() { vm.Runtime.Host = saved })
	clone()
}
