package main

// StorageResourceManager.RecommendDatastores for podSelectionSpec.storagePod,
// as a vCenter answers it (the stock simulator answers only initialVmConfig
// entries): one recommendation per member that the placement's hosts can
// take the machine on, most free space first.

import (
	"fmt"
	"net/http"
	"sort"
	"strconv"
	"time"

	"github.com/vmware/govmomi/simulator"
	"github.com/vmware/govmomi/vim25/types"
)

func (e *extensions) recommendDatastores(w http.ResponseWriter, req *types.RecommendDatastores) {
	spec := req.StorageSpec
	ref := *spec.PodSelectionSpec.StoragePod
	pod, ok := simulator.Map.Get(ref).(*simulator.StoragePod)
	if !ok {
		fault, msg := notFound(ref)
		writeFault(w, msg, fault)
		return
	}
	invalid := func(prop, why string) {
		msg := "A specified parameter was not correct: " + prop
		if why != "" {
			msg += " (" + why + ")"
		}
		writeFault(w, msg, &types.InvalidArgument{InvalidProperty: prop})
	}
	switch types.StoragePlacementSpecPlacementType(spec.Type) {
	case types.StoragePlacementSpecPlacementTypeClone:
		switch {
		case spec.Vm == nil:
			invalid("vm", "")
			return
		case spec.Folder == nil:
			invalid("folder", "")
			return
		case spec.CloneName == "":
			invalid("cloneName", "")
			return
		case spec.CloneSpec == nil:
			invalid("cloneSpec", "")
			return
		}
	case types.StoragePlacementSpecPlacementTypeCreate:
		if spec.ResourcePool == nil {
			invalid("resourcePool", "")
			return
		}
		if spec.ConfigSpec == nil {
			invalid("configSpec", "")
			return
		}
	}
	var name string
	var sdrs bool
	var members []types.ManagedObjectReference
	simulator.Map.WithLock(pod, func() {
		name = pod.Name
		sdrs = pod.PodStorageDrsEntry != nil && pod.PodStorageDrsEntry.StorageDrsConfig.PodConfig.Enabled
		members = append(members, pod.ChildEntity...)
	})
	if !sdrs {
		invalid("podSelectionSpec.storagePod", "Storage DRS is disabled on the datastore cluster "+name)
		return
	}
	switch e.inv.place.recommend[ref] {
	case "fault":
		reason := "Storage DRS of " + name + " failed on purpose"
		writeFault(w, "A general system error occurred: "+reason, &types.SystemError{Reason: reason})
		return
	case "none":
		members = nil
	}

	hosts := placementHosts(spec)
	type candidate struct {
		ref  types.ManagedObjectReference
		free int64
	}
	var fit []candidate
	for _, ds := range members {
		d, ok := simulator.Map.Get(ds).(*simulator.Datastore)
		if !ok || datastoreMaintenance(ds) != string(types.DatastoreSummaryMaintenanceModeStateNormal) {
			continue
		}
		reached := false
		for _, h := range hosts {
			if hostRefusal(h) == nil && writableOn(ds, h) {
				reached = true
				break
			}
		}
		if !reached {
			continue
		}
		var free int64
		simulator.Map.WithLock(d, func() { free = d.Summary.FreeSpace })
		fit = append(fit, candidate{ds, free})
	}
	sort.SliceStable(fit, func(i, j int) bool { return fit[i].free > fit[j].free })

	res := &types.RecommendDatastoresResponse{}
	for i, c := range fit {
		ds := c.ref
		target := ref
		res.Returnval.Recommendations = append(res.Returnval.Recommendations, types.ClusterRecommendation{
			Key:        strconv.Itoa(i + 1),
			Type:       "V1",
			Time:       time.Now(),
			Rating:     1,
			Reason:     "storagePlacement",
			ReasonText: "Satisfy storage initial placement requests",
			Target:     &target,
			Action: []types.BaseClusterAction{&types.StoragePlacementAction{
				ClusterAction: types.ClusterAction{Type: "StoragePlacementV1"},
				Vm:            spec.Vm,
				RelocateSpec:  types.VirtualMachineRelocateSpec{Datastore: &ds},
				Destination:   ds,
			}},
		})
	}
	if len(fit) == 0 {
		res.Returnval.DrsFault = &types.ClusterDrsFaults{
			Reason: "storagePlacement",
			FaultsByVm: []types.BaseClusterDrsFaultsFaultsByVm{&types.ClusterDrsFaultsFaultsByVm{
				Vm: spec.Vm,
				Fault: []types.LocalizedMethodFault{{
					Fault:            &types.NoCompatibleDatastore{},
					LocalizedMessage: fmt.Sprintf("No datastore of the datastore cluster %s is compatible with the placement.", name),
				}},
			}},
		}
	}
	writeResult(w, res)
}

// placementHosts are the hosts a storage placement may use: the one it
// names (itself or in its clone specification), else those of its pool's
// compute resource (the template's pool for a clone without one).
func placementHosts(spec types.StoragePlacementSpec) []types.ManagedObjectReference {
	var host, pool *types.ManagedObjectReference
	host, pool = spec.Host, spec.ResourcePool
	if c := spec.CloneSpec; c != nil {
		if host == nil {
			host = c.Location.Host
		}
		if pool == nil {
			pool = c.Location.Pool
		}
	}
	if host != nil {
		return []types.ManagedObjectReference{*host}
	}
	if pool == nil && spec.Vm != nil {
		if vm, ok := simulator.Map.Get(*spec.Vm).(*simulator.VirtualMachine); ok {
			simulator.Map.WithLock(vm, func() { pool = vm.ResourcePool })
		}
	}
	if pool == nil {
		return nil
	}
	cr := simulator.Map.Get(ownerOf(*pool))
	if cr == nil {
		return nil
	}
	var hosts []types.ManagedObjectReference
	simulator.Map.WithLock(cr, func() { hosts = append(hosts, computeOf(cr).Host...) })
	return hosts
}
