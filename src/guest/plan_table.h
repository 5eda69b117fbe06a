#pragma once
// The plan table: plan path (normal form) to its parsed document, in the
// order of first insertion; storing under a present key replaces the
// document in place. Declared over the node type alone, so that holding a
// table needs no YAML reader; whoever reads the documents includes
// guest/plans.h. Defined in plans.cpp, beside the loader, whose rule for
// nodes it keeps: copied, never assigned.

#include <string>
#include <utility>
#include <vector>

namespace YAML {
class Node;
}

namespace ostrel::plans {

class PlanTable {
 public:
  PlanTable();
  ~PlanTable();
  PlanTable(const PlanTable&) = delete;
  PlanTable& operator=(const PlanTable&) = delete;

  void store(const std::string& path, YAML::Node document);
  const std::vector<std::pair<std::string, YAML::Node>>& entries() const { return entries_; }
  bool empty() const;

 private:
  std::vector<std::pair<std::string, YAML::Node>> entries_;
};

}  // namespace ostrel::plans
