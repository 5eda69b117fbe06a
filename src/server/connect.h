#pragma once
// The log-in with the configuration record: the session, its announcement,
// and its logout at the program's end.

#include <functional>
#include <memory>
#include <optional>

#include "common/secret.h"
#include "common/stop.h"
#include "config/record.h"
#include "server/vim.h"

namespace ostrel::vim {

// Logs in to the server the record names, with the password `password`
// returns (asked only once the server, user and port hold), puts the new
// session in `session` and adds its logout to the program's end; returns
// the service content retrieved afresh after the log-in. A fault of the
// server, a failed certificate check, a trust setting that does not hold or
// a time-out logs one ERROR record and is the stop (`session` then holds a
// session only when the log-in itself went); other failures pass on.
OrStop<ServiceContent> connect(const std::optional<ConfigRecord>& config, const std::function<Secret()>& password,
                               std::shared_ptr<Session>& session);

}  // namespace ostrel::vim
