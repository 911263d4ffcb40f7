// The script bridge as text: the page-side script injected before the page's
// own scripts, the call message it posts, the envelope it gets back and the
// script that hands a channel message to the page. No GTK or WebKit here.
#pragma once

#include "base/bridge.h"
#include "base/json.h"
#include "base/result.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ledora::shell {

// The asset scheme and the page's own origin.
inline constexpr std::string_view kScheme = "ledora";
inline constexpr std::string_view kPageOrigin = "ledora://app";
inline constexpr std::string_view kStartPage = "ledora://app/index.html";
// The name of the script message handler the bridge posts to.
inline constexpr std::string_view kMessageHandler = "ledora";

// The page side of the bridge: defines the frozen `window.ledoraBridge`
// with `invoke(command, args)` and `Channel`, and the delivery function
// `window.__ledoraBridgeDeliver(id, message)`, over a transport. The
// transport is the text of a JavaScript function that is given the delivery
// function and answers the post function, or null when it cannot carry calls
// (then nothing is defined). The post function takes the call message and the
// ids of the channels in it, and answers the reply envelope's text (or a
// promise of it); the transport hands each channel message to the delivery
// function before the reply settles. The post function may carry
// `postPart` (its own post of a call with no channels, for the parts of a
// long answer), `partsAhead` (how many parts to ask for at once) and
// `readReply` (the reader of its replies where they are not plain JSON text,
// answering the envelope or throwing; JSON.parse otherwise).
std::string bridge_script(std::string_view transport);

// The bridge over the window's message handler (kMessageHandler), whose
// native side delivers channel messages with delivery_script().
std::string_view window_bridge_script();

// The same script freezing the answers it keeps and hands the page (the
// rows one answer shares with the next), for where tests run: a page script
// that changes one fails there. `script` is one bridge_script() made; any
// other text ends the process (a bridge left unfrozen there would hide what
// the tests are run to find).
std::string bridge_script_freezing_answers(std::string_view script);

// One call as the page posted it: {"cmd": name, "args": value, "channels":
// [ids of the page channels that appear in args], "since": the revision of
// the command's last answer the page holds (absent for none), "parts": true
// when the page rejoins an answer sent in parts (absent for false)}; or the
// fetch of one further part of such an answer: {"cmd": name, "part":
// {"index": n, "ref": reference}}.
struct PartRequest {
    std::string ref;
    std::size_t index = 0;
};

struct PageCall {
    std::string name;
    Json args = Json::object();
    std::vector<std::int64_t> channels;
    std::string since;
    bool parts = false;
    std::optional<PartRequest> part;
};

// Reads a posted call; the sentence that rejects it when it is unreadable.
Result<PageCall> parse_page_call(std::string_view text);

// The reply the page's script unwraps: {"ok": value} or {"error": sentence};
// an answer with a revision adds "tag", and one that holds only what changed
// since the page's revision is {"delta": changes, "tag": tag}. The first part
// of an answer sent in parts is {"part": text, "parts": {"count": n, "ref":
// reference}} (with the tag of the whole), or {"delta": text, "parts": …,
// "tag": tag} when what is sent in parts is what changed; each further part
// is {"ok": text}. An answer given as text is wrapped as it stands, in place
// when its writer kept room for the opening.
JsonText reply_envelope(Result<Answer> answer);

// The script that delivers one channel message to the page.
std::string delivery_script(std::int64_t channel, const Json& message);

// True for an address inside the page's own origin (ledora://app itself,
// or followed by "/", "?" or "#").
bool is_page_uri(std::string_view uri);

}  // namespace ledora::shell
