/*
 * Holds both ends of the talk between the page and the native code. The script gives the page
 * `ledoraBridge`, whose calls go out as JSON text; parse_page_call reads that text, reply_envelope
 * wraps the outcome for the script to unpack, and delivery_script carries channel messages to it
 * meanwhile. A long answer goes out as its first part with a reference, and the script then sends
 * further calls for the rest. The member names (cmd, since, parts, ok, delta, tag and so on) are
 * spelled out in the script and again in the C++ code, so a change to one needs the same change to
 * the other.
 */
#include "shell/bridge_protocol.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace ledora::shell {

namespace {

// Runs at document start in the page's own world, before any page script.
// It keeps its own references to what it uses, so that page scripts cannot
// change how the bridge behaves. The one part a transport gives is the
// function that makes its post function (below).
constexpr std::string_view kBridgeScriptHead = R"js(((transport) => {
  'use strict';
  if (Object.prototype.hasOwnProperty.call(window, 'ledoraBridge')) return;
  const stringify = JSON.stringify;
  const parse = JSON.parse;
  const hasOwn = Object.prototype.hasOwnProperty;
  const keysOf = Object.keys;
  const isArray = Array.isArray;
  const freeze = Object.freeze;
  const isFrozen = Object.isFrozen;
  const define = Object.defineProperty;
  const ids = new WeakMap();
  // Where tests run, the rows and members of the values a page is handed and
  // the bridge keeps are frozen, so that a page script that changes one fails
  // there.
  const frozenRows = false;
  // The latest answer with a revision of each command: {tag, value}. The
  // next call quotes the tag and may be answered with what changed since.
  const held = new Map();
  // Channels passed to calls that have not settled: id -> {channel, uses}.
  const live = new Map();
  // Ids of one page stay apart from another's that meets the same engine
  // (tabs of a page host; the window tells its pages apart itself).
  let nextId = 1 + Math.floor(Math.random() * 0x7fffffff);
  // Once the page is left (a reload, a navigation) its calls end where they
  // stand: none goes out and no answer settles one. WebKit still runs the
  // continuations of a page that has gone when their answers come, so a
  // background pass it started would otherwise go on, acting and fetching
  // answers beside the page that follows. Taken before any page script, so
  // that none can stop it.
  let gone = false;
  if (typeof window.addEventListener === 'function') window.addEventListener('pagehide', () => { gone = true; }, true);

  const sentence = (error) =>
    error !== null && typeof error === 'object' && typeof error.message === 'string' ? error.message : String(error);

  class Channel {
    constructor() {
      ids.set(this, nextId++);
      this.onmessage = null;
    }
  }
  Object.freeze(Channel.prototype);
  Object.freeze(Channel);

  const hold = (channel) => {
    const id = ids.get(channel);
    const entry = live.get(id);
    if (entry) entry.uses += 1;
    else live.set(id, { channel, uses: 1 });
    return id;
  };
  const release = (used) => {
    for (const id of used) {
      const entry = live.get(id);
      if (entry && --entry.uses === 0) live.delete(id);
    }
  };

  const unreadable = 'The engine answered with an unreadable reply.';

  const deepFreeze = (value) => {
    if (value === null || typeof value !== 'object' || isFrozen(value)) return value;
    freeze(value);
    if (isArray(value)) {
      for (let i = 0; i < value.length; i += 1) deepFreeze(value[i]);
    } else {
      const keys = keysOf(value);
      for (let k = 0; k < keys.length; k += 1) deepFreeze(value[keys[k]]);
    }
    return value;
  };

  // Where answers are frozen: a member, or each row of a listing, but not
  // the listing itself. Freezing a long array costs its length in some
  // engines, and a frozen one is slower to read; the page is handed listings
  // of its own (below), so whatever it does to one, the listings the bridge
  // keeps for the next answer stay as they came.
  const freezeMember = (member) => {
    if (!isArray(member)) return deepFreeze(member);
    for (let i = 0; i < member.length; i += 1) deepFreeze(member[i]);
    return member;
  };
  const freezeRows = (value) => {
    if (value === null || typeof value !== 'object' || isArray(value)) return deepFreeze(value);
    const keys = keysOf(value);
    for (let k = 0; k < keys.length; k += 1) freezeMember(value[keys[k]]);
    return value;
  };

  // What the page is handed of a held value: a copy whose listings are
  // copies too (the rows are the same), frozen where answers are. Whatever
  // the page does to its listings, the ones the bridge keeps for the next
  // answer stay as they came.
  const handed = (value) => {
    if (value === null || typeof value !== 'object' || isArray(value)) return value;
    const copy = {};
    const keys = keysOf(value);
    for (let k = 0; k < keys.length; k += 1) {
      const member = value[keys[k]];
      copy[keys[k]] = isArray(member) ? member.slice() : member;
    }
    return frozenRows ? freeze(copy) : copy;
  };

  const isCount = (n) => typeof n === 'number' && n >= 0 && n % 1 === 0;

  // The new value from the held one and what changed since: the members
  // given, and each listing rebuilt from its runs [start, end, count] (the
  // held rows start to end, the same objects, then the next count of the new
  // rows). Undefined when the changes do not fit the held value.
  const rebuilt = (last, delta) => {
    if (delta === null || typeof delta !== 'object' || delta.base !== last.tag) return undefined;
    const members = delta.members;
    const lists = delta.lists;
    const added = delta.rows;
    if (members === null || typeof members !== 'object' || lists === null || typeof lists !== 'object' ||
      !isArray(added)) return undefined;
    const value = {};
    const memberKeys = keysOf(members);
    const listKeys = keysOf(lists);
    let taken = 0;
    // Both come in key order: merged, the value's keys are in that order too.
    let m = 0;
    let l = 0;
    while (m < memberKeys.length || l < listKeys.length) {
      if (l >= listKeys.length || (m < memberKeys.length && memberKeys[m] < listKeys[l])) {
        const key = memberKeys[m++];
        value[key] = frozenRows ? freezeMember(members[key]) : members[key];
        continue;
      }
      const key = listKeys[l++];
      const before = last.value[key];
      const runs = lists[key];
      if (!isArray(runs) || !isArray(before)) return undefined;
      // The held rows of the first run are copied at once (after a pass,
      // most often the whole listing but its newest rows); the rest one by
      // one. Where answers are frozen, only the new rows need freezing: the
      // held ones are frozen already.
      let rows;
      for (let r = 0; r < runs.length; r += 1) {
        const run = runs[r];
        if (!isArray(run)) return undefined;
        const start = run[0];
        const end = run[1];
        const count = run[2];
        if (!isCount(start) || !isCount(end) || !isCount(count) || end > before.length || start > end ||
          taken + count > added.length) return undefined;
        if (r === 0) rows = before.slice(start, end);
        else for (let i = start; i < end; i += 1) rows[rows.length] = before[i];
        for (let i = 0; i < count; i += 1) {
          const row = added[taken++];
          rows[rows.length] = frozenRows ? deepFreeze(row) : row;
        }
      }
      value[key] = rows || [];
    }
    return taken === added.length ? value : undefined;
  };

  // A part after the first continues the value's last member, an array,
  // with more rows, and adds the members that follow it. False when it does
  // not fit the value.
  const appended = (value, part) => {
    if (part === null || typeof part !== 'object' || isArray(part)) return false;
    const keys = keysOf(part);
    const before = keysOf(value);
    const key = keys[0];
    if (key === undefined || before[before.length - 1] !== key) return false;
    const rows = value[key];
    const more = part[key];
    if (!isArray(rows) || !isArray(more)) return false;
    for (let i = 0; i < more.length; i += 1) rows[rows.length] = more[i];
    for (let k = 1; k < keys.length; k += 1) {
      define(value, keys[k], { value: part[keys[k]], writable: true, enumerable: true, configurable: true });
    }
    return true;
  };

  // The whole value from its first part and the others, taken in order and
  // asked for a few ahead (the transport's `partsAhead`, else the next one
  // while one is read), so that no text the page holds is much longer than
  // those few parts.
  const rejoined = async (command, first, parts) => {
    const ref = parts.ref;
    const count = parts.count;
    if (typeof ref !== 'string' || typeof count !== 'number' || !(count >= 1) || first === null ||
      typeof first !== 'object' || isArray(first)) throw unreadable;
    const ask = (index) => {
      if (gone) return new Promise(() => undefined);
      const sent = Promise.resolve(postPart('{"cmd":' + stringify(command) + ',"args":{},"channels":[],"part":{"index":' +
        index + ',"ref":' + stringify(ref) + '}}'));
      sent.catch(() => undefined);
      return sent;
    };
    const waiting = [];
    let asked = 1;
    const askAhead = () => {
      while (asked < count && waiting.length < partsAhead) waiting.push(ask(asked++));
    };
    askAhead();
    for (let index = 1; index < count; index += 1) {
      const reply = await waiting.shift();
      askAhead();
      let envelope;
      try {
        envelope = readReply(reply);
      } catch (error) {
        throw unreadable;
      }
      if (envelope === null || typeof envelope !== 'object') throw unreadable;
      if (!hasOwn.call(envelope, 'ok')) throw typeof envelope.error === 'string' ? envelope.error : unreadable;
      if (!appended(first, envelope.ok)) throw unreadable;
    }
    return first;
  };

  function invoke(command, args) {
    return call(command, args, true, false);
  }

  // `again`: this call already asks again for an answer whose parts could
  // not all be had.
  function call(command, args, quoteHeld, again) {
    return new Promise((settled, failed) => {
      if (gone) return;
      const resolve = (value) => {
        if (!gone) settled(value);
      };
      const reject = (error) => {
        if (!gone) failed(error);
      };
      if (typeof command !== 'string') {
        reject('The command name must be text.');
        return;
      }
      const used = [];
      const last = quoteHeld && typeof command === 'string' ? held.get(command) : undefined;
      let message;
      try {
        let argsText = stringify(args === undefined || args === null ? {} : args, (key, value) => {
          if (value instanceof Channel) {
            const id = hold(value);
            used.push(id);
            return { __channel: id };
          }
          return value;
        });
        if (argsText === undefined) argsText = '{}';
        message = '{"cmd":' + stringify(command) + ',"args":' + argsText + ',"channels":' + stringify(used);
        if (last !== undefined) message += ',"since":' + stringify(last.tag);
        message += ',"parts":true}';
      } catch (error) {
        release(used);
        reject(sentence(error));
        return;
      }
      let sent;
      try {
        sent = post(message, used.slice());
      } catch (error) {
        release(used);
        reject(sentence(error));
        return;
      }
      Promise.resolve(sent).then(
        (reply) => {
          release(used);
          if (gone) return;  // not even read
          let envelope;
          try {
            envelope = readReply(reply);
          } catch (error) {
            reject(unreadable);
            return;
          }
          if (envelope !== null && typeof envelope === 'object') {
            const tag = envelope.tag;
            const settle = (whole) => {
              if (typeof tag !== 'string') {
                resolve(whole);
                return;
              }
              const value = frozenRows ? freezeRows(whole) : whole;
              held.set(command, { tag, value });
              resolve(handed(value));
            };
            if (hasOwn.call(envelope, 'ok')) {
              settle(envelope.ok);
              return;
            }
            // A part that could not be had (the engine let the answer go):
            // asked once more, from what the page holds by now, else its
            // sentence.
            const askAgain = (error) => {
              if (again) reject(sentence(error));
              else call(command, args, true, true).then(resolve, reject);
            };
            const inParts = envelope.parts !== null && typeof envelope.parts === 'object';
            if (hasOwn.call(envelope, 'part') && inParts) {
              rejoined(command, envelope.part, envelope.parts).then(settle, askAgain);
              return;
            }
            if (hasOwn.call(envelope, 'delta') && typeof tag === 'string') {
              // What changed, in one message or (a long one) in parts.
              const bringUp = (delta) => {
                let value;
                try {
                  value = last === undefined ? undefined : rebuilt(last, delta);
                } catch (error) {
                  value = undefined;
                }
                if (value === undefined) {
                  // Changes to a value this page no longer holds: ask for the whole.
                  call(command, args, false, again).then(resolve, reject);
                  return;
                }
                held.set(command, { tag, value });
                resolve(handed(value));
              };
              if (inParts) rejoined(command, envelope.delta, envelope.parts).then(bringUp, askAgain);
              else bringUp(envelope.delta);
              return;
            }
            if (typeof envelope.error === 'string') {
              reject(envelope.error);
              return;
            }
          }
          reject(unreadable);
        },
        (error) => {
          release(used);
          reject(sentence(error));
        });
    });
  }

  // Called by the transport, one message at a time, in the order sent.
  function deliver(id, message) {
    const entry = live.get(id);
    if (!entry) return false;
    const onmessage = entry.channel.onmessage;
    if (typeof onmessage === 'function') {
      try {
        onmessage.call(entry.channel, message);
      } catch (error) {
        if (typeof reportError === 'function') reportError(error);
        else console.error(error);
      }
    }
    return true;
  }

  const post = transport(deliver);
  if (typeof post !== 'function') return;
  // A transport may carry the parts of a long answer its own way
  // (`postPart`, a call with no channels) and ask for several at once. One
  // whose replies are not plain JSON text gives their reader (`readReply`),
  // which answers what the reply stands for or throws.
  const postPart = typeof post.postPart === 'function' ? post.postPart : (message) => post(message, []);
  const partsAhead = isCount(post.partsAhead) && post.partsAhead >= 1 ? post.partsAhead : 1;
  const readReply = typeof post.readReply === 'function' ? post.readReply : parse;

  Object.defineProperty(window, 'ledoraBridge', {
    value: Object.freeze({ invoke, Channel }),
    writable: false,
    configurable: false,
    enumerable: true,
  });
  Object.defineProperty(window, '__ledoraBridgeDeliver', {
    value: deliver,
    writable: false,
    configurable: false,
    enumerable: false,
  });
})()js";

// The switch bridge_script_freezing_answers turns: the head holds it
// exactly once, so that every bridge script can be made to freeze.
constexpr std::string_view kAnswersUnfrozen = "const frozenRows = false;";
// Must remain a whole statement that declares the same name, because the rest of the head reads
// `frozenRows`. With true, a page script in strict mode that writes to a row it was handed throws
// at that very line.
constexpr std::string_view kAnswersFrozen = "const frozenRows = true;";
// Equal results from find and rfind mean a single occurrence. The npos test is needed beside it:
// for a head without the switch both searches would give npos and compare equal.
static_assert(kBridgeScriptHead.find(kAnswersUnfrozen) != std::string_view::npos &&
                  kBridgeScriptHead.find(kAnswersUnfrozen) == kBridgeScriptHead.rfind(kAnswersUnfrozen),
              "the bridge script's head holds its freezing switch once");

// The window's transport: WebKit's script message handler with reply. The
// native side delivers channel messages by calling __ledoraBridgeDeliver.
constexpr std::string_view kWindowTransport = R"js((deliver) => {
  const handlers = window.webkit && window.webkit.messageHandlers;
  const handler = handlers && handlers.ledora;
  if (!handler) return null;
  const post = handler.postMessage.bind(handler);
  return (message) => post(message);
})js";

// The one sentence for every call parse_page_call refuses, so the page learns that its message was
// malformed but not which member was at fault.
const char* const kUnreadableCall = "The page sent an unreadable command call.";

}  // namespace

// The head ends with an open parenthesis, "})(", so the transport's text becomes the argument of a
// function call that ");" then closes. It must therefore be a single JavaScript expression with no
// semicolon at its end. Its value is a function that takes `deliver` and returns the post
// function; when it returns anything else, as the window's does where the message handler is
// absent, the script stops before it defines `ledoraBridge`.
std::string bridge_script(std::string_view transport) {
    std::string script(kBridgeScriptHead);
    script += transport;
    script += ");\n";
    return script;
}

// Built on the first call and kept until the program ends, so the view handed out stays valid for
// callers that store it. Returning a view of a local string that is not static would leave it
// dangling.
std::string_view window_bridge_script() {
    static const std::string script = bridge_script(kWindowTransport);
    return script;
}

// Works on the script of any transport, since the switch stands in the shared head. The head comes
// first in the text, so the first match is the head's own switch even if a transport held the same
// words. The script passed in is left as it is; the caller gets a changed copy.
std::string bridge_script_freezing_answers(std::string_view script) {
    std::string out(script);
    const auto at = out.find(kAnswersUnfrozen);
    // Only a script bridge_script() made holds the switch (the head holds it
    // once, checked where it is written): anything else is a caller's
    // mistake, and an unfrozen bridge where tests mean to catch a page that
    // changes its rows would hide it.
    if (at == std::string::npos) {
        // The message goes out before the abort, which ends the process without unwinding. Unlike
        // an assert, this check also holds in builds that define NDEBUG.
        std::fputs("bridge_script_freezing_answers: the text is not the bridge script\n", stderr);
        std::abort();
    }
    // The length given is that of the old text, not the new: "true" is one character shorter than
    // "false", so the script shrinks by one byte.
    out.replace(at, kAnswersUnfrozen.size(), kAnswersFrozen);
    return out;
}

// Reads the text that the script's `call` or `ask` writes. Only "cmd" is required; an absent
// optional member leaves its field as PageCall constructs it, and members with other names are
// ignored. A known member of the wrong type refuses the whole call instead of being skipped. For
// example {"cmd":"sync","args":{},"channels":[3],"parts":true} gives the name "sync", one channel,
// 3, and `parts` set, with neither `since` nor `part`.
Result<PageCall> parse_page_call(std::string_view text) {
    auto doc = read_json(text);
    if (!doc || !doc->is_object()) return fail(kUnreadableCall);
    auto cmd = doc->find("cmd");
    if (cmd == doc->end() || !cmd->is_string()) return fail(kUnreadableCall);
    PageCall call;
    call.name = cmd->get<std::string>();
    // Null counts as absent here; any other JSON value is passed on as it is, object or not. The
    // value is moved out of the document, so "args" must not be read from `doc` after this line.
    if (auto args = doc->find("args"); args != doc->end() && !args->is_null()) call.args = std::move(*args);
    // The tag of the answer the page still holds for this command. Null is refused, unlike for
    // "args": the script leaves the member out when it holds nothing or wants the whole value
    // again.
    if (auto since = doc->find("since"); since != doc->end()) {
        if (!since->is_string()) return fail(kUnreadableCall);
        call.since = since->get<std::string>();
    }
    // Not to be confused with "part" below: "parts" says that the page can take a long answer in
    // several replies, while "part" asks for one of those replies.
    if (auto parts = doc->find("parts"); parts != doc->end()) {
        if (!parts->is_boolean()) return fail(kUnreadableCall);
        call.parts = parts->get<bool>();
    }
    // Names one further part of an answer that was already begun. The first part came with the
    // reply that gave the reference, so for a count of 3 the script asks for indexes 1 and 2. Here
    // the index need only be an unsigned integer; whether it lies below the count is not known at
    // this point.
    if (auto part = doc->find("part"); part != doc->end()) {
        if (!part->is_object()) return fail(kUnreadableCall);
        auto ref = part->find("ref");
        auto index = part->find("index");
        if (ref == part->end() || !ref->is_string() || index == part->end() || !index->is_number_unsigned())
            return fail(kUnreadableCall);
        call.part = PartRequest{ref->get<std::string>(), index->get<std::size_t>()};
    }
    if (auto channels = doc->find("channels"); channels != doc->end()) {
        if (!channels->is_array()) return fail(kUnreadableCall);
        for (const auto& id : *channels) {
            // JSON integers above the signed range are held as unsigned, and converting them to
            // int64 would change their value: 9223372036854775808 is one more than INT64_MAX and
            // cannot be kept. The range test reads the number as unsigned, so it runs only for
            // numbers stored that way; a negative id skips it and is accepted.
            if (!id.is_number_integer() ||
                (id.is_number_unsigned() && id.get<std::uint64_t>() > std::uint64_t(INT64_MAX)))
                return fail(kUnreadableCall);
            // Order and duplicates are kept. The script lists an id once for each place its
            // Channel takes in the arguments, so one channel passed twice arrives as, say, [5,5];
            // the script counts those uses itself and releases them when the call settles.
            call.channels.push_back(id.get<std::int64_t>());
        }
    }
    return call;
}

// Wraps an outcome in an object with exactly one of the members "ok", "error", "part" and "delta",
// by which the script decides what to do with it. A Json value is written out here, while a
// JsonText is already JSON and is only given a prefix and a suffix, so a long answer is not parsed
// again.
JsonText reply_envelope(Result<Answer> answer) {
    // The script rejects the page's promise with this text as it stands, so it should read as a
    // sentence for the user.
    if (!answer) return JsonText(write_json(Json{{"error", answer.error()}}));
    if (auto* value = std::get_if<Json>(&*answer)) return JsonText(write_json(Json{{"ok", std::move(*value)}}));
    auto& text = std::get<JsonText>(*answer);
    // With no revision to remember and no further parts to fetch, the script resolves the call
    // with the value and keeps nothing.
    if (!text.revision() && !text.part_of()) return std::move(text).wrapped("{\"ok\":", "}");
    // Collects what follows the value. Each addition starts with its own comma because the value
    // always stands before it, so either may be absent without spoiling the JSON.
    std::string close;
    // The first of several parts: the others are asked for by reference.
    if (const auto& part_of = text.part_of()) {
        // `count` includes the part sent now; the script asks for count minus one more. The
        // reference is written by append_json_string, as no quotes are added around it here.
        close += ",\"parts\":{\"count\":" + std::to_string(part_of->count) + ",\"ref\":";
        append_json_string(close, part_of->ref);
        close += '}';
    }
    // A revision the page keeps: its tag after the value, and what changed
    // since the page's revision under its own name.
    if (const auto& revision = text.revision()) {
        // Without a tag the script would not keep the value, and its next call could not quote a
        // revision. A delta needs the tag as well, or the script treats the reply as unreadable;
        // both come from the same revision, so a delta cannot go out without one.
        close += ",\"tag\":";
        append_json_string(close, revision->tag);
    }
    // Closes the object that the prefix chosen next opens; every prefix holds exactly one opening
    // brace.
    close += '}';
    // What changed keeps its own name whether or not it comes in parts.
    const char* open = text.revision() && text.revision()->delta ? "{\"delta\":"
                       : text.part_of()                          ? "{\"part\":"
                                                                 : "{\"ok\":";
    // `text` is given up here, so its revision and part details had to be read before; `open`
    // points at a literal and `close` owns its characters. With a delta, three parts, the
    // reference "a1" and the tag "r7", the reply is
    // {"delta":…,"parts":{"count":3,"ref":"a1"},"tag":"r7"}. The same answer without a delta opens
    // with "part", and a tagged value in one piece is {"ok":…,"tag":"r7"}.
    return std::move(text).wrapped(open, close);
}

// Makes the statement that hands one message to a page's channel. The function it calls exists
// only in a page where the bridge script found its transport. An id that is no longer live,
// because the call that used the channel has settled, makes that function return false and the
// message is dropped, so a late message does no harm.
std::string delivery_script(std::int64_t channel, const Json& message) {
    // JSON text is a JavaScript expression; the line and paragraph
    // separators are escaped anyway, for engines that predate that rule.
    std::string text = write_json(message);
    // A second string is built because an escape is longer than what it replaces: three bytes
    // become six. Both characters can stand only inside JSON strings, where the escape means the
    // same character, so the message keeps its value.
    std::string escaped;
    escaped.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        // These three bytes are U+2028 in UTF-8, and the ones tested next are U+2029. Near the end
        // of the text compare looks at the bytes that are left, so a shorter remainder simply does
        // not match.
        if (text.compare(i, 3, "\xE2\x80\xA8") == 0) {
            escaped += "\\u2028";
            // Two here and one from the loop pass over all three bytes; a smaller step would copy
            // the character's last bytes after its escape.
            i += 2;
        } else if (text.compare(i, 3, "\xE2\x80\xA9") == 0) {
            escaped += "\\u2029";
            i += 2;
        } else {
            // All other bytes, including those of other non-ASCII characters, are copied
            // unchanged.
            escaped += text[i];
        }
    }
    // Channel 5 with the message true gives window.__ledoraBridgeDeliver(5,true); with the message
    // as a JavaScript value, not as a string to be parsed.
    return "window.__ledoraBridgeDeliver(" + std::to_string(channel) + "," + escaped + ");";
}

// Tells whether an address belongs to the page's own origin. A matching prefix is not enough,
// since a longer host name or a port can begin with the same characters: after the origin itself,
// "/orders", "?a=1" and "#top" are accepted, while ".example" and ":81" are refused. The
// comparison is byte by byte, so a different letter case does not match.
bool is_page_uri(std::string_view uri) {
    // For a `uri` shorter than the origin substr gives what there is, which then compares unequal.
    if (uri.substr(0, kPageOrigin.size()) != kPageOrigin) return false;
    if (uri.size() == kPageOrigin.size()) return true;
    // In range, because the prefix matched and the case of equal length has already returned.
    char next = uri[kPageOrigin.size()];
    return next == '/' || next == '?' || next == '#';
}

}  // namespace ledora::shell
