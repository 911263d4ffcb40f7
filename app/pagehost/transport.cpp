/*
 * Holds two scripts as constant text and hands them out: a transport function for the page and a
 * worker that fetches parts of long answers. In the page, `post` opens the channel streams, sends
 * the call to /invoke, and returns the reply text only when those streams have ended. `postPart`
 * shares its messages among the workers and matches their answers by id, and falls back to `post`
 * once a worker has failed. Both paths yield raw text, which `readReply` parses and, where it came
 * shaped, rebuilds. The list of workers, the `failed` flag and the `asked` map are shared by these
 * paths.
 */
#include "pagehost/transport.h"

#include "pagehost/shaped_json.h"

namespace ledora::pagehost {

namespace {

// The parts of a long answer are fetched by workers, a few at once. A
// browser reads a response's body on the thread that fetched it, at some
// 80 MB/s however many responses it reads at once: fetched by the page, the
// next parts wait while the page parses one; fetched by the workers, they
// arrive while it does. The workers start with the page's first call, so
// that they are ready when its first long answer is.
constexpr std::string_view kTransport = R"js((deliver) => {
  const fetch = window.fetch.bind(window);
  const Decoder = TextDecoder;
  const Worker = window.Worker;
  // Two workers read about twice as fast as one; more, no faster.
  const partWorkers = 2;
  const parse = JSON.parse;
  const isArray = Array.isArray;
  const hasOwn = Object.prototype.hasOwnProperty;
  const define = Object.defineProperty;
  const objectPrototype = Object.prototype;
  const unreachable = 'The page host could not be reached.';
  // Long replies come with their objects' keys written once (below).
  const shapedAccept = 'application/vnd.ledora.shaped+json, application/json';

  // A reply parsed, and unshaped where it came shaped: {"shaped": value,
  // "shapes": [[key, ...], ...]}, where each object is the array of its
  // values followed by the index of its keys in `shapes`, and each array its
  // items followed by -1. That is rebuilt into what the plain text parses
  // to: the same members in the same order. A key the prototype holds
  // (`__proto__`, `toString`) is defined as JSON.parse defines it, never set.
  // A shaped reply that does not read so is thrown out, as JSON.parse throws
  // out a text that is no JSON.
  const misshapen = 'The shaped reply does not read.';
  const isIndex = (n) => typeof n === 'number' && n >= 0 && n % 1 === 0;
  const parsedUnshaped = (reply) => {
    const read = parse(reply);
    if (read === null || typeof read !== 'object' || isArray(read) || !hasOwn.call(read, 'shaped')) return read;
    const shapes = read.shapes;
    if (!isArray(shapes)) throw misshapen;
    // Whether every key of each shape may be set on a new object: none is
    // one the prototype holds.
    const settable = [];
    for (let s = 0; s < shapes.length; s += 1) {
      const keys = shapes[s];
      if (!isArray(keys)) throw misshapen;
      let all = true;
      for (let k = 0; k < keys.length; k += 1) {
        if (typeof keys[k] !== 'string') throw misshapen;
        if (keys[k] in objectPrototype) all = false;
      }
      settable.push(all);
    }
    const rebuild = (node) => {
      if (!isArray(node) || node.length === 0) throw misshapen;
      const last = node.length - 1;
      const tag = node[last];
      if (tag === -1) {
        const array = new Array(last);
        for (let i = 0; i < last; i += 1) {
          const item = node[i];
          array[i] = item !== null && typeof item === 'object' ? rebuild(item) : item;
        }
        return array;
      }
      const keys = shapes[tag];
      if (!isIndex(tag) || keys === undefined || keys.length !== last) throw misshapen;
      const object = {};
      if (settable[tag]) {
        for (let i = 0; i < last; i += 1) {
          const member = node[i];
          object[keys[i]] = member !== null && typeof member === 'object' ? rebuild(member) : member;
        }
        return object;
      }
      for (let i = 0; i < last; i += 1) {
        let member = node[i];
        if (member !== null && typeof member === 'object') member = rebuild(member);
        define(object, keys[i], { value: member, writable: true, enumerable: true, configurable: true });
      }
      return object;
    };
    const shaped = read.shaped;
    return shaped !== null && typeof shaped === 'object' ? rebuild(shaped) : shaped;
  };

  const event = (id, text) => {
    const lines = text.split('\n').filter((line) => line.startsWith('data:'));
    if (lines.length) deliver(id, parse(lines.map((line) => line.slice(5).replace(/^ /, '')).join('\n')));
  };
  const stream = async (id) => {
    const response = await fetch('/channel/' + id, { cache: 'no-store' });
    const reader = response.body.getReader();
    const decoder = new Decoder();
    let buffer = '';
    for (;;) {
      const { value, done } = await reader.read();
      if (done) break;
      buffer += decoder.decode(value, { stream: true });
      let end;
      while ((end = buffer.indexOf('\n\n')) >= 0) {
        event(id, buffer.slice(0, end));
        buffer = buffer.slice(end + 2);
      }
    }
    if (buffer.trim()) event(id, buffer);
  };

  // The workers, once started, and the parts asked of them: id -> [message, settle].
  const workers = [];
  let failed = false;
  const asked = new Map();
  let nextAsk = 1;
  const answered = (event) => {
    const reply = event.data;
    const waiting = asked.get(reply.id);
    if (!waiting) return;
    asked.delete(reply.id);
    if (typeof reply.text === 'string') waiting[1].resolve(reply.text);
    else waiting[1].reject(unreachable);
  };
  // A worker that cannot start (or dies): its parts, and every later one,
  // are fetched by the page itself.
  const broken = (event) => {
    if (event && typeof event.preventDefault === 'function') event.preventDefault();
    if (failed) return;
    failed = true;
    for (const worker of workers) worker.terminate();
    const left = [...asked.values()];
    asked.clear();
    for (const [message, settle] of left) post(message, []).then(settle.resolve, settle.reject);
  };
  const start = () => {
    if (typeof Worker !== 'function') {
      failed = true;
      return;
    }
    try {
      for (let i = 0; i < partWorkers; i += 1) {
        const worker = new Worker('/bridge-worker.js');
        worker.onmessage = answered;
        worker.onerror = broken;
        workers.push(worker);
      }
    } catch (error) {
      broken();
    }
  };
  const post = async (message, channels) => {
    if (!workers.length && !failed) start();
    const streams = [...new Set(channels)].map((id) => stream(id).catch(() => undefined));
    let reply;
    try {
      const response = await fetch('/invoke', {
        method: 'POST',
        headers: { 'content-type': 'application/json', accept: shapedAccept },
        body: message,
      });
      reply = await response.text();
    } catch (error) {
      throw unreachable;
    } finally {
      await Promise.all(streams);
    }
    return reply;
  };

  post.postPart = (message) => {
    if (!workers.length && !failed) start();
    if (failed) return post(message, []);
    return new Promise((resolve, reject) => {
      const id = nextAsk++;
      asked.set(id, [message, { resolve, reject }]);
      workers[id % workers.length].postMessage({ id, message });
    });
  };
  post.partsAhead = 4;
  post.readReply = parsedUnshaped;
  return post;
})js";

// The worker that fetches the parts of a long answer for the transport
// above, each answered with its reply's text (or no text when the page host
// could not be reached).
constexpr std::string_view kPartWorker = R"js('use strict';
const shapedAccept = 'application/vnd.ledora.shaped+json, application/json';
onmessage = async (event) => {
  const { id, message } = event.data;
  let text;
  try {
    const response = await fetch('/invoke', {
      method: 'POST',
      headers: { 'content-type': 'application/json', accept: shapedAccept },
      body: message,
    });
    text = await response.text();
  } catch (error) {
    text = undefined;
  }
  postMessage({ id, text });
};
)js";

// Each script spells the media type out in its own Accept header, since a raw string cannot take
// in the constant; a change to kShapedJsonType alone therefore stops the build here. Only the
// type's presence is checked, not the format: the closing -1, the trailing shape index and the
// names `shaped` and `shapes` must be kept in step by hand between Shaper and `parsedUnshaped`.
// For example, [{"a":1},{"a":2}] goes out as {"shaped":[[1,0],[2,0],-1],"shapes":[["a"]]}, and the
// reader takes [1,0] as shape 0 with the one value 1.
static_assert(kTransport.find(kShapedJsonType) != std::string_view::npos &&
                  kPartWorker.find(kShapedJsonType) != std::string_view::npos,
              "the transport and its workers take the shaped replies the page host sends");

}  // namespace

// The view is of a string literal, so it stays valid for the whole run and nobody frees it. The
// text is a bare arrow function expression with no closing semicolon: calling it with `deliver`
// gives `post`, which carries `postPart`, `partsAhead` and `readReply` as properties. Part ids
// start at 1 and pick a worker by remainder, so with two workers id 1 goes to the second and id 2
// to the first. When a worker breaks, `failed` is set before the unanswered parts are posted
// again, so that `post` does not start workers anew.
std::string_view transport() { return kTransport; }

// Also a view of a literal, valid for the whole run. The worker keeps nothing between messages, so
// several fetches may overlap and finish in any order; the `id` sent back with each text is what
// lets `answered` find the right promise. A fetch that throws is caught and answered with an
// undefined text, which rejects that one part and leaves the workers running, whereas an error
// that reaches `onerror` moves all parts to the page. The text goes back unparsed, still shaped if
// it came so, and the HTTP status is not passed on.
std::string_view part_worker() { return kPartWorker; }

}  // namespace ledora::pagehost
