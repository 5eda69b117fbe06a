package main

// The placement world (-placement FILE, VPX model): a host-folder tree of
// folders, clusters with and without DRS and standalone hosts, hosts in
// maintenance mode or disconnected, machines registered on each host,
// datastores mounted on some hosts only (read-only or inaccessible on
// others), and datastore clusters with and without Storage DRS. The default
// standalone host esx-01.vsim, which holds the template, stays in the host
// folder beside them.

import (
	"bytes"
	"encoding/json"
	"fmt"
	"os"
	"sort"
	"strings"

	"github.com/vmware/govmomi/object"
	"github.com/vmware/govmomi/simulator"
	"github.com/vmware/govmomi/vim25/mo"
	"github.com/vmware/govmomi/vim25/types"
)

const gib = int64(1) << 30

// placementWorld is the JSON of -placement; main.go's flag comment shows it.
type placementWorld struct {
	DefaultHost       string             `json:"default_host"` // "first" (default) or "last"
	HostFolder        []placementEntry   `json:"host_folder"`
	Datastores        []placementStore   `json:"datastores"`
	DatastoreClusters []placementCluster `json:"datastore_clusters"`
}

// placementEntry is one child of a host folder: exactly one of Folder,
// Cluster and Host is set.
type placementEntry struct {
	Folder   *string          `json:"folder"`
	Children []placementEntry `json:"children"`

	Cluster   *string         `json:"cluster"`
	DRS       *bool           `json:"drs"` // default true
	RulesFail bool            `json:"rules_fail"`
	Hosts     []placementHost `json:"hosts"`

	Host *string `json:"host"` // a standalone host, with the state keys of placementHost
	placementHostState

	Pools []placementPool `json:"pools"`
}

type placementHostState struct {
	VMs         int   `json:"vms"`
	Maintenance bool  `json:"maintenance"`
	Connected   *bool `json:"connected"` // default true
}

type placementHost struct {
	Name string `json:"name"`
	placementHostState
}

// placementPool is a resource pool ("name") or a vApp ("vapp") with its
// child pools.
type placementPool struct {
	Name  string          `json:"name"`
	VApp  string          `json:"vapp"`
	Pools []placementPool `json:"pools"`
}

type placementStore struct {
	Name           string   `json:"name"`
	FreeGiB        *float64 `json:"free_gib"`
	CapacityGiB    *float64 `json:"capacity_gib"`
	Mounts         []string `json:"mounts"`
	ReadOnlyOn     []string `json:"read_only_on"`
	InaccessibleOn []string `json:"inaccessible_on"`
	Maintenance    string   `json:"maintenance"` // normal (default), enteringMaintenance, inMaintenance
}

type placementCluster struct {
	Name      string   `json:"name"`
	SDRS      *bool    `json:"sdrs"` // default true
	Members   []string `json:"members"`
	Recommend string   `json:"recommend"` // normal (default), none, fault
}

// placementState is what the clone checks, RecommendDatastores and rule
// changes need of the world beyond the simulator's own objects.
type placementState struct {
	rulesFail map[types.ManagedObjectReference]bool   // clusters whose rule changes fail
	recommend map[types.ManagedObjectReference]string // pods' RecommendDatastores behaviour
}

// readPlacementWorld reads the world from a file, or from the flag's value
// itself when that is a JSON object ("{...}").
func readPlacementWorld(file string) (*placementWorld, error) {
	data := []byte(file)
	if !strings.HasPrefix(strings.TrimSpace(file), "{") {
		var err error
		if data, err = os.ReadFile(file); err != nil {
			return nil, err
		}
	} else {
		file = "-placement"
	}
	d := json.NewDecoder(bytes.NewReader(data))
	d.DisallowUnknownFields()
	var w placementWorld
	if err := d.Decode(&w); err != nil {
		return nil, fmt.Errorf("%s: %w", file, err)
	}
	switch w.DefaultHost {
	case "", "first", "last":
	default:
		return nil, fmt.Errorf("%s: default_host must be \"first\" or \"last\", not %q", file, w.DefaultHost)
	}
	return &w, nil
}

// placementBuild carries the names the file's parts refer to each other by.
type placementBuild struct {
	inv    *inventory
	hosts  map[string]*object.HostSystem
	stores map[string]*simulator.Datastore
	fill   []placementHost // hosts with filler machines, in file order
	states []placementHost
}

// buildPlacement adds the world of -placement to the datacenter.
func (inv *inventory) buildPlacement(o *options) error {
	inv.place = &placementState{
		rulesFail: map[types.ManagedObjectReference]bool{},
		recommend: map[types.ManagedObjectReference]string{},
	}
	if o.placement == "" {
		return nil
	}
	if o.model != "VPX" {
		return fmt.Errorf("-placement needs the VPX model")
	}
	w, err := readPlacementWorld(o.placement)
	if err != nil {
		return err
	}
	b := &placementBuild{inv: inv, hosts: map[string]*object.HostSystem{}, stores: map[string]*simulator.Datastore{}}
	simulator.Map.WithLock(simulator.Map.Get(inv.host.Reference()), func() {
		h := simulator.Map.Get(inv.host.Reference()).(*simulator.HostSystem)
		b.hosts[h.Name] = inv.host
		for _, ref := range h.Datastore {
			ds := simulator.Map.Get(ref).(*simulator.Datastore)
			b.stores[ds.Name] = ds
		}
	})
	if err := b.entries(inv.folders.HostFolder, w.HostFolder); err != nil {
		return err
	}
	if err := b.joinSwitches(); err != nil {
		return err
	}
	for _, s := range w.Datastores {
		if err := b.datastore(o, s); err != nil {
			return fmt.Errorf("datastore %q: %w", s.Name, err)
		}
	}
	for _, h := range b.fill {
		if err := b.fillers(h); err != nil {
			return fmt.Errorf("machines of host %q: %w", h.Name, err)
		}
	}
	// The space after the filler machines took theirs, so that the file's
	// figures are what the world starts with.
	for _, s := range w.Datastores {
		b.space(s)
	}
	for _, c := range w.DatastoreClusters {
		if err := b.pod(c); err != nil {
			return fmt.Errorf("datastore cluster %q: %w", c.Name, err)
		}
	}
	for _, h := range b.states {
		b.setState(h)
	}
	if w.DefaultHost == "last" {
		folder := simulator.Map.Get(inv.folders.HostFolder.Reference()).(*simulator.Folder)
		own := *simulator.Map.Get(inv.host.Reference()).(*simulator.HostSystem).Parent
		simulator.Map.WithLock(folder, func() {
			kids := folder.ChildEntity[:0:0]
			for _, c := range folder.ChildEntity {
				if c != own {
					kids = append(kids, c)
				}
			}
			folder.ChildEntity = append(kids, own)
		})
	}
	return nil
}

func (b *placementBuild) entries(folder *object.Folder, list []placementEntry) error {
	ctx := b.inv.ctx
	for _, e := range list {
		n := 0
		for _, set := range []bool{e.Folder != nil, e.Cluster != nil, e.Host != nil} {
			if set {
				n++
			}
		}
		if n != 1 {
			return fmt.Errorf("a host_folder entry names %d of folder, cluster and host, not one", n)
		}
		switch {
		case e.Folder != nil:
			f, err := folder.CreateFolder(ctx, *e.Folder)
			if err != nil {
				return fmt.Errorf("folder %q: %w", *e.Folder, err)
			}
			if err := b.entries(f, e.Children); err != nil {
				return err
			}
		case e.Cluster != nil:
			if err := b.cluster(folder, e); err != nil {
				return fmt.Errorf("cluster %q: %w", *e.Cluster, err)
			}
		default:
			if err := b.standalone(folder, e); err != nil {
				return fmt.Errorf("host %q: %w", *e.Host, err)
			}
		}
	}
	return nil
}

func (b *placementBuild) cluster(folder *object.Folder, e placementEntry) error {
	ctx := b.inv.ctx
	c, err := folder.CreateCluster(ctx, *e.Cluster, types.ClusterConfigSpecEx{})
	if err != nil {
		return err
	}
	drs := e.DRS == nil || *e.DRS
	sc := simulator.Map.Get(c.Reference()).(*simulator.ClusterComputeResource)
	simulator.Map.WithLock(sc, func() {
		sc.ConfigurationEx.(*types.ClusterConfigInfoEx).DrsConfig.Enabled = types.NewBool(drs)
		if drs {
			sc.ConfigurationEx.(*types.ClusterConfigInfoEx).DrsConfig.DefaultVmBehavior = types.DrsBehaviorFullyAutomated
		}
	})
	if e.RulesFail {
		b.inv.place.rulesFail[c.Reference()] = true
	}
	for _, h := range e.Hosts {
		if err := b.newName(h.Name); err != nil {
			return err
		}
		task, err := c.AddHost(ctx, types.HostConnectSpec{HostName: h.Name}, true, nil, nil)
		if err != nil {
			return err
		}
		info, err := task.WaitForResult(ctx, nil)
		if err != nil {
			return fmt.Errorf("host %q: %w", h.Name, err)
		}
		b.hosts[h.Name] = object.NewHostSystem(b.inv.client, info.Result.(types.ManagedObjectReference))
		b.noteHost(h)
	}
	root, err := c.ResourcePool(ctx)
	if err != nil {
		return err
	}
	return b.pools(root, e.Pools)
}

func (b *placementBuild) standalone(folder *object.Folder, e placementEntry) error {
	ctx := b.inv.ctx
	if err := b.newName(*e.Host); err != nil {
		return err
	}
	task, err := folder.AddStandaloneHost(ctx, types.HostConnectSpec{HostName: *e.Host}, true, nil, nil)
	if err != nil {
		return err
	}
	info, err := task.WaitForResult(ctx, nil)
	if err != nil {
		return err
	}
	host := object.NewHostSystem(b.inv.client, info.Result.(types.ManagedObjectReference))
	b.hosts[*e.Host] = host
	b.noteHost(placementHost{Name: *e.Host, placementHostState: e.placementHostState})
	root, err := host.ResourcePool(ctx)
	if err != nil {
		return err
	}
	return b.pools(root, e.Pools)
}

func (b *placementBuild) newName(host string) error {
	if host == "" {
		return fmt.Errorf("a host without a name")
	}
	if b.hosts[host] != nil {
		return fmt.Errorf("host %q named twice", host)
	}
	return nil
}

func (b *placementBuild) noteHost(h placementHost) {
	if h.VMs > 0 {
		b.fill = append(b.fill, h)
	}
	b.states = append(b.states, h)
}

func (b *placementBuild) pools(parent *object.ResourcePool, list []placementPool) error {
	ctx := b.inv.ctx
	for _, p := range list {
		var child *object.ResourcePool
		switch {
		case p.Name != "" && p.VApp == "":
			rp, err := parent.Create(ctx, p.Name, types.DefaultResourceConfigSpec())
			if err != nil {
				return fmt.Errorf("pool %q: %w", p.Name, err)
			}
			child = rp
		case p.VApp != "" && p.Name == "":
			app, err := parent.CreateVApp(ctx, p.VApp, types.DefaultResourceConfigSpec(), types.VAppConfigSpec{}, b.inv.folders.VmFolder)
			if err != nil {
				return fmt.Errorf("vApp %q: %w", p.VApp, err)
			}
			child = app.ResourcePool
		default:
			return fmt.Errorf("a pool entry names %q and vApp %q: one of them, please", p.Name, p.VApp)
		}
		if err := b.pools(child, p.Pools); err != nil {
			return err
		}
	}
	return nil
}

// joinSwitches makes every host of the world a member of each distributed
// switch, so that a clone on any of them can use the distributed port
// groups (the simulator checks that the host's compute resource is a
// member).
func (b *placementBuild) joinSwitches() error {
	ctx := b.inv.ctx
	for _, o := range simulator.Map.All("DistributedVirtualSwitch") {
		sw := object.NewDistributedVirtualSwitch(b.inv.client, o.Reference())
		var members []types.ManagedObjectReference
		simulator.Map.WithLock(o, func() { members = o.(*simulator.DistributedVirtualSwitch).Summary.HostMember })
		spec := &types.DVSConfigSpec{}
		for _, h := range b.sortedHosts() {
			if simulator.FindReference(members, h.Reference()) == nil {
				spec.Host = append(spec.Host, types.DistributedVirtualSwitchHostMemberConfigSpec{
					Operation: string(types.ConfigSpecOperationAdd), Host: h.Reference(),
				})
			}
		}
		if len(spec.Host) == 0 {
			continue
		}
		task, err := sw.Reconfigure(ctx, spec)
		if err == nil {
			err = task.Wait(ctx)
		}
		if err != nil {
			return fmt.Errorf("joining the hosts to a distributed switch: %w", err)
		}
	}
	return nil
}

func (b *placementBuild) sortedHosts() []*object.HostSystem {
	var names []string
	for n := range b.hosts {
		names = append(names, n)
	}
	sort.Strings(names)
	var out []*object.HostSystem
	seen := map[types.ManagedObjectReference]bool{}
	for _, n := range names {
		if h := b.hosts[n]; !seen[h.Reference()] {
			seen[h.Reference()] = true
			out = append(out, h)
		}
	}
	return out
}

// datastore makes a datastore of the file (or takes the one of that name
// the flags made) and mounts it on the hosts named.
func (b *placementBuild) datastore(o *options, s placementStore) error {
	if s.Name == "" {
		return fmt.Errorf("a datastore without a name")
	}
	mode := map[string]string{} // host → read-write, read-only, inaccessible
	var order []string
	for _, list := range []struct {
		hosts []string
		mode  string
	}{{s.Mounts, "readWrite"}, {s.ReadOnlyOn, "readOnly"}, {s.InaccessibleOn, "inaccessible"}} {
		for _, h := range list.hosts {
			if b.hosts[h] == nil {
				return fmt.Errorf("no host %q", h)
			}
			if _, ok := mode[h]; !ok {
				order = append(order, h)
			}
			mode[h] = list.mode
		}
	}
	switch s.Maintenance {
	case "":
		s.Maintenance = string(types.DatastoreSummaryMaintenanceModeStateNormal)
	case string(types.DatastoreSummaryMaintenanceModeStateNormal),
		string(types.DatastoreSummaryMaintenanceModeStateEnteringMaintenance),
		string(types.DatastoreSummaryMaintenanceModeStateInMaintenance):
	default:
		return fmt.Errorf("maintenance %q is none of normal, enteringMaintenance, inMaintenance", s.Maintenance)
	}

	ds := b.stores[s.Name]
	if ds == nil {
		// Made through the first host that mounts it (or the default host,
		// whose mount goes again below when it is not named).
		via := b.inv.host
		if len(order) > 0 {
			via = b.hosts[order[0]]
		}
		dss, err := via.ConfigManager().DatastoreSystem(b.inv.ctx)
		if err != nil {
			return err
		}
		dir, err := os.MkdirTemp(o.datastoreRoot, "vsim-ds-")
		if err != nil {
			return err
		}
		b.inv.dirs = append(b.inv.dirs, dir)
		made, err := dss.CreateLocalDatastore(b.inv.ctx, s.Name, dir)
		if err != nil {
			b.inv.dirs = b.inv.dirs[:len(b.inv.dirs)-1]
			_ = os.RemoveAll(dir)
			return err
		}
		b.inv.dsNames = append(b.inv.dsNames, s.Name)
		ds = simulator.Map.Get(made.Reference()).(*simulator.Datastore)
		b.stores[s.Name] = ds
		if len(order) == 0 {
			b.unmount(ds, via.Reference())
		}
	}
	for _, name := range order {
		b.mount(ds, b.hosts[name].Reference(), mode[name])
	}
	simulator.Map.WithLock(ds, func() { ds.Summary.MaintenanceMode = s.Maintenance })
	return nil
}

// space sets a datastore's free space and capacity as the file gives them.
func (b *placementBuild) space(s placementStore) {
	ds := b.stores[s.Name]
	simulator.Map.WithLock(ds, func() {
		info := ds.Info.GetDatastoreInfo()
		if s.FreeGiB != nil {
			ds.Summary.FreeSpace = int64(*s.FreeGiB * float64(gib))
			if ds.Summary.Capacity < ds.Summary.FreeSpace {
				ds.Summary.Capacity = 2 * ds.Summary.FreeSpace
			}
		}
		if s.CapacityGiB != nil {
			ds.Summary.Capacity = int64(*s.CapacityGiB * float64(gib))
		}
		info.FreeSpace = ds.Summary.FreeSpace
		info.MaxFileSize, info.MaxMemoryFileSize = info.FreeSpace, info.FreeSpace
	})
}

// mount mounts a datastore on a host (or sets how it is mounted there): the
// datastore's host list, the host's datastores and its compute resource's.
func (b *placementBuild) mount(ds *simulator.Datastore, host types.ManagedObjectReference, mode string) {
	info := types.HostMountInfo{
		AccessMode: string(types.HostMountModeReadWrite),
		Mounted:    types.NewBool(true),
		Accessible: types.NewBool(true),
	}
	switch mode {
	case "readOnly":
		info.AccessMode = string(types.HostMountModeReadOnly)
	case "inaccessible":
		info.Accessible = types.NewBool(false)
		info.InaccessibleReason = "AllPathsDown_Start"
	}
	simulator.Map.WithLock(ds, func() {
		for i := range ds.Host {
			if ds.Host[i].Key == host {
				ds.Host[i].MountInfo = info
				return
			}
		}
		ds.Host = append(ds.Host, types.DatastoreHostMount{Key: host, MountInfo: info})
	})
	h := simulator.Map.Get(host).(*simulator.HostSystem)
	dss := simulator.Map.Get(*h.ConfigManager.DatastoreSystem).(*simulator.HostDatastoreSystem)
	simulator.Map.WithLock(h, func() {
		if simulator.FindReference(h.Datastore, ds.Self) == nil {
			h.Datastore = append(h.Datastore, ds.Self)
			dss.Datastore = h.Datastore
		}
	})
	cr := simulator.Map.Get(*h.Parent)
	simulator.Map.WithLock(cr, func() {
		c := computeOf(cr)
		if simulator.FindReference(c.Datastore, ds.Self) == nil {
			c.Datastore = append(c.Datastore, ds.Self)
		}
	})
}

// unmount takes a datastore off a host.
func (b *placementBuild) unmount(ds *simulator.Datastore, host types.ManagedObjectReference) {
	simulator.Map.WithLock(ds, func() {
		kept := ds.Host[:0]
		for _, m := range ds.Host {
			if m.Key != host {
				kept = append(kept, m)
			}
		}
		ds.Host = kept
	})
	h := simulator.Map.Get(host).(*simulator.HostSystem)
	dss := simulator.Map.Get(*h.ConfigManager.DatastoreSystem).(*simulator.HostDatastoreSystem)
	simulator.Map.WithLock(h, func() {
		simulator.RemoveReference(&h.Datastore, ds.Self)
		dss.Datastore = h.Datastore
	})
	cr := simulator.Map.Get(*h.Parent)
	simulator.Map.WithLock(cr, func() { simulator.RemoveReference(&computeOf(cr).Datastore, ds.Self) })
}

// computeOf is the compute resource part of a ComputeResource or a cluster.
func computeOf(obj mo.Reference) *mo.ComputeResource {
	switch c := obj.(type) {
	case *mo.ComputeResource:
		return c
	case *simulator.ClusterComputeResource:
		return &c.ComputeResource
	}
	return nil
}

// pod makes a datastore cluster in the datastore folder and moves its
// members into it.
func (b *placementBuild) pod(c placementCluster) error {
	switch c.Recommend {
	case "", "normal", "none", "fault":
	default:
		return fmt.Errorf("recommend %q is none of normal, none, fault", c.Recommend)
	}
	made, err := b.inv.folders.DatastoreFolder.CreateStoragePod(b.inv.ctx, c.Name)
	if err != nil {
		return err
	}
	pod := simulator.Map.Get(made.Reference()).(*simulator.StoragePod)
	folder := simulator.Map.Get(b.inv.folders.DatastoreFolder.Reference()).(*simulator.Folder)
	summary := &types.StoragePodSummary{Name: c.Name}
	for _, name := range c.Members {
		ds := b.stores[name]
		if ds == nil {
			return fmt.Errorf("no datastore %q", name)
		}
		var parent types.ManagedObjectReference
		simulator.Map.WithLock(ds, func() {
			parent = *ds.Parent
			summary.Capacity += ds.Summary.Capacity
			summary.FreeSpace += ds.Summary.FreeSpace
		})
		if parent != folder.Self {
			return fmt.Errorf("datastore %q is in another datastore cluster", name)
		}
		simulator.Map.WithLock(folder, func() { simulator.RemoveReference(&folder.ChildEntity, ds.Self) })
		simulator.Map.WithLock(ds, func() { ds.Parent = &pod.Self })
		simulator.Map.WithLock(pod, func() { pod.ChildEntity = append(pod.ChildEntity, ds.Self) })
	}
	sdrs := c.SDRS == nil || *c.SDRS
	simulator.Map.WithLock(pod, func() {
		pod.Summary = summary
		pod.PodStorageDrsEntry.StorageDrsConfig.PodConfig.Enabled = sdrs
		pod.PodStorageDrsEntry.StorageDrsConfig.PodConfig.DefaultVmBehavior = string(types.StorageDrsPodConfigInfoBehaviorAutomated)
	})
	if c.Recommend != "" {
		b.inv.place.recommend[pod.Self] = c.Recommend
	}
	return nil
}

// fillers registers a host's filler machines HOST-vm1 ... in vmFolder, on
// the first datastore the host mounts.
func (b *placementBuild) fillers(h placementHost) error {
	host := simulator.Map.Get(b.hosts[h.Name].Reference()).(*simulator.HostSystem)
	var ds string
	var pool types.ManagedObjectReference
	simulator.Map.WithLock(host, func() {
		if len(host.Datastore) > 0 {
			ds = entityNameLocked(host.Datastore[0])
		}
		pool = *computeOf(simulator.Map.Get(*host.Parent)).ResourcePool
	})
	if ds == "" {
		return fmt.Errorf("the host mounts no datastore to keep them on")
	}
	for i := 1; i <= h.VMs; i++ {
		at := machinePlace{datastore: ds, pool: object.NewResourcePool(b.inv.client, pool), host: b.hosts[h.Name]}
		if err := b.inv.addMachineAt(fmt.Sprintf("%s-vm%d", h.Name, i), 1024, false, at); err != nil {
			return err
		}
	}
	return nil
}

func entityNameLocked(ref types.ManagedObjectReference) string {
	if e, ok := simulator.Map.Get(ref).(mo.Entity); ok {
		return e.Entity().Name
	}
	return ""
}

// setState puts a host in maintenance mode or disconnects it.
func (b *placementBuild) setState(h placementHost) {
	host := simulator.Map.Get(b.hosts[h.Name].Reference()).(*simulator.HostSystem)
	simulator.Map.WithLock(host, func() {
		host.Runtime.InMaintenanceMode = h.Maintenance
		if h.Connected != nil && !*h.Connected {
			host.Runtime.ConnectionState = types.HostSystemConnectionStateDisconnected
		}
	})
}
