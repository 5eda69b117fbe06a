#pragma once
// The first boot of a machine whose address comes by cloud-init: the clone
// (or the copy) was made powered off, because the metadata must name the
// adapters' MAC addresses, which exist only once the machine does.

#include <string>

#include "guest/cloud_init_metadata.h"
#include "server/vim_types.h"

namespace ostrel::guest {

// Reads the new machine's adapters and the keys under guestinfo. it carries
// from the template (one property read; their names go to DEBUG, never
// their values, and all but the ones set here are left as they are), writes
// the metadata into its extraConfig (ReconfigVM_Task), then powers it on
// (PowerOnVM_Task), each task followed to its end. A task that ends in
// anything but success logs one ERROR record and gives false; a call the
// server refuses passes on as a failure.
bool boot_with_metadata(const vim::Object& vm, const std::string& name, const std::string& instance_id,
                        const StaticNetwork& network);

}  // namespace ostrel::guest
