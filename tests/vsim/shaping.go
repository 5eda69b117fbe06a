package main

// Shaping a clone as a server does it: the clone specification's config
// (CPUs and cores per socket, which must divide them, memory, annotation, an
// adapter's new backing), its snapshot and the
// location's diskMoveType. The govmomi simulator's clone copies the
// template's hardware and ignores all but the device changes; the harness
// checks the snapshot and the move type before the clone and applies the
// rest after it. Also the inventory these need, built from flags: standard
// and distributed port groups, VM folders and template snapshots.

import (
	"context"
	"flag"
	"fmt"
	"strings"

	"github.com/vmware/govmomi/object"
	"github.com/vmware/govmomi/simulator"
	"github.com/vmware/govmomi/vim25/methods"
	"github.com/vmware/govmomi/vim25/types"
)

type shapingOptions struct {
	networks      listFlag // standard port groups
	dvPortgroups  listFlag // "SWITCH/NAME"
	folders       listFlag // paths below vmFolder
	snapshots     listFlag // template snapshots, each taken after the one before
	networksCount int
	foldersCount  int
	templateNoNIC bool
	templateNICs  int
	templateCores int // the template's cores per socket (and as many CPUs); 0: the simulator's 1
}

func (s *shapingOptions) register() {
	flag.Var(&s.networks, "network", "standard port group on vSwitch0 (repeatable)")
	flag.Var(&s.dvPortgroups, "dv-portgroup", "distributed port group SWITCH/NAME, the switch made on first use with the host as member (VPX; repeatable)")
	flag.Var(&s.folders, "folder", "VM folder path below vmFolder, \"a\" or \"a/b\" (repeatable)")
	flag.Var(&s.snapshots, "snapshot", "snapshot of the template, each a child of the one before (repeatable)")
	flag.IntVar(&s.networksCount, "networks-count", 0, "N further standard port groups net-0001 ...")
	flag.BoolVar(&s.templateNoNIC, "template-without-nic", false, "the template has no network adapter")
	flag.IntVar(&s.templateNICs, "template-nics", 1, "network adapters of the template (on VM Network)")
	flag.IntVar(&s.foldersCount, "folders-count", 0, "N further VM folders folder-0001 ... in vmFolder")
	flag.IntVar(&s.templateCores, "template-cores-per-socket", 0, "the template's cores per socket, and as many CPUs")
}

// The move types of VirtualMachineRelocateDiskMoveOptions.
var diskMoveTypes = map[string]bool{
	"moveAllDiskBackingsAndAllowSharing":    true,
	"moveAllDiskBackingsAndDisallowSharing": true,
	"moveChildMostDiskBacking":              true,
	"createNewChildDiskBacking":             true,
	"moveAllDiskBackingsAndConsolidate":     true,
}

// buildShaping makes the networks, folders and template snapshots of the
// flags; template is the template machine (nil when there is none).
func (inv *inventory) buildShaping(o *options, template *types.ManagedObjectReference) error {
	s := &o.shaping
	ctx := inv.ctx
	ns, err := inv.host.ConfigManager().NetworkSystem(ctx)
	if err != nil {
		return err
	}
	addNetwork := func(name string) error {
		return ns.AddPortGroup(ctx, types.HostPortGroupSpec{Name: name, VswitchName: "vSwitch0"})
	}
	for _, name := range s.networks {
		if err := addNetwork(name); err != nil {
			return fmt.Errorf("network %q: %w", name, err)
		}
	}
	for i := 1; i <= s.networksCount; i++ {
		if err := addNetwork(fmt.Sprintf("net-%04d", i)); err != nil {
			return err
		}
	}
	switches := map[string]*object.DistributedVirtualSwitch{}
	for _, p := range s.dvPortgroups {
		sw, name := splitPath(p)
		if sw == "" || name == "" {
			return fmt.Errorf("-dv-portgroup %q: not SWITCH/NAME", p)
		}
		if o.model == "ESX" {
			return fmt.Errorf("-dv-portgroup %q: a standalone host has no distributed switches", p)
		}
		if switches[sw] == nil {
			if switches[sw], err = inv.dvSwitch(sw); err != nil {
				return fmt.Errorf("switch %q: %w", sw, err)
			}
		}
		task, err := switches[sw].AddPortgroup(ctx, []types.DVPortgroupConfigSpec{{Name: name, Type: "earlyBinding"}})
		if err == nil {
			err = task.Wait(ctx)
		}
		if err != nil {
			return fmt.Errorf("port group %q: %w", p, err)
		}
	}
	for _, p := range s.folders {
		if _, err := inv.vmFolder(strings.Trim(p, "/")); err != nil {
			return fmt.Errorf("folder %q: %w", p, err)
		}
	}
	for i := 1; i <= s.foldersCount; i++ {
		if _, err := inv.vmFolder(fmt.Sprintf("folder-%04d", i)); err != nil {
			return err
		}
	}
	if s.templateNoNIC && template != nil {
		vm := object.NewVirtualMachine(inv.client, *template)
		devices, err := vm.Device(ctx)
		if err != nil {
			return err
		}
		if err := vm.RemoveDevice(ctx, false, devices.SelectByType((*types.VirtualEthernetCard)(nil))...); err != nil {
			return err
		}
	}
	if s.templateNICs > 1 && template != nil {
		vm := object.NewVirtualMachine(inv.client, *template)
		var more []types.BaseVirtualDevice
		for i := 1; i < s.templateNICs; i++ {
			card, err := object.VirtualDeviceList{}.CreateEthernetCard("vmxnet3", &types.VirtualEthernetCardNetworkBackingInfo{
				VirtualDeviceDeviceBackingInfo: types.VirtualDeviceDeviceBackingInfo{DeviceName: "VM Network"},
			})
			if err != nil {
				return err
			}
			card.GetVirtualDevice().Key = int32(-100 - i)
			more = append(more, card)
		}
		if err := vm.AddDevice(ctx, more...); err != nil {
			return err
		}
	}
	if s.templateCores > 0 && template != nil {
		n := int32(s.templateCores)
		task, err := object.NewVirtualMachine(inv.client, *template).Reconfigure(ctx, types.VirtualMachineConfigSpec{NumCPUs: n, NumCoresPerSocket: n})
		if err == nil {
			err = task.Wait(ctx)
		}
		if err != nil {
			return fmt.Errorf("cores per socket: %w", err)
		}
	}
	if len(s.snapshots) > 0 && template == nil {
		return fmt.Errorf("-snapshot needs a template")
	}
	for _, name := range s.snapshots {
		task, err := object.NewVirtualMachine(inv.client, *template).CreateSnapshot(ctx, name, "", false, false)
		if err == nil {
			err = task.Wait(ctx)
		}
		if err != nil {
			return fmt.Errorf("snapshot %q: %w", name, err)
		}
	}
	return nil
}

// dvSwitch makes a distributed switch in the network folder with the host
// as its member.
func (inv *inventory) dvSwitch(name string) (*object.DistributedVirtualSwitch, error) {
	spec := types.DVSCreateSpec{ConfigSpec: &types.VMwareDVSConfigSpec{DVSConfigSpec: types.DVSConfigSpec{Name: name}}}
	task, err := inv.folders.NetworkFolder.CreateDVS(inv.ctx, spec)
	if err != nil {
		return nil, err
	}
	info, err := task.WaitForResult(inv.ctx, nil)
	if err != nil {
		return nil, err
	}
	sw := object.NewDistributedVirtualSwitch(inv.client, info.Result.(types.ManagedObjectReference))
	member := &types.DVSConfigSpec{Host: []types.DistributedVirtualSwitchHostMemberConfigSpec{{
		Operation: string(types.ConfigSpecOperationAdd), Host: inv.host.Reference(),
	}}}
	task, err = sw.Reconfigure(inv.ctx, member)
	if err == nil {
		err = task.Wait(inv.ctx)
	}
	return sw, err
}

// snapshotIn finds a snapshot in a snapshot tree.
func snapshotIn(list []types.VirtualMachineSnapshotTree, ref types.ManagedObjectReference) bool {
	for _, s := range list {
		if s.Snapshot == ref || snapshotIn(s.ChildSnapshotList, ref) {
			return true
		}
	}
	return false
}

// shapeRefusal is the fault a server answers for a clone specification it
// cannot follow: a snapshot that is not one of the machine's, a move type it
// does not know, child disks without a snapshot to hang them on.
func shapeRefusal(vm *simulator.VirtualMachine, spec *types.VirtualMachineCloneSpec) (types.BaseMethodFault, string) {
	// The CPUs must be a multiple of the cores per socket: the
	// specification's cores, else the template's.
	if c := spec.Config; c != nil && (c.NumCPUs != 0 || c.NumCoresPerSocket != 0) {
		var cpus, cores int32
		simulator.Map.WithLock(vm, func() { cpus, cores = vm.Config.Hardware.NumCPU, vm.Config.Hardware.NumCoresPerSocket })
		if c.NumCPUs != 0 {
			cpus = c.NumCPUs
		}
		if c.NumCoresPerSocket != 0 {
			cores = c.NumCoresPerSocket
		}
		if cores > 0 && cpus%cores != 0 {
			return &types.InvalidArgument{InvalidProperty: "spec.config.numCoresPerSocket"},
				fmt.Sprintf("A specified parameter was not correct: spec.config.numCoresPerSocket (%d CPUs are not a multiple of %d cores per socket)", cpus, cores)
		}
	}
	move := spec.Location.DiskMoveType
	if move != "" && !diskMoveTypes[move] {
		return &types.InvalidArgument{InvalidProperty: "spec.location.diskMoveType"},
			"A specified parameter was not correct: spec.location.diskMoveType"
	}
	if spec.Snapshot != nil {
		var ok bool
		simulator.Map.WithLock(vm, func() { ok = vm.Snapshot != nil && snapshotIn(vm.Snapshot.RootSnapshotList, *spec.Snapshot) })
		if !ok {
			return &types.InvalidArgument{InvalidProperty: "spec.snapshot"},
				"A specified parameter was not correct: spec.snapshot"
		}
	} else if move == "createNewChildDiskBacking" {
		return &types.InvalidArgument{InvalidProperty: "spec.location.diskMoveType"},
			"A specified parameter was not correct: spec.location.diskMoveType (child disks need a snapshot)"
	}
	return nil, ""
}

// shapeClone applies to a new clone what its clone request asks beyond the
// simulator's copy: the config's CPUs, memory and annotation, and for child
// disks a parent backing on each disk, the template's disk as the snapshot
// holds it.
func (e *extensions) shapeClone(vm *simulator.VirtualMachine, spec *types.VirtualMachineCloneSpec, ref types.ManagedObjectReference) (types.BaseMethodFault, string) {
	if c := spec.Config; c != nil && (c.NumCPUs != 0 || c.NumCoresPerSocket != 0 || c.MemoryMB != 0 || c.Annotation != "") {
		change := types.VirtualMachineConfigSpec{NumCPUs: c.NumCPUs, NumCoresPerSocket: c.NumCoresPerSocket, MemoryMB: c.MemoryMB, Annotation: c.Annotation}
		res, err := methods.ReconfigVM_Task(context.Background(), e.inv.client, &types.ReconfigVM_Task{This: ref, Spec: change})
		if err != nil {
			return faultOf(err), err.Error()
		}
		task := simulator.Map.Get(res.Returnval).(*simulator.Task)
		var info types.TaskInfo
		simulator.Map.WithLock(task, func() { info = task.Info })
		if info.Error != nil {
			return info.Error.Fault, info.Error.LocalizedMessage
		}
	}
	if spec.Snapshot == nil || spec.Location.DiskMoveType != "createNewChildDiskBacking" {
		return nil, ""
	}
	parents := map[int32]*types.VirtualDiskFlatVer2BackingInfo{} // disk key → backing in the snapshot
	snap, ok := simulator.Map.Get(*spec.Snapshot).(*simulator.VirtualMachineSnapshot)
	if !ok {
		return &types.InvalidArgument{InvalidProperty: "spec.snapshot"}, "A specified parameter was not correct: spec.snapshot"
	}
	simulator.Map.WithLock(snap, func() {
		for _, d := range snap.Config.Hardware.Device {
			if disk, ok := d.(*types.VirtualDisk); ok {
				if b, ok := disk.Backing.(*types.VirtualDiskFlatVer2BackingInfo); ok {
					parent := *b
					parent.Parent = nil
					parents[disk.Key] = &parent
				}
			}
		}
	})
	clone := simulator.Map.Get(ref).(*simulator.VirtualMachine)
	simulator.Map.WithLock(clone, func() {
		for _, d := range clone.Config.Hardware.Device {
			if disk, ok := d.(*types.VirtualDisk); ok {
				if b, ok := disk.Backing.(*types.VirtualDiskFlatVer2BackingInfo); ok && parents[disk.Key] != nil {
					b.Parent = parents[disk.Key]
					b.DeltaDiskFormat = string(types.VirtualDiskDeltaDiskFormatRedoLogFormat)
				}
			}
		}
	})
	return nil, ""
}

// shapeRecord fills what /vsim/vms shows of a machine's shape; the caller
// holds the machine's lock.
func shapeRecord(vm *simulator.VirtualMachine, rec *vmRecord) {
	if vm.Config == nil {
		return
	}
	rec.NumCPU = vm.Config.Hardware.NumCPU
	rec.CoresPerSock = vm.Config.Hardware.NumCoresPerSocket
	rec.MemoryMB = vm.Config.Hardware.MemoryMB
	rec.Annotation = vm.Config.Annotation
	for _, d := range vm.Config.Hardware.Device {
		switch dev := d.(type) {
		case types.BaseVirtualEthernetCard:
			rec.Networks = append(rec.Networks, backingNetwork(dev.GetVirtualEthernetCard().Backing))
		case *types.VirtualDisk:
			parent := ""
			if b, ok := dev.Backing.(*types.VirtualDiskFlatVer2BackingInfo); ok && b.Parent != nil {
				parent = b.Parent.FileName
			}
			rec.DiskParents = append(rec.DiskParents, parent)
		}
	}
}

// backingNetwork names the network of an adapter's backing: a standard
// port group by its name, a distributed one as "SWITCH/PORTGROUP".
func backingNetwork(b types.BaseVirtualDeviceBackingInfo) string {
	switch b := b.(type) {
	case *types.VirtualEthernetCardNetworkBackingInfo:
		return b.DeviceName
	case *types.VirtualEthernetCardDistributedVirtualPortBackingInfo:
		pg := b.Port.PortgroupKey
		sw := b.Port.SwitchUuid
		for _, o := range simulator.Map.All("DistributedVirtualPortgroup") {
			if p, ok := o.(*simulator.DistributedVirtualPortgroup); ok && p.Key == b.Port.PortgroupKey {
				pg = p.Name
				if p.Config.DistributedVirtualSwitch != nil {
					if s, ok := simulator.Map.Get(*p.Config.DistributedVirtualSwitch).(*simulator.DistributedVirtualSwitch); ok && s.Uuid == b.Port.SwitchUuid {
						sw = s.Name
					}
				}
			}
		}
		return sw + "/" + pg
	}
	return ""
}
