package main

// What /vsim/hosts and /vsim/rules show of the placement world.

import (
	"reflect"

	"github.com/vmware/govmomi/simulator"
	"github.com/vmware/govmomi/vim25/types"
)

// hostRecord is one host as /vsim/hosts shows it.
type hostRecord struct {
	Name        string   `json:"name"`
	Compute     string   `json:"compute_resource"` // its cluster or standalone compute resource
	Path        string   `json:"path"`             // of the compute resource below the host folder
	Cluster     bool     `json:"cluster"`
	DRS         bool     `json:"drs"`
	Connection  string   `json:"connection_state"`
	Maintenance bool     `json:"maintenance"`
	VMs         []string `json:"vms"`        // registered on it (HostSystem.vm), in order
	Datastores  []string `json:"datastores"` // mounted: "NAME", "NAME (readOnly)", "NAME (inaccessible)"
}

// ruleRecord is one rule of a cluster as /vsim/rules shows it.
type ruleRecord struct {
	Cluster   string   `json:"cluster"`
	Key       int32    `json:"key"`
	Name      string   `json:"name"`
	Type      string   `json:"type"` // ClusterAntiAffinityRuleSpec, ...
	Enabled   bool     `json:"enabled"`
	Mandatory bool     `json:"mandatory"`
	VMs       []string `json:"vms"` // names; a machine that is gone by its reference
}

// ownerOf is the compute resource of a pool or vApp.
func ownerOf(pool types.ManagedObjectReference) types.ManagedObjectReference {
	var owner types.ManagedObjectReference
	switch p := simulator.Map.Get(pool).(type) {
	case *simulator.ResourcePool:
		simulator.Map.WithLock(p, func() { owner = p.Owner })
	case *simulator.VirtualApp:
		simulator.Map.WithLock(p, func() { owner = p.Owner })
	}
	return owner
}

// computeResources lists every compute resource of every datacenter's host
// folder, depth first in childEntity order, with its path below the folder.
func (e *extensions) computeResources() (refs []types.ManagedObjectReference, paths []string) {
	var walk func(folder types.ManagedObjectReference, prefix string)
	walk = func(folder types.ManagedObjectReference, prefix string) {
		for _, c := range childrenOf(folder) {
			name := prefix + entityName(c)
			switch c.Type {
			case "Folder":
				walk(c, name+"/")
			case "ComputeResource", "ClusterComputeResource":
				refs = append(refs, c)
				paths = append(paths, name)
			}
		}
	}
	for _, o := range simulator.Map.All("Datacenter") {
		dc := o.(*simulator.Datacenter)
		var hostFolder types.ManagedObjectReference
		simulator.Map.WithLock(dc, func() { hostFolder = dc.HostFolder })
		walk(hostFolder, "")
	}
	return refs, paths
}

func (e *extensions) hostRecords() []hostRecord {
	out := []hostRecord{}
	refs, paths := e.computeResources()
	for i, ref := range refs {
		obj := simulator.Map.Get(ref)
		var hosts []types.ManagedObjectReference
		var name string
		drs := false
		simulator.Map.WithLock(obj, func() {
			c := computeOf(obj)
			hosts, name = append(hosts, c.Host...), c.Name
			if cl, ok := obj.(*simulator.ClusterComputeResource); ok {
				drs = drsEnabled(cl)
			}
		})
		for _, h := range hosts {
			host, ok := simulator.Map.Get(h).(*simulator.HostSystem)
			if !ok {
				continue
			}
			rec := hostRecord{Compute: name, Path: paths[i], Cluster: ref.Type == "ClusterComputeResource", DRS: drs,
				VMs: []string{}, Datastores: []string{}}
			var vms, stores []types.ManagedObjectReference
			simulator.Map.WithLock(host, func() {
				rec.Name = host.Name
				rec.Connection = string(host.Runtime.ConnectionState)
				rec.Maintenance = host.Runtime.InMaintenanceMode
				vms = append(vms, host.Vm...)
				stores = append(stores, host.Datastore...)
			})
			for _, vm := range vms {
				rec.VMs = append(rec.VMs, entityName(vm))
			}
			for _, ds := range stores {
				m := mountOn(ds, h)
				switch {
				case m == nil:
				case m.Accessible != nil && !*m.Accessible:
					rec.Datastores = append(rec.Datastores, entityName(ds)+" (inaccessible)")
				case m.AccessMode != string(types.HostMountModeReadWrite):
					rec.Datastores = append(rec.Datastores, entityName(ds)+" ("+m.AccessMode+")")
				default:
					rec.Datastores = append(rec.Datastores, entityName(ds))
				}
			}
			out = append(out, rec)
		}
	}
	return out
}

// mountOn is how a datastore is mounted on a host; nil when it is not.
func mountOn(ds, host types.ManagedObjectReference) *types.HostMountInfo {
	d, ok := simulator.Map.Get(ds).(*simulator.Datastore)
	if !ok {
		return nil
	}
	var info *types.HostMountInfo
	simulator.Map.WithLock(d, func() {
		for _, m := range d.Host {
			if m.Key == host {
				mi := m.MountInfo
				info = &mi
			}
		}
	})
	return info
}

// drsEnabled tells whether DRS places the machines of a cluster; the caller
// holds its lock.
func drsEnabled(c *simulator.ClusterComputeResource) bool {
	cfg, ok := c.ConfigurationEx.(*types.ClusterConfigInfoEx)
	return ok && cfg.DrsConfig.Enabled != nil && *cfg.DrsConfig.Enabled
}

// ruleRecords lists the rules of the cluster of this name, or of every
// cluster for "".
func (e *extensions) ruleRecords(cluster string) []ruleRecord {
	out := []ruleRecord{}
	refs, _ := e.computeResources()
	for _, ref := range refs {
		c, ok := simulator.Map.Get(ref).(*simulator.ClusterComputeResource)
		if !ok {
			continue
		}
		var name string
		var rules []types.BaseClusterRuleInfo
		simulator.Map.WithLock(c, func() {
			name = c.Name
			rules = append(rules, c.ConfigurationEx.(*types.ClusterConfigInfoEx).Rule...)
		})
		if cluster != "" && name != cluster {
			continue
		}
		for _, r := range rules {
			info := r.GetClusterRuleInfo()
			rec := ruleRecord{Cluster: name, Key: info.Key, Name: info.Name, Type: typeNameOf(r),
				Enabled: info.Enabled != nil && *info.Enabled, Mandatory: info.Mandatory != nil && *info.Mandatory,
				VMs: []string{}}
			var vms []types.ManagedObjectReference
			if p := ruleMachines(r); p != nil {
				vms = *p
			}
			for _, vm := range vms {
				if n := entityName(vm); n != "" {
					rec.VMs = append(rec.VMs, n)
				} else {
					rec.VMs = append(rec.VMs, vm.Value)
				}
			}
			out = append(out, rec)
		}
	}
	return out
}

func typeNameOf(v interface{}) string {
	return reflect.TypeOf(v).Elem().Name()
}
