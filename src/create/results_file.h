#pragma once
// The results of a create command as JSON, for scripts (-o FILE): one object
// per name in the order of the names, then the counts. It holds the root
// passwords, so the file is made readable by its owner alone and appears
// whole or not at all. "host_keys" are the keys pinned across the reboot
// ("TYPE BASE64"), null while none were read and for a machine -cleanup
// removed.
//
//   {
//     "machines": [
//       {"name": "web-1", "ipv4": "10.0.0.5", "outcome": "ready", "ready": true,
//        "root_password": "x8Kq2...", "host_keys": ["ssh-ed25519 AAAAC3Nz..."],
//        "host": "esx-01", "datastore": "datastore1"},
//       {"name": "web-2", "ipv4": null, "outcome": "clone failed", "ready": false,
//        "root_password": null, "host_keys": null}
//     ],
//     "counts": {"machines": 2, "ready": 1, "failed": 1, "interrupted": 0, "not_started": 0, "skipped": 0}
//   }
//
// and for a command that stopped before cloning (its earlier file must not
// pass for this run's results):
//
//   {
//     "machines": [],
//     "counts": {"machines": 0, "ready": 0, "failed": 0, "interrupted": 0, "not_started": 0},
//     "stopped": "Datacenter not found: DC9"
//   }

#include <optional>
#include <string>
#include <vector>

#include "common/secret.h"
#include "create/machine_result.h"

namespace ostrel::create {

// The JSON text, ending in a line feed. Texts are written as UTF-8 with
// the quote, the backslash and control characters escaped; bytes that are
// not UTF-8 become U+FFFD. A command that stopped before cloning has no
// machines and, after the counts, "stopped" with the reason (the text of
// the ERROR it stopped on).
Secret results_json(const std::vector<std::string>& names, const std::vector<MachineResult>& results,
                    const std::optional<std::string>& stopped = std::nullopt);

// Writes the results to `path`: a new file beside it (mode 0600), written
// and flushed to the disk, then renamed over `path`. A failure logs one
// WARNING saying why and leaves `path` as it was; returns whether it was
// written.
bool write_results_file(const std::string& path, const std::vector<std::string>& names,
                        const std::vector<MachineResult>& results,
                        const std::optional<std::string>& stopped = std::nullopt);

}  // namespace ostrel::create
