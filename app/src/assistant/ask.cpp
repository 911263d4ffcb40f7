/*
 * Checks a question, posts it with the session's credential and relays the streamed reply to the
 * page while it is still arriving. The two callbacks given to the stream share four locals: the
 * head callback sets `accepted`, and the chunk callback feeds the parser, records the confirmation
 * in `answer` and notes the first `failure`. The head has to be judged before any chunk, since
 * chunks are refused until `accepted` is true. Once the stream returns, the outcome is settled by
 * a fixed series of checks, and holding an answer is the last of them.
 */
#include "assistant/ask.h"

#include "assistant/sse.h"
#include "base/unicode.h"
#include "base/uuid.h"
#include "core/credential.h"
#include "net/http_client.h"
#include "net/http_status.h"
#include "net/server_paths.h"

namespace ledora::assistant {

namespace {

constexpr const char* kEnterQuestion = "Enter a question of up to 8,000 characters.";

// A content type that announces an event stream: visible ASCII and tabs
// only, starting with the media type itself (parameters may follow).
bool is_event_stream(const std::optional<std::string>& content_type) {
    if (!content_type) return false;
    for (unsigned char c : *content_type)
        if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
    return content_type->starts_with("text/event-stream");
}

}  // namespace

Json assistant_request(const std::string& content, const std::string& request_id,
                       std::optional<std::int64_t> conversation_id) {
    Json body = Json::object();
    body["content"] = content;
    // A new conversation sends the key with an explicit null instead of leaving it out.
    body["conversation_id"] = conversation_id ? Json(*conversation_id) : Json(nullptr);
    body["request_id"] = request_id;
    return body;
}

Result<Json> ask_ledora(AppState& s, const std::string& content, const std::string& request_id,
                        std::optional<std::int64_t> conversation_id, Channel& on_event) {
    // Trimming serves this test alone: the untrimmed text is what gets counted and sent. The limit
    // counts code points, so 8,000 three-byte characters pass although they take 24,000 bytes.
    if (trim_unicode_white_space(content).empty()) return fail(kEnterQuestion);
    if (count_code_points(content) > kQuestionLimit) return fail(kEnterQuestion);
    if (!is_uuid(request_id)) return fail(kEnterQuestion);
    if (conversation_id && *conversation_id < 1) return fail("Conversation unavailable.");

    auto access = check_offline_access(s);
    if (!access) return fail(access.error());
    Credential credential = std::move(*access);

    auto client = net::ServerClient::build(s.services.assistant_timeout);
    if (!client) return fail(client.error());

    net::Request post = authorized_request(credential, "POST", net::kAssistantPath,
                                           assistant_request(content, request_id, conversation_id));
    post.headers = {{"Accept", "text/event-stream"}};

    bool accepted = false;
    SseParser parser;
    std::optional<Json> answer;
    std::optional<std::string> failure;

    auto on_head = [&](const net::Response& head) {
        accepted = head.success() && is_event_stream(head.content_type);
    };
    auto on_chunk = [&](std::string_view chunk) -> bool {
        if (!accepted || failure) return false;
        auto events = parse_sse_events(parser, chunk);
        if (!events) {
            failure = events.error();
            return false;
        }
        for (auto& event : *events) {
            // An error event is not forwarded to the channel; its data is dropped in favour of
            // this fixed sentence.
            if (event.event == "error") {
                failure = "The server could not complete this answer. Retry the same question to recover it.";
                return false;
            }
            // Copied, not moved, because to_json() below still needs the data. A later complete
            // event replaces an earlier one.
            if (event.event == "complete") answer = event.data;
            if (!on_event.send(event.to_json())) {
                failure = "The answer window was closed.";
                return false;
            }
        }
        return true;
    };
    net::Response r = (*client)->stream(post, on_head, on_chunk);

    // The order decides which sentence the user sees. `failure` comes before `body_complete`
    // because a callback that gave up can itself leave the body unfinished, and its reason is the
    // more precise one. An answer already received does not count if the body was cut off.
    if (r.transport())
        return fail("Ask Ledora requires an online connection. Retry the same question after reconnecting.");
    if (!r.success()) return fail("Ask Ledora is unavailable for this session (" + net::http_status_text(r.status) + ").");
    if (!is_event_stream(r.content_type)) return fail("The server returned an invalid AI response.");
    if (failure) return fail(*failure);
    if (!r.body_complete) return fail("The response was interrupted. Retry the same question to recover it.");
    if (!answer) return fail("The answer ended before confirmation. Retry the same question to recover it.");
    return std::move(*answer);
}

}  // namespace ledora::assistant
