package main

// Names as vCenter keeps them: '%', '/' and '\' inside the name of an
// inventory object are stored escaped as %25, %2f and %5c, and its name
// property answers them so (a '%' that already begins one of these
// sequences stays as it is). Debian's govmomi simulator keeps names as
// given; the harness escapes them in the VPX model, for the objects built
// from the flags and for each clone's name.

import (
	"strings"

	"github.com/vmware/govmomi/simulator"
	"github.com/vmware/govmomi/vim25/mo"
)

// escapeName writes a name as vCenter keeps it.
func escapeName(name string) string {
	var b strings.Builder
	for i := 0; i < len(name); i++ {
		switch c := name[i]; c {
		case '%':
			if rest := strings.ToLower(name[i+1:]); strings.HasPrefix(rest, "25") || strings.HasPrefix(rest, "2f") || strings.HasPrefix(rest, "5c") {
				b.WriteByte(c)
			} else {
				b.WriteString("%25")
			}
		case '/':
			b.WriteString("%2f")
		case '\\':
			b.WriteString("%5c")
		default:
			b.WriteByte(c)
		}
	}
	return b.String()
}

// escapeEntityNames escapes the name of every inventory object.
func escapeEntityNames() {
	for _, e := range simulator.Map.All("") {
		simulator.Map.WithLock(e, func() {
			me := e.Entity()
			me.Name = escapeName(me.Name)
			// Networks and switches answer their name from a field of
			// their own, which the simulator's name lookups read too.
			switch x := e.(type) {
			case *mo.Network:
				x.Name = escapeName(x.Name)
			case *mo.OpaqueNetwork:
				x.Name = escapeName(x.Name)
			case *simulator.DistributedVirtualPortgroup:
				x.Name = escapeName(x.Name)
			case *simulator.DistributedVirtualSwitch:
				x.Name = escapeName(x.Name)
			}
		})
	}
}

// serverName is the name a new object gets on this model's server.
func (e *extensions) serverName(name string) string {
	if e.o.model == "ESX" {
		return name
	}
	return escapeName(name)
}
