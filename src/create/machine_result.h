#pragma once
// What became of one machine of a create command.

#include <optional>
#include <string>

#include "guest/outcome.h"
#include "machines/batch.h"
#include "server/vim_types.h"

namespace ostrel::create {

// How far the job of one machine got, and where its configuration sequence
// ended.
struct MachineResult {
  enum class Stage {
    NotStarted,   // no worker took the name
    Cloning,      // ended in the clone: no machine came back
    Configuring,  // a failure left the sequence before its guard (name or address reads)
    Configured,   // the sequence returned `outcome`
    Skipped,      // the name existed and was left as it was (-skip-existing)
  };
  std::string name;  // the machine's name, as the command gave it
  Stage stage = Stage::NotStarted;
  guest::Outcome outcome;
  std::optional<vim::MoRef> vm;  // the machine made, once the clone came back
  bool removed = false;          // removed at the end of the run (-cleanup)
  // Where the machine made runs and lies (the results file's "host" and
  // "datastore"); empty while not known.
  std::string host;
  std::string datastore;
};

// True when the machine is ready: its sequence reached its end and every
// plan ran through.
bool is_ready(const MachineResult& result);

// How the machine counts on the status line: ready, failed, or stopped by
// the second Ctrl-C.
progress::Ending ending(const MachineResult& result);

using Batch = machines::Batch<MachineResult>;

}  // namespace ostrel::create
