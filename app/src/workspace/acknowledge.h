// A manager's acknowledgement of a queued command that the server rejected:
// recorded on the server, then remembered on the device as metadata
// "acknowledged:<id>" = true, which stops the command blocking the register
// close. The command's own row stays as it is.
#pragma once

#include "base/json.h"
#include "base/result.h"
#include "core/app_state.h"

#include <string>
#include <string_view>

namespace ledora::workspace {

// The metadata key of the mark: the prefix and the id exactly as given.
std::string acknowledgement_key(std::string_view id);

// The workspace_acknowledge command: the server's answer, or one sentence.
// An id the device has marked already is not sent again: the answer is then
// {acknowledged: true, command_uuid: id}.
Result<Json> acknowledge_rejection(AppState& s, const std::string& id, const std::string& reason);

}  // namespace ledora::workspace
