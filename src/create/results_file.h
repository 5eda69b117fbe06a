#pragma once
// The results of a create command as JSON, for scripts (-o FILE): one object
// per name in the order of the names, then the counts. It holds the root
// passwords, so the file is made readable by its owner alone and appears
// whole or not at all.
//
//   {
//     "machines": [
//       {"name": "web-1", "ipv4": "10.0.0.5", "outcome": "ready", "ready": true,
//        "root_password": "x8Kq2..."},
//       {"name": "web-2", "ipv4": null, "outcome": "clone failed", "ready": false,
//        "root_password": null}
//     ],
//     "counts": {"machines": 2, "ready": 1, "failed": 1, "not_started": 0}
//   }

#include <string>
#include <vector>

#include "common/secret.h"
#include "create/batch.h"

namespace ostrel::create {

// The JSON text, ending in a line feed. Texts are written as UTF-8 with
// the quote, the backslash and control characters escaped; bytes that are
// not UTF-8 become U+FFFD.
Secret results_json(const std::vector<std::string>& names, const std::vector<MachineResult>& results);

// Writes the results to `path`: a new file beside it (mode 0600), written
// and flushed to the disk, then renamed over `path`. A failure logs one
// WARNING saying why and leaves `path` as it was; returns whether it was
// written.
bool write_results_file(const std::string& path, const std::vector<std::string>& names,
                        const std::vector<MachineResult>& results);

}  // namespace ostrel::create
