package main

import (
	"context"
	"flag"
	"log"
	"net/http"
	"time"

	"github.com/vmware/govmomi/simulator"
	"github.com/vmware/govmomi/vim25/methods"
	"github.com/vmware/govmomi/vim25/types"
)

// taskFaultOptions are the machines whose power-off or reconfiguration goes
// wrong on purpose, the ways a real server's tasks do.
type taskFaultOptions struct {
	reconfigFail  listFlag      // ReconfigVM_Task with extraConfig ends in error
	powerOffFail  listFlag      // PowerOffVM_Task ends in error
	powerOffStuck listFlag      // PowerOffVM_Task succeeds, the machine stays on
	powerOffRaced listFlag      // the machine goes off just before PowerOffVM_Task runs
	powerOffLag   time.Duration // runtime.powerState reads off only this long after the task
}

func (t *taskFaultOptions) register() {
	flag.Var(&t.reconfigFail, "reconfig-fail", "machine name whose ReconfigVM_Task with extraConfig fails (repeatable)")
	flag.Var(&t.powerOffFail, "power-off-fail", "machine name whose PowerOffVM_Task fails (repeatable)")
	flag.Var(&t.powerOffStuck, "power-off-stuck", "machine name that stays on after its PowerOffVM_Task succeeded (repeatable)")
	flag.Var(&t.powerOffRaced, "power-off-raced", "machine name that goes off by itself just before its PowerOffVM_Task (repeatable)")
	flag.DurationVar(&t.powerOffLag, "power-off-lag", 0, "time a machine still reads as on after its PowerOffVM_Task succeeded")
}

// failedOnPurpose is the fault of a task that fails by a flag.
func failedOnPurpose(what string) (types.AnyType, types.BaseMethodFault, string) {
	reason := what + " failed on purpose"
	return nil, &types.SystemError{Reason: reason}, "A general system error occurred: " + reason
}

// reconfigFails answers ReconfigVM_Task of a -reconfig-fail machine with a
// task that ends in error, the machine unchanged; false for any other.
func (e *extensions) reconfigFails(w http.ResponseWriter, vm *simulator.VirtualMachine, req *types.ReconfigVM_Task) bool {
	var name string
	simulator.Map.WithLock(vm, func() { name = vm.Name })
	if !contains(e.o.taskFaults.reconfigFail, name) {
		return false
	}
	t := simulator.CreateTask(req.This, "reconfigVm", nil)
	e.runTask(t, func() (types.AnyType, types.BaseMethodFault, string) {
		return failedOnPurpose("Reconfiguration of " + name)
	})
	writeResult(w, &types.ReconfigVM_TaskResponse{Returnval: t.Self})
	return true
}

// powerOff answers PowerOffVM_Task as a power-off flag asks for it, and
// reports whether it answered (otherwise the simulator does).
func (e *extensions) powerOff(w http.ResponseWriter, r *http.Request, m *simulator.Method, req *types.PowerOffVM_Task) bool {
	vm, ok := simulator.Map.Get(req.This).(*simulator.VirtualMachine)
	if !ok {
		return false
	}
	var name string
	simulator.Map.WithLock(vm, func() { name = vm.Name })
	f := &e.o.taskFaults
	fails, stuck := contains(f.powerOffFail, name), contains(f.powerOffStuck, name)
	if contains(f.powerOffRaced, name) {
		if !e.authenticated(w, r, m) {
			return true
		}
		// Off by itself first: the simulator's own power-off then ends in
		// InvalidPowerState, as a server's does for a machine already off.
		e.powerOffNow(req.This)
		return false
	}
	if !fails && !stuck && f.powerOffLag == 0 {
		return false
	}
	if !e.authenticated(w, r, m) {
		return true
	}
	t := simulator.CreateTask(req.This, "powerOff", nil)
	e.runTask(t, func() (types.AnyType, types.BaseMethodFault, string) {
		switch {
		case fails:
			return failedOnPurpose("Powering off " + name)
		case stuck:
			log.Printf("%s stays powered on after its power-off", name)
		default:
			go func() {
				time.Sleep(f.powerOffLag)
				e.powerOffNow(req.This)
			}()
		}
		return nil, nil, ""
	})
	writeResult(w, &types.PowerOffVM_TaskResponse{Returnval: t.Self})
	return true
}

// powerOffNow powers the machine off through the simulator's own task and
// waits for its end.
func (e *extensions) powerOffNow(ref types.ManagedObjectReference) {
	res, err := methods.PowerOffVM_Task(context.Background(), e.inv.client, &types.PowerOffVM_Task{This: ref})
	if err != nil {
		log.Printf("powering off %s: %v", ref.Value, err)
		return
	}
	task := simulator.Map.Get(res.Returnval).(*simulator.Task)
	for {
		var state types.TaskInfoState
		simulator.Map.WithLock(task, func() { state = task.Info.State })
		if state == types.TaskInfoStateSuccess || state == types.TaskInfoStateError {
			return
		}
		time.Sleep(10 * time.Millisecond)
	}
}
