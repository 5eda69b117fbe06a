package main

// A cluster's rules (ReconfigureComputeResource_Task with a
// ClusterConfigSpecEx's rulesSpec; its drsConfig turns DRS on or off), kept in configurationEx.rule as a
// vCenter keeps them: an added rule gets a key and a UUID of its own, an
// edit names the rule by its key (the stock simulator matches by name and
// drops the key) and keeps what the edit leaves out, a removal names its
// key. Every machine of a rule must exist; a machine removed leaves its
// rules. A cluster with "rules_fail" in the placement world refuses every
// change.

import (
	"context"
	"fmt"
	"net/http"

	"github.com/google/uuid"
	"github.com/vmware/govmomi/simulator"
	"github.com/vmware/govmomi/vim25/methods"
	"github.com/vmware/govmomi/vim25/types"
)

func (e *extensions) reconfigureCluster(w http.ResponseWriter, req *types.ReconfigureComputeResource_Task) {
	c := simulator.Map.Get(req.This).(*simulator.ClusterComputeResource)
	t := simulator.CreateTask(c, "reconfigureCluster", nil)
	simulator.Map.WithLock(t, func() {
		t.Info.Name, t.Info.DescriptionId = "ReconfigureComputeResource_Task", "ComputeResource.reconfigureEx"
	})
	e.runTask(t, func() (types.AnyType, types.BaseMethodFault, string) {
		spec, ok := req.Spec.(*types.ClusterConfigSpecEx)
		if !ok {
			return nil, &types.InvalidArgument{InvalidProperty: "spec"}, "A specified parameter was not correct: spec"
		}
		if e.inv.place.rulesFail[c.Self] {
			reason := "Reconfiguring the cluster failed on purpose"
			return nil, &types.SystemError{Reason: reason}, "A general system error occurred: " + reason
		}
		var rules []types.BaseClusterRuleInfo
		simulator.Map.WithLock(c, func() { rules = append(rules, c.ConfigurationEx.(*types.ClusterConfigInfoEx).Rule...) })
		rules, fault, msg := applyRules(rules, spec.RulesSpec)
		if fault != nil {
			return nil, fault, msg
		}
		// What the reconfiguration asks beyond the rules is the simulator's.
		rest := *spec
		rest.RulesSpec = nil
		if !emptyClusterSpec(&rest) {
			res, err := methods.ReconfigureComputeResource_Task(context.Background(), e.inv.client,
				&types.ReconfigureComputeResource_Task{This: req.This, Spec: &rest, Modify: req.Modify})
			if err != nil {
				return nil, faultOf(err), err.Error()
			}
			task := simulator.Map.Get(res.Returnval).(*simulator.Task)
			var info types.TaskInfo
			simulator.Map.WithLock(task, func() { info = task.Info })
			if info.Error != nil {
				return nil, info.Error.Fault, info.Error.LocalizedMessage
			}
		}
		simulator.Map.WithLock(c, func() {
			cfg := c.ConfigurationEx.(*types.ClusterConfigInfoEx)
			cfg.Rule = rules
			if d := spec.DrsConfig; d != nil {
				if d.Enabled != nil {
					cfg.DrsConfig.Enabled = types.NewBool(*d.Enabled)
				}
				if d.DefaultVmBehavior != "" {
					cfg.DrsConfig.DefaultVmBehavior = d.DefaultVmBehavior
				}
			}
		})
		return nil, nil, ""
	})
	writeResult(w, &types.ReconfigureComputeResource_TaskResponse{Returnval: t.Self})
}

// emptyClusterSpec tells a specification that asks the simulator for
// nothing: it applies groups and per-machine overrides only.
func emptyClusterSpec(s *types.ClusterConfigSpecEx) bool {
	return len(s.GroupSpec) == 0 && len(s.DasVmConfigSpec) == 0 && len(s.DrsVmConfigSpec) == 0
}

// applyRules applies rule changes to a copy of the rules, or answers the
// fault of the first change that cannot be made.
func applyRules(rules []types.BaseClusterRuleInfo, specs []types.ClusterRuleSpec) ([]types.BaseClusterRuleInfo, types.BaseMethodFault, string) {
	invalid := func(prop, why string) ([]types.BaseClusterRuleInfo, types.BaseMethodFault, string) {
		return nil, &types.InvalidArgument{InvalidProperty: prop},
			fmt.Sprintf("A specified parameter was not correct: %s (%s)", prop, why)
	}
	out := append([]types.BaseClusterRuleInfo{}, rules...)
	index := func(key int32) int {
		for i, r := range out {
			if r.GetClusterRuleInfo().Key == key {
				return i
			}
		}
		return -1
	}
	next := int32(0)
	for _, r := range out {
		if k := r.GetClusterRuleInfo().Key; k > next {
			next = k
		}
	}
	for _, s := range specs {
		switch s.Operation {
		case types.ArrayUpdateOperationAdd, types.ArrayUpdateOperationEdit:
			if s.Info == nil {
				return invalid("rulesSpec.info", "a rule change without its rule")
			}
			info := deepCopy(s.Info).(types.BaseClusterRuleInfo)
			r := info.GetClusterRuleInfo()
			if missing := missingMachine(info); missing != "" {
				return invalid("rulesSpec.info.vm", "no machine "+missing)
			}
			if s.Operation == types.ArrayUpdateOperationAdd {
				if r.Name == "" {
					return invalid("rulesSpec.info.name", "a rule without a name")
				}
				for _, o := range out {
					if o.GetClusterRuleInfo().Name == r.Name {
						return invalid("rulesSpec.info.name", "a rule named "+r.Name+" exists")
					}
				}
				next++
				r.Key, r.RuleUuid = next, uuid.New().String()
				if r.UserCreated == nil {
					r.UserCreated = types.NewBool(true)
				}
				out = append(out, info)
				continue
			}
			i := index(r.Key)
			if i < 0 {
				return invalid("rulesSpec.info.key", fmt.Sprintf("no rule of key %d", r.Key))
			}
			out[i] = mergeRule(out[i], info)
		case types.ArrayUpdateOperationRemove:
			key, ok := s.RemoveKey.(int32)
			if !ok {
				return invalid("rulesSpec.removeKey", "not a rule's key")
			}
			i := index(key)
			if i < 0 {
				return invalid("rulesSpec.removeKey", fmt.Sprintf("no rule of key %d", key))
			}
			out = append(out[:i], out[i+1:]...)
		default:
			return invalid("rulesSpec.operation", "no operation "+string(s.Operation))
		}
	}
	return out, nil, ""
}

// mergeRule is a rule edited: the edit's rule, with what it leaves unset
// taken from the rule as it was (its UUID, its state flags, a name).
func mergeRule(old, edit types.BaseClusterRuleInfo) types.BaseClusterRuleInfo {
	o, n := old.GetClusterRuleInfo(), edit.GetClusterRuleInfo()
	n.RuleUuid = o.RuleUuid
	if n.Name == "" {
		n.Name = o.Name
	}
	if n.Enabled == nil {
		n.Enabled = o.Enabled
	}
	if n.Mandatory == nil {
		n.Mandatory = o.Mandatory
	}
	if n.UserCreated == nil {
		n.UserCreated = o.UserCreated
	}
	return edit
}

// ruleMachines is the machine list of an affinity or anti-affinity rule,
// to read or change in place; nil for a rule of another kind.
func ruleMachines(info types.BaseClusterRuleInfo) *[]types.ManagedObjectReference {
	switch r := info.(type) {
	case *types.ClusterAntiAffinityRuleSpec:
		return &r.Vm
	case *types.ClusterAffinityRuleSpec:
		return &r.Vm
	}
	return nil
}

// missingMachine names the first machine of an affinity or anti-affinity
// rule that does not exist; "" when all do.
func missingMachine(info types.BaseClusterRuleInfo) string {
	vms := ruleMachines(info)
	if vms == nil {
		return ""
	}
	for _, vm := range *vms {
		if _, ok := simulator.Map.Get(vm).(*simulator.VirtualMachine); !ok {
			return vm.Value
		}
	}
	return ""
}

// forgetInRules takes a machine that is gone out of every cluster's
// affinity and anti-affinity rules, as a vCenter does when it removes a
// machine; the rules themselves stay.
func forgetInRules(vm types.ManagedObjectReference) {
	if _, ok := simulator.Map.Get(vm).(*simulator.VirtualMachine); ok {
		return // still there: the removal failed
	}
	for _, o := range simulator.Map.All("ClusterComputeResource") {
		c := o.(*simulator.ClusterComputeResource)
		simulator.Map.WithLock(c, func() {
			for _, r := range c.ConfigurationEx.(*types.ClusterConfigInfoEx).Rule {
				if vms := ruleMachines(r); vms != nil {
					simulator.RemoveReference(vms, vm)
				}
			}
		})
	}
}
