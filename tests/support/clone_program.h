#pragma once
// A program object logged in to the simulator with what the create command
// hands to `_clone`: the template found by name, the datacenter's vmFolder as
// the destination folder and a clone specification for datastore1 and the
// first compute resource's root pool, powering on. Records of every level go
// to a file of its own from before the log-in on; the session is logged out
// at the end.

#include <filesystem>
#include <string>

#include "program/ostrel.h"
#include "server/vim_types.h"

namespace ostrel::test {

class Vsim;

class CloneProgram {
 public:
  explicit CloneProgram(const Vsim& sim, const std::string& template_name = "ubuntu-template");
  ~CloneProgram();
  CloneProgram(const CloneProgram&) = delete;
  CloneProgram& operator=(const CloneProgram&) = delete;

  // Everything logged since the set-up began.
  std::string log_text() const;

  Ostrel program;
  vim::MoRef datacenter;
  vim::Object destfolder;
  vim::CloneSpec spec;

 private:
  std::filesystem::path log_path_;
};

}  // namespace ostrel::test
