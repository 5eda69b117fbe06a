#pragma once
// The log a command keeps of its own under "by-new_name" in the log
// directory, named after the machines' name.

#include <string>

namespace ostrel::machines {

// A name as a file name: vSphere names may hold "/", which must not lead the
// log out of its directory; it is written as vCenter keeps it, '%', '/' and
// '\' escaped (server/entity_name.h).
std::string file_name_of(const std::string& name);

// Claims the command's log "{stem}.log", else "{stem} ({k}).log" with the
// smallest k whose name is free, and returns its descriptor (append only).
// Each name is taken with an exclusive create, so that two commands started
// at once never share a file.
int claim_command_log(const std::string& stem);

}  // namespace ostrel::machines
