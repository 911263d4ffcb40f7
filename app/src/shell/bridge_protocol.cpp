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
  const ids = new WeakMap();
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

  function invoke(command, args) {
    return new Promise((resolve, reject) => {
      if (typeof command !== 'string') {
        reject('The command name must be text.');
        return;
      }
      const used = [];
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
        message = '{"cmd":' + stringify(command) + ',"args":' + argsText + ',"channels":' + stringify(used) + '}';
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
            if (hasOwn.call(envelope, 'ok')) {
              resolve(envelope.ok);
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

Result<PageCall> parse_page_call(std::string_view text) {
    auto doc = read_json(text);
    if (!doc || !doc->is_object()) return fail(kUnreadableCall);
    auto cmd = doc->find("cmd");
    if (cmd == doc->end() || !cmd->is_string()) return fail(kUnreadableCall);
    PageCall call;
    call.name = cmd->get<std::string>();
    if (auto args = doc->find("args"); args != doc->end() && !args->is_null()) call.args = std::move(*args);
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
    return std::move(std::get<JsonText>(*answer)).wrapped("{\"ok\":", "}");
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
