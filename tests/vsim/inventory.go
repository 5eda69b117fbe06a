package main

import (
	"context"
	"fmt"
	"os"
	"strings"

	"github.com/google/uuid"
	"github.com/vmware/govmomi/object"
	"github.com/vmware/govmomi/simulator"
	"github.com/vmware/govmomi/simulator/esx"
	"github.com/vmware/govmomi/vim25"
	"github.com/vmware/govmomi/vim25/types"
)

// inventory is the simulator's model with the objects built from the flags.
// It is built through the simulator's in-process client, so every object is
// made by the same code paths a SOAP client would reach.
type inventory struct {
	model    *simulator.Model
	client   *vim25.Client
	ctx      context.Context
	dc       *object.Datacenter
	folders  *object.DatacenterFolders
	host     *object.HostSystem
	rootPool *object.ResourcePool
	pools    map[string]*object.ResourcePool // by path below the root pool
	vmDirs   map[string]*object.Folder       // by path below vmFolder
	dsNames  []string
	usedDirs map[string]bool // "datastore/directory" of the machines made
	dirs     []string        // datastore directories, removed at exit
	machines int
	last     types.ManagedObjectReference          // the machine made last
	initial  map[types.ManagedObjectReference]bool // machines made from the flags
	place    *placementState                       // the -placement world's settings
}

func buildInventory(o *options) (*inventory, error) {
	var m *simulator.Model
	if o.model == "ESX" {
		m = simulator.ESX()
	} else {
		m = simulator.VPX()
		m.Datacenter, m.Portgroup, m.Host, m.Cluster, m.ClusterHost = 0, 0, 0, 0, 0
	}
	m.Datastore, m.Machine, m.Autostart = 0, 0, false
	if err := m.Create(); err != nil {
		return nil, err
	}
	ctx := context.Background()
	client, err := vim25.NewClient(ctx, m.Service)
	if err != nil {
		return nil, err
	}
	inv := &inventory{
		model:    m,
		client:   client,
		ctx:      ctx,
		pools:    map[string]*object.ResourcePool{},
		vmDirs:   map[string]*object.Folder{},
		usedDirs: map[string]bool{},
	}
	if err := inv.build(o); err != nil {
		inv.remove()
		return nil, err
	}
	if err := inv.buildPlacement(o); err != nil {
		inv.remove()
		return nil, err
	}
	if o.model == "VPX" {
		escapeEntityNames()
	}
	inv.initial = map[types.ManagedObjectReference]bool{}
	for _, vm := range simulator.Map.All("VirtualMachine") {
		inv.initial[vm.Reference()] = true
	}
	return inv, nil
}

func (inv *inventory) build(o *options) error {
	ctx := inv.ctx
	if o.model == "ESX" {
		inv.dc = object.NewDatacenter(inv.client, esx.Datacenter.Reference())
		inv.host = object.NewHostSystem(inv.client, esx.HostSystem.Reference())
	} else {
		parent := object.NewRootFolder(inv.client)
		if o.datacenterFolder != "" {
			f, err := parent.CreateFolder(ctx, o.datacenterFolder)
			if err != nil {
				return err
			}
			parent = f
		}
		dc, err := parent.CreateDatacenter(ctx, o.datacenter)
		if err != nil {
			return err
		}
		inv.dc = dc
	}
	folders, err := inv.dc.Folders(ctx)
	if err != nil {
		return err
	}
	inv.folders = folders
	inv.vmDirs[""] = folders.VmFolder

	if inv.host == nil {
		task, err := folders.HostFolder.AddStandaloneHost(ctx, types.HostConnectSpec{HostName: "esx-01.vsim"}, true, nil, nil)
		if err != nil {
			return err
		}
		info, err := task.WaitForResult(ctx, nil)
		if err != nil {
			return err
		}
		inv.host = object.NewHostSystem(inv.client, info.Result.(types.ManagedObjectReference))
	}
	if inv.rootPool, err = inv.host.ResourcePool(ctx); err != nil {
		return err
	}
	inv.pools[""] = inv.rootPool

	dss, err := inv.host.ConfigManager().DatastoreSystem(ctx)
	if err != nil {
		return err
	}
	for _, name := range o.datastores {
		dir, err := os.MkdirTemp(o.datastoreRoot, "vsim-ds-")
		if err != nil {
			return err
		}
		inv.dirs = append(inv.dirs, dir)
		if _, err := dss.CreateLocalDatastore(ctx, name, dir); err != nil {
			return fmt.Errorf("datastore %q: %w", name, err)
		}
		inv.dsNames = append(inv.dsNames, name)
	}

	for _, p := range o.pools {
		if _, err := inv.pool(p); err != nil {
			return fmt.Errorf("pool %q: %w", p, err)
		}
	}

	var template *types.ManagedObjectReference
	if o.template != "" {
		if err := inv.addMachine(o.template, 10*1024*1024, false); err != nil {
			return fmt.Errorf("template %q: %w", o.template, err)
		}
		t := inv.last
		template = &t
		options, err := parseExtraConfig(o.templateExtra)
		if err != nil {
			return err
		}
		inv.setTemplateExtraConfig(t, options)
	}
	if err := inv.buildShaping(o, template); err != nil {
		return err
	}
	for _, p := range o.vms {
		if err := inv.addMachine(p, 1024, o.poweredOn); err != nil {
			return fmt.Errorf("machine %q: %w", p, err)
		}
	}
	for _, p := range o.vmsOn {
		if err := inv.addMachine(p, 1024, true); err != nil {
			return fmt.Errorf("machine %q: %w", p, err)
		}
	}
	for _, p := range o.vmsSuspended {
		if err := inv.addMachine(p, 1024, true); err != nil {
			return fmt.Errorf("machine %q: %w", p, err)
		}
		t, err := object.NewVirtualMachine(inv.client, inv.last).Suspend(inv.ctx)
		if err == nil {
			err = t.Wait(inv.ctx)
		}
		if err != nil {
			return fmt.Errorf("suspending %q: %w", p, err)
		}
	}
	for _, p := range o.vmTemplates {
		if err := inv.addMachine(p, 1024, false); err != nil {
			return fmt.Errorf("machine %q: %w", p, err)
		}
		if err := object.NewVirtualMachine(inv.client, inv.last).MarkAsTemplate(inv.ctx); err != nil {
			return fmt.Errorf("marking %q as a template: %w", p, err)
		}
	}
	return inv.addCopies(o.vmsCount)
}

// addCopies adds n machines vm-00001 ... to vmFolder. The simulator takes a
// few milliseconds per CreateVM_Task, too slow for 10,000 machines, so the
// first is made by CreateVM_Task and the others are copies of it, each with
// its own name, reference, UUIDs, paths and MAC address. No files are made
// on the datastore for the copies.
func (inv *inventory) addCopies(n int) error {
	if n <= 0 {
		return nil
	}
	if err := inv.addMachine("vm-00001", 1024, false); err != nil {
		return err
	}
	proto := simulator.Map.Get(inv.last).(*simulator.VirtualMachine)
	folder := simulator.Map.Get(inv.folders.VmFolder.Reference()).(*simulator.Folder)
	host := simulator.Map.Get(inv.host.Reference()).(*simulator.HostSystem)
	pool := simulator.Map.Get(inv.rootPool.Reference()).(*simulator.ResourcePool)
	ds := simulator.Map.Get(proto.Datastore[0]).(*simulator.Datastore)
	for i := 2; i <= n; i++ {
		name := fmt.Sprintf("vm-%05d", i)
		dir := fmt.Sprintf("[%s] %s/", ds.Name, name)
		vm := copyMachine(proto)
		vm.Self = types.ManagedObjectReference{}
		simulator.Map.NewEntity(vm)
		self := vm.Self
		vm.Name, vm.Config.Name, vm.Summary.Config.Name = name, name, name
		vm.Summary.Vm = &self
		vm.Config.Uuid, vm.Config.InstanceUuid = uuid.New().String(), uuid.New().String()
		vm.Summary.Config.Uuid, vm.Summary.Config.InstanceUuid = vm.Config.Uuid, vm.Config.InstanceUuid
		vm.Config.Files.VmPathName = dir + name + ".vmx"
		vm.Config.Files.LogDirectory, vm.Config.Files.SnapshotDirectory, vm.Config.Files.SuspendDirectory = dir, dir, dir
		vm.Summary.Config.VmPathName = vm.Config.Files.VmPathName
		mac := fmt.Sprintf("00:0c:29:%02x:%02x:%02x", byte(i>>16)|0x80, byte(i>>8), byte(i))
		for _, d := range vm.Config.Hardware.Device {
			switch dev := d.(type) {
			case types.BaseVirtualEthernetCard:
				dev.GetVirtualEthernetCard().MacAddress = mac
			case *types.VirtualDisk:
				if b, ok := dev.Backing.(types.BaseVirtualDeviceFileBackingInfo); ok {
					b.GetVirtualDeviceFileBackingInfo().FileName = dir + name + ".vmdk"
				}
			}
		}
		for j := range vm.Guest.Net {
			vm.Guest.Net[j].MacAddress = mac
		}
		folder.ChildEntity = append(folder.ChildEntity, self)
		simulator.Map.PutEntity(folder, vm)
		host.Vm = append(host.Vm, self)
		pool.Vm = append(pool.Vm, self)
		ds.Vm = append(ds.Vm, self)
		inv.machines++
	}
	return nil
}

// pool returns the pool at a path such as "a/b" below the root pool, making
// the pools on the way.
func (inv *inventory) pool(path string) (*object.ResourcePool, error) {
	path = strings.Trim(path, "/")
	if p, ok := inv.pools[path]; ok {
		return p, nil
	}
	parentPath, name := splitPath(path)
	parent, err := inv.pool(parentPath)
	if err != nil {
		return nil, err
	}
	p, err := parent.Create(inv.ctx, name, types.DefaultResourceConfigSpec())
	if err != nil {
		return nil, err
	}
	inv.pools[path] = p
	return p, nil
}

// vmFolder returns the folder at a path below the datacenter's vmFolder,
// making the folders on the way.
func (inv *inventory) vmFolder(path string) (*object.Folder, error) {
	if f, ok := inv.vmDirs[path]; ok {
		return f, nil
	}
	parentPath, name := splitPath(path)
	parent, err := inv.vmFolder(parentPath)
	if err != nil {
		return nil, err
	}
	f, err := parent.CreateFolder(inv.ctx, name)
	if err != nil {
		return nil, err
	}
	inv.vmDirs[path] = f
	return f, nil
}

func splitPath(path string) (parent, name string) {
	if i := strings.LastIndex(path, "/"); i >= 0 {
		return path[:i], path[i+1:]
	}
	return "", path
}

// addMachine makes a machine like an installed Linux guest: one SCSI disk,
// a CD-ROM and one network adapter on "VM Network", on the first datastore.
func (inv *inventory) addMachine(path string, diskKB int64, powerOn bool) error {
	return inv.addMachineAt(path, diskKB, powerOn, machinePlace{datastore: inv.dsNames[0], pool: inv.rootPool, host: inv.host})
}

// machinePlace is where a machine is made: its datastore, pool and host.
type machinePlace struct {
	datastore string
	pool      *object.ResourcePool
	host      *object.HostSystem
}

func (inv *inventory) addMachineAt(path string, diskKB int64, powerOn bool, at machinePlace) error {
	dir, name := splitPath(strings.Trim(path, "/"))
	folder, err := inv.vmFolder(dir)
	if err != nil {
		return err
	}
	ds := at.datastore
	// Machines of the same name in different folders get directories of
	// their own, as vCenter does ("name_1").
	home := name
	for n := 1; inv.usedDirs[ds+"/"+home]; n++ {
		home = fmt.Sprintf("%s_%d", name, n)
	}
	inv.usedDirs[ds+"/"+home] = true
	config := types.VirtualMachineConfigSpec{
		Name:     name,
		GuestId:  string(types.VirtualMachineGuestOsIdentifierUbuntu64Guest),
		NumCPUs:  1,
		MemoryMB: 1024,
		Files:    &types.VirtualMachineFileInfo{VmPathName: fmt.Sprintf("[%s] %s/%s.vmx", ds, home, name)},
	}
	var devices object.VirtualDeviceList
	scsi, _ := devices.CreateSCSIController("pvscsi")
	ide, _ := devices.CreateIDEController()
	cdrom, _ := devices.CreateCdrom(ide.(*types.VirtualIDEController))
	disk := devices.CreateDisk(scsi.(types.BaseVirtualController), types.ManagedObjectReference{},
		fmt.Sprintf("[%s] %s/%s.vmdk", ds, home, name))
	disk.CapacityInKB = diskKB
	nic := esx.EthernetCard
	nic.Backing = &types.VirtualEthernetCardNetworkBackingInfo{
		VirtualDeviceDeviceBackingInfo: types.VirtualDeviceDeviceBackingInfo{DeviceName: "VM Network"},
	}
	devices = append(devices, scsi, cdrom, disk, &nic)
	if config.DeviceChange, err = devices.ConfigSpec(types.VirtualDeviceConfigSpecOperationAdd); err != nil {
		return err
	}

	task, err := folder.CreateVM(inv.ctx, config, at.pool, at.host)
	if err != nil {
		return err
	}
	info, err := task.WaitForResult(inv.ctx, nil)
	if err != nil {
		return err
	}
	inv.machines++
	inv.last = info.Result.(types.ManagedObjectReference)
	if powerOn {
		vm := object.NewVirtualMachine(inv.client, inv.last)
		t, err := vm.PowerOn(inv.ctx)
		if err != nil {
			return err
		}
		return t.Wait(inv.ctx)
	}
	return nil
}

// copyMachine copies a machine deeply, except for the parts of its
// configuration that the copies never change (devices other than disks and
// network adapters, extra configuration...), which they share: a full deep
// copy of the configuration takes most of the time of a copy. Its file
// layout is left out, as it names the original's files.
func copyMachine(proto *simulator.VirtualMachine) *simulator.VirtualMachine {
	config, layout, layoutEx := proto.Config, proto.Layout, proto.LayoutEx
	proto.Config, proto.Layout, proto.LayoutEx = nil, nil, nil
	vm := deepCopy(proto).(*simulator.VirtualMachine)
	proto.Config, proto.Layout, proto.LayoutEx = config, layout, layoutEx

	c := *config
	c.Hardware.Device = make([]types.BaseVirtualDevice, len(config.Hardware.Device))
	for i, d := range config.Hardware.Device {
		switch d.(type) {
		case types.BaseVirtualEthernetCard, *types.VirtualDisk:
			c.Hardware.Device[i] = deepCopy(d).(types.BaseVirtualDevice)
		default:
			c.Hardware.Device[i] = d
		}
	}
	vm.Config = &c
	return vm
}

func (inv *inventory) remove() {
	inv.model.Remove()
	for _, d := range inv.dirs {
		_ = os.RemoveAll(d)
	}
}
