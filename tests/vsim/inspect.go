package main

import (
	"encoding/json"
	"io/fs"
	"net/http"
	"path/filepath"
	"strings"

	"github.com/vmware/govmomi/simulator"
	"github.com/vmware/govmomi/vim25/mo"
	"github.com/vmware/govmomi/vim25/types"
)

// vmRecord is one machine as /vsim/vms shows it.
type vmRecord struct {
	Name         string   `json:"name"`
	Ref          string   `json:"ref"`
	UUID         string   `json:"uuid"` // config.uuid, the firmware identity a guest of it carries
	Datacenter   string   `json:"datacenter"`
	Folder       string   `json:"folder"` // below the datacenter's vmFolder, "" for vmFolder itself
	PowerState   string   `json:"power_state"`
	Template     bool     `json:"template"`
	Datastores   []string `json:"datastores"`
	ResourcePool string   `json:"resource_pool"`    // path below the root pool, "" for the root pool
	Compute      string   `json:"compute_resource"` // the pool's cluster or standalone host
	Host         string   `json:"host"`             // runtime.host
	Datastore    string   `json:"datastore"`        // of the configuration file
	MACs         []string `json:"macs"`
	Disks        []string `json:"disks"`
	ToolsRunning bool     `json:"tools_running"`
	IPs          []string `json:"ips"` // every address of guest.net, in order
	NumCPU       int32    `json:"num_cpu"`
	CoresPerSock int32    `json:"cores_per_socket"`
	MemoryMB     int32    `json:"memory_mb"`
	Annotation   string   `json:"annotation"`
	Networks     []string `json:"networks"`     // of each adapter, in device order
	DiskParents  []string `json:"disk_parents"` // of each disk, "" for none

	ExtraConfig  map[string]string `json:"extra_config"`  // key → value
	AddressTypes []string          `json:"address_types"` // of each adapter, in device order
	// A clone's guest customization; null for none.
	Customization *customizationRecord `json:"customization"`
}

func (e *extensions) inspect(w http.ResponseWriter, r *http.Request) {
	if r.Method == http.MethodPost {
		e.post(w, r)
		return
	}
	var v interface{}
	switch strings.TrimSuffix(r.URL.Path, "/") {
	case "/vsim/info":
		v = map[string]interface{}{
			"model":      e.o.model,
			"datacenter": e.o.datacenter,
			"datastores": e.inv.dsNames,
			"user":       e.o.user,
			"machines":   e.inv.machines,
		}
	case "/vsim/sessions":
		e.mu.Lock()
		v = append([]sessionRecord{}, e.sessions...)
		e.mu.Unlock()
	case "/vsim/events":
		e.mu.Lock()
		v = append([]eventRecord{}, e.events...)
		e.mu.Unlock()
	case "/vsim/calls":
		e.mu.Lock()
		methods := map[string]int{}
		for k, n := range e.calls {
			methods[k] = n
		}
		v = map[string]interface{}{"total": e.total, "methods": methods, "handling_s": handlingSeconds()}
		e.mu.Unlock()
	case "/vsim/trace":
		e.mu.Lock()
		v = append([]callRecord{}, e.trace...)
		e.mu.Unlock()
	case "/vsim/schema":
		e.mu.Lock()
		methods := map[string]int{}
		for k, n := range e.schemaMethods {
			methods[k] = n
		}
		v = map[string]interface{}{
			"checked":    e.schemaChecked,
			"methods":    methods,
			"violations": append([]schemaViolation{}, e.schemaViolations...),
		}
		e.mu.Unlock()
	case "/vsim/files":
		v = e.files()
	case "/vsim/reboots":
		e.mu.Lock()
		v = append([]rebootRecord{}, e.reboots...)
		e.mu.Unlock()
	case "/vsim/clones":
		e.mu.Lock()
		v = append([]cloneRecord{}, e.clones...)
		e.mu.Unlock()
	case "/vsim/vms":
		v = e.machines()
	case "/vsim/pages":
		v = e.heldPages()
	case "/vsim/tls":
		v = handshakes.counts()
	case "/vsim/hosts":
		v = e.hostRecords()
	case "/vsim/rules":
		v = e.ruleRecords(r.URL.Query().Get("cluster"))
	default:
		http.NotFound(w, r)
		return
	}
	w.Header().Set("Content-Type", "application/json")
	enc := json.NewEncoder(w)
	enc.SetIndent("", " ")
	_ = enc.Encode(v)
}

// files lists each datastore's files, as paths relative to the datastore,
// sorted.
func (e *extensions) files() map[string][]string {
	out := map[string][]string{}
	for i, name := range e.inv.dsNames {
		root := e.inv.dirs[i]
		list := []string{}
		_ = filepath.WalkDir(root, func(path string, d fs.DirEntry, err error) error {
			if err == nil && path != root {
				rel, _ := filepath.Rel(root, path)
				if d.IsDir() {
					rel += "/"
				}
				list = append(list, rel)
			}
			return nil
		})
		out[name] = list
	}
	return out
}

func entityName(ref types.ManagedObjectReference) string {
	name := ""
	obj := simulator.Map.Get(ref)
	if obj == nil {
		return ""
	}
	simulator.Map.WithLock(obj, func() {
		if en, ok := obj.(mo.Entity); ok {
			name = en.Entity().Name
		}
	})
	return name
}

func childrenOf(ref types.ManagedObjectReference) []types.ManagedObjectReference {
	var out []types.ManagedObjectReference
	obj := simulator.Map.Get(ref)
	if f, ok := obj.(*simulator.Folder); ok {
		simulator.Map.WithLock(f, func() {
			out = append(out, f.ChildEntity...)
		})
	}
	return out
}

// machines lists every machine depth-first in each folder's childEntity
// order, which is the order a container view gives.
func (e *extensions) machines() []vmRecord {
	out := []vmRecord{}
	root := simulator.Map.Get(e.inv.model.ServiceContent.RootFolder)
	var walkRoot func(ref types.ManagedObjectReference)
	walkRoot = func(ref types.ManagedObjectReference) {
		for _, c := range childrenOf(ref) {
			switch c.Type {
			case "Folder":
				walkRoot(c)
			case "Datacenter":
				dc, ok := simulator.Map.Get(c).(*simulator.Datacenter)
				if !ok {
					continue
				}
				var vmFolder types.ManagedObjectReference
				var dcName string
				simulator.Map.WithLock(dc, func() { vmFolder, dcName = dc.VmFolder, dc.Name })
				e.walkVMs(dcName, vmFolder, "", &out)
			}
		}
	}
	walkRoot(root.Reference())
	return out
}

func (e *extensions) walkVMs(dc string, folder types.ManagedObjectReference, path string, out *[]vmRecord) {
	for _, c := range childrenOf(folder) {
		switch c.Type {
		case "Folder":
			sub := entityName(c)
			if path != "" {
				sub = path + "/" + sub
			}
			e.walkVMs(dc, c, sub, out)
		case "VirtualMachine":
			if vm, ok := simulator.Map.Get(c).(*simulator.VirtualMachine); ok {
				*out = append(*out, e.describe(dc, path, vm))
			}
		}
	}
}

func (e *extensions) describe(dc, folder string, vm *simulator.VirtualMachine) vmRecord {
	rec := vmRecord{Datacenter: dc, Folder: folder, Datastores: []string{}, MACs: []string{}, Disks: []string{}, IPs: []string{},
		Networks: []string{}, DiskParents: []string{}, AddressTypes: []string{}}
	var dsRefs []types.ManagedObjectReference
	var pool, host *types.ManagedObjectReference
	simulator.Map.WithLock(vm, func() {
		rec.Name = vm.Name
		rec.Ref = vm.Self.Value
		rec.PowerState = string(vm.Runtime.PowerState)
		shapeRecord(vm, &rec)
		rec.ExtraConfig = extraConfigOf(vm)
		if vm.Config != nil {
			rec.UUID = vm.Config.Uuid
			rec.Template = vm.Config.Template
			for _, d := range vm.Config.Hardware.Device {
				switch dev := d.(type) {
				case types.BaseVirtualEthernetCard:
					rec.MACs = append(rec.MACs, dev.GetVirtualEthernetCard().MacAddress)
					rec.AddressTypes = append(rec.AddressTypes, dev.GetVirtualEthernetCard().AddressType)
				case *types.VirtualDisk:
					if b, ok := dev.Backing.(types.BaseVirtualDeviceFileBackingInfo); ok {
						rec.Disks = append(rec.Disks, b.GetVirtualDeviceFileBackingInfo().FileName)
					}
				}
			}
		}
		dsRefs = append(dsRefs, vm.Datastore...)
		pool = vm.ResourcePool
		host = vm.Runtime.Host
		if vm.Config != nil {
			rec.Datastore = datastoreOf(vm.Config.Files.VmPathName)
		}
		if vm.Guest != nil {
			rec.ToolsRunning = vm.Guest.ToolsRunningStatus == string(types.VirtualMachineToolsRunningStatusGuestToolsRunning)
			for _, n := range vm.Guest.Net {
				if n.IpConfig != nil {
					for _, a := range n.IpConfig.IpAddress {
						rec.IPs = append(rec.IPs, a.IpAddress)
					}
				}
			}
		}
	})
	for _, ref := range dsRefs {
		rec.Datastores = append(rec.Datastores, entityName(ref))
	}
	rec.Customization = e.customizationOf(vm.Self)
	if pool != nil {
		rec.ResourcePool = e.poolPath(*pool)
		rec.Compute = entityName(ownerOf(*pool))
	}
	if host != nil {
		rec.Host = entityName(*host)
	}
	return rec
}

// poolPath names a pool by its path below its root pool.
func (e *extensions) poolPath(ref types.ManagedObjectReference) string {
	var parts []string
	for ref.Type == "ResourcePool" {
		obj := simulator.Map.Get(ref)
		p, ok := obj.(*simulator.ResourcePool)
		if !ok {
			break
		}
		var parent *types.ManagedObjectReference
		var name string
		simulator.Map.WithLock(p, func() { parent, name = p.Parent, p.Name })
		if parent == nil || parent.Type != "ResourcePool" {
			break // the root pool
		}
		parts = append([]string{name}, parts...)
		ref = *parent
	}
	return strings.Join(parts, "/")
}
