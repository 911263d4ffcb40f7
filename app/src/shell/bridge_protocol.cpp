#include "shell/bridge_protocol.h"

#include <cstdint>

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
  const ids = new WeakMap();
  // Where tests run, the values a page is handed and the bridge keeps are
  // frozen, so that a page script that changes one fails there.
  const frozenRows = false;
  // The latest answer with a revision of each command: {tag, value}. The
  // next call quotes the tag and may be answered with what changed since.
  const held = new Map();
  // Channels passed to calls that have not settled: id -> {channel, uses}.
  const live = new Map();
  // Ids of one page stay apart from another's that meets the same engine
  // (tabs of a page host; the window tells its pages apart itself).
  let nextId = 1 + Math.floor(Math.random() * 0x7fffffff);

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
    for (const key in value) deepFreeze(value[key]);
    return value;
  };

  // The new value from the held one and what changed since: the members
  // given, and each listing rebuilt from its runs [start, end, rows] (the
  // held rows start to end, the same objects, then the new rows). Undefined
  // when the changes do not fit the held value.
  const rebuilt = (last, delta) => {
    if (delta === null || typeof delta !== 'object' || delta.base !== last.tag) return undefined;
    const members = delta.members;
    const lists = delta.lists;
    if (members === null || typeof members !== 'object' || lists === null || typeof lists !== 'object') return undefined;
    const value = {};
    const memberKeys = keysOf(members);
    const listKeys = keysOf(lists);
    // Both come in key order: merged, the value's keys are in that order too.
    let m = 0;
    let l = 0;
    while (m < memberKeys.length || l < listKeys.length) {
      if (l >= listKeys.length || (m < memberKeys.length && memberKeys[m] < listKeys[l])) {
        const key = memberKeys[m++];
        value[key] = members[key];
        continue;
      }
      const key = listKeys[l++];
      const before = last.value[key];
      const runs = lists[key];
      if (!isArray(runs) || !isArray(before)) return undefined;
      const rows = [];
      for (let r = 0; r < runs.length; r += 1) {
        const run = runs[r];
        if (!isArray(run) || !isArray(run[2])) return undefined;
        const start = run[0];
        const end = run[1];
        const added = run[2];
        if (!(start >= 0 && end <= before.length && start <= end)) return undefined;
        for (let i = start; i < end; i += 1) rows[rows.length] = before[i];
        for (let i = 0; i < added.length; i += 1) rows[rows.length] = added[i];
      }
      value[key] = rows;
    }
    return value;
  };

  function invoke(command, args) {
    return call(command, args, true);
  }

  function call(command, args, quoteHeld) {
    return new Promise((resolve, reject) => {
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
        message += '}';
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
          let envelope;
          try {
            envelope = parse(reply);
          } catch (error) {
            reject(unreadable);
            return;
          }
          if (envelope !== null && typeof envelope === 'object') {
            const tag = envelope.tag;
            if (hasOwn.call(envelope, 'ok')) {
              const value = frozenRows && typeof tag === 'string' ? deepFreeze(envelope.ok) : envelope.ok;
              if (typeof tag === 'string') held.set(command, { tag, value });
              resolve(value);
              return;
            }
            if (hasOwn.call(envelope, 'delta') && typeof tag === 'string') {
              let value;
              try {
                value = last === undefined ? undefined : rebuilt(last, envelope.delta);
              } catch (error) {
                value = undefined;
              }
              if (value === undefined) {
                // Changes to a value this page no longer holds: ask for the whole.
                call(command, args, false).then(resolve, reject);
                return;
              }
              if (frozenRows) deepFreeze(value);
              held.set(command, { tag, value });
              resolve(value);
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

// The window's transport: WebKit's script message handler with reply. The
// native side delivers channel messages by calling __ledoraBridgeDeliver.
constexpr std::string_view kWindowTransport = R"js((deliver) => {
  const handlers = window.webkit && window.webkit.messageHandlers;
  const handler = handlers && handlers.ledora;
  if (!handler) return null;
  const post = handler.postMessage.bind(handler);
  return (message) => post(message);
})js";

const char* const kUnreadableCall = "The page sent an unreadable command call.";

}  // namespace

std::string bridge_script(std::string_view transport) {
    std::string script(kBridgeScriptHead);
    script += transport;
    script += ");\n";
    return script;
}

std::string_view window_bridge_script() {
    static const std::string script = bridge_script(kWindowTransport);
    return script;
}

std::string bridge_script_freezing_answers(std::string_view script) {
    constexpr std::string_view off = "const frozenRows = false;", on = "const frozenRows = true;";
    std::string out(script);
    if (auto at = out.find(off); at != std::string::npos) out.replace(at, off.size(), on);
    return out;
}

Result<PageCall> parse_page_call(std::string_view text) {
    auto doc = read_json(text);
    if (!doc || !doc->is_object()) return fail(kUnreadableCall);
    auto cmd = doc->find("cmd");
    if (cmd == doc->end() || !cmd->is_string()) return fail(kUnreadableCall);
    PageCall call;
    call.name = cmd->get<std::string>();
    if (auto args = doc->find("args"); args != doc->end() && !args->is_null()) call.args = std::move(*args);
    if (auto since = doc->find("since"); since != doc->end()) {
        if (!since->is_string()) return fail(kUnreadableCall);
        call.since = since->get<std::string>();
    }
    if (auto channels = doc->find("channels"); channels != doc->end()) {
        if (!channels->is_array()) return fail(kUnreadableCall);
        for (const auto& id : *channels) {
            if (!id.is_number_integer() ||
                (id.is_number_unsigned() && id.get<std::uint64_t>() > std::uint64_t(INT64_MAX)))
                return fail(kUnreadableCall);
            call.channels.push_back(id.get<std::int64_t>());
        }
    }
    return call;
}

JsonText reply_envelope(Result<Answer> answer) {
    if (!answer) return JsonText(write_json(Json{{"error", answer.error()}}));
    if (auto* value = std::get_if<Json>(&*answer)) return JsonText(write_json(Json{{"ok", std::move(*value)}}));
    auto& text = std::get<JsonText>(*answer);
    if (!text.revision()) return std::move(text).wrapped("{\"ok\":", "}");
    // A revision the page keeps: its tag after the value, and what changed
    // since the page's revision under its own name.
    const JsonText::Revision revision = *text.revision();
    std::string close = ",\"tag\":";
    append_json_string(close, revision.tag);
    close += '}';
    return std::move(text).wrapped(revision.delta ? "{\"delta\":" : "{\"ok\":", close);
}

std::string delivery_script(std::int64_t channel, const Json& message) {
    // JSON text is a JavaScript expression; the line and paragraph
    // separators are escaped anyway, for engines that predate that rule.
    std::string text = write_json(message);
    std::string escaped;
    escaped.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text.compare(i, 3, "\xE2\x80\xA8") == 0) {
            escaped += "\\u2028";
            i += 2;
        } else if (text.compare(i, 3, "\xE2\x80\xA9") == 0) {
            escaped += "\\u2029";
            i += 2;
        } else {
            escaped += text[i];
        }
    }
    return "window.__ledoraBridgeDeliver(" + std::to_string(channel) + "," + escaped + ");";
}

bool is_page_uri(std::string_view uri) {
    if (uri.substr(0, kPageOrigin.size()) != kPageOrigin) return false;
    if (uri.size() == kPageOrigin.size()) return true;
    char next = uri[kPageOrigin.size()];
    return next == '/' || next == '?' || next == '#';
}

}  // namespace ledora::shell
