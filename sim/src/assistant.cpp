// The assistant, POST /continuity/api/v1/workspace/ai/stream: a scripted
// reply streamed as delta events, then the conversation as the complete
// event. The same request_id is the same question: it is answered again
// from what was stored, never twice into the conversation. A question
// scripted to fail streams its deltas and then an error event, and is
// neither stored nor added to the conversation.
#include "impl.h"

#include <cctype>

namespace sim {

namespace {

constexpr const char* kAssistantPath = "/continuity/api/v1/workspace/ai/stream";

std::string event_text(const char* name, const Json& data) {
    return std::string("event: ") + name + "\ndata: " + detail::dump(data) + "\n\n";
}

// A keep-alive comment, then one delta event per piece of the reply.
std::string delta_stream(const Json& pieces) {
    std::string out = ": answer\n\n";
    for (const auto& piece : pieces) out += event_text("delta", Json{{"round", 1}, {"text", piece}});
    return out;
}

// The stream of one answered question: its deltas, then the conversation.
std::string answer_stream(const Json& complete) {
    std::string out = delta_stream(complete["_pieces"]);
    Json data = complete;
    data.erase("_pieces");
    out += event_text("complete", data);
    return out;
}

void ask(Server::Impl& impl, const httplib::Request& req, httplib::Response& res) {
    if (!impl.authorize(req, res)) return;
    const Json body = detail::parse_json(req.body);
    if (!body.is_object() || !body.contains("content") || !body["content"].is_string() ||
        body["content"].get<std::string>().empty() || !body.contains("request_id") || !body["request_id"].is_string())
        return detail::answer_error(res, 400, "A question and its request_id are required.");
    const std::string request_id = body["request_id"].get<std::string>();
    // The engine sends the id in whichever form the page chose; any of the
    // usual forms is a UUID here.
    std::string digits;
    for (char c : request_id)
        if (std::isxdigit(static_cast<unsigned char>(c))) digits += c;
    if (request_id.size() < 32 || request_id.size() > 45 || digits.size() < 32)
        return detail::answer_error(res, 400, "request_id must be a UUID.");

    Assistant& a = impl.assistant;
    if (auto it = a.answered.find(request_id); it != a.answered.end()) {
        res.status = 200;
        res.set_content(answer_stream(it->second), "text/event-stream");
        return;
    }
    const Json& cid = body.value("conversation_id", Json(nullptr));
    std::int64_t conversation = 0;
    if (cid.is_null()) {
        conversation = a.next_conversation++;
        a.conversations[conversation] = Json::array();
    } else if (cid.is_number_integer() && a.conversations.contains(cid.get<std::int64_t>())) {
        conversation = cid.get<std::int64_t>();
    } else {
        return detail::answer_error(res, 404, "No such conversation.");
    }
    if (a.failures != 0) {
        if (a.failures > 0) --a.failures;
        if (cid.is_null()) a.conversations.erase(conversation);
        res.status = 200;
        res.set_content(delta_stream(a.reply) + event_text("error", Json{{"message", "The answer could not be finished."}}),
                        "text/event-stream");
        return;
    }
    std::string text;
    for (const auto& piece : a.reply) text += piece;
    Json& messages = a.conversations[conversation];
    messages.push_back(Json{{"content", body["content"]}, {"error", ""}, {"role", "user"}});
    messages.push_back(Json{{"content", text}, {"error", ""}, {"role", "assistant"}});
    Json complete = {{"_pieces", a.reply},
                     {"conversation_id", conversation},
                     {"messages", messages},
                     {"request_id", request_id}};
    a.answered[request_id] = complete;
    res.status = 200;
    res.set_content(answer_stream(complete), "text/event-stream");
}

}  // namespace

void Assistant::reset() {
    available = true;
    pace = Milliseconds{0};
    failures = 0;
    reply = {"Sales today are ", "in line with last week; ", "cash is the most used payment."};
    conversations.clear();
    answered.clear();
    next_conversation = 1;
}

void add_assistant_routes(Server::Impl& impl) { impl.routes.push_back({"POST", kAssistantPath, ask}); }

void Server::set_assistant_reply(std::vector<std::string> pieces) {
    std::lock_guard lock(impl_->mu);
    impl_->assistant.reply = std::move(pieces);
}

void Server::set_assistant_available(bool available) {
    std::lock_guard lock(impl_->mu);
    impl_->assistant.available = available;
}

void Server::set_assistant_pace(Milliseconds pause) {
    std::lock_guard lock(impl_->mu);
    impl_->assistant.pace = pause;
}

void Server::fail_assistant_answers(int count) {
    std::lock_guard lock(impl_->mu);
    impl_->assistant.failures = count;
}

std::optional<Json> Server::conversation(std::int64_t id) const {
    std::lock_guard lock(impl_->mu);
    auto it = impl_->assistant.conversations.find(id);
    if (it == impl_->assistant.conversations.end()) return std::nullopt;
    return it->second;
}

}  // namespace sim
