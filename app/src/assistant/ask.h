// The assistant command: one question sent to the server's assistant, its
// answer streamed back to the page event by event on the page's channel; the
// command answers the server's closing confirmation.
#pragma once

#include "base/bridge.h"
#include "base/json.h"
#include "base/result.h"
#include "core/app_state.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace ledora::assistant {

inline constexpr std::size_t kQuestionLimit = 8'000;  // Unicode scalar values

// The body sent to the server: {content, conversation_id, request_id}, the
// texts exactly as received.
Json assistant_request(const std::string& content, const std::string& request_id,
                       std::optional<std::int64_t> conversation_id);

// The ask_ledora command. Answers the data of the last `complete` event.
Result<Json> ask_ledora(AppState& s, const std::string& content, const std::string& request_id,
                        std::optional<std::int64_t> conversation_id, Channel& on_event);

}  // namespace ledora::assistant
