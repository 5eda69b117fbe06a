#pragma once
// The clone task: the server's clone of the template, followed until it
// ends; on a standalone ESXi host, which cannot clone, the copy route.

#include <optional>
#include <string>

#include "server/vim.h"

namespace ostrel::vim {

// Makes the machine `new_name` in `destfolder` from `template_machine` by
// the clone request `spec`, and returns it; nothing when the server's task failed (two
// ERROR records). The second Ctrl-C during the task's wait leaves the task
// to the server and passes on (Stopped).
std::optional<Object> clone_machine(const Object& template_machine, const std::string& new_name,
                                    const Object& destfolder, const CloneSpec& spec);

}  // namespace ostrel::vim
