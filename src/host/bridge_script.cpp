/*
 * Holds both halves of the link between app pages and the core. The injected script turns a page's
 * call into a message to the core, and it keeps the page's event listeners in a map. In the other
 * direction, a batch of events becomes one line of script that calls the injected object's __emit,
 * so the group layout written by the C++ code and the one read by __emit must change together. A
 * separate helper reduces an address to its origin, the form in which the command router compares
 * callers.
 */
#include "host/bridge_script.h"

#include <cctype>

#include "support/json.h"

namespace orv {

// The view refers to a string literal, so it stays valid for the whole run. A second injection
// into the same page returns at its first line and keeps the listeners already registered. In
// upload each piece is awaited before the next, and the call itself goes last, so the core has the
// whole text when the call names it: 131073 units travel as pieces of 131072 and 1. The fallback
// in toBase64 converts 0x8000 bytes at a time because apply passes each byte as an argument, and
// engines limit how many a call may take.
std::string_view bridge_user_script() {
  return R"js((() => {
  if (window.__ORVENDALE__) return;
  const channel = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.orvendale;
  // name -> [[id, handler], ...]. The arrays are replaced, never changed in place, so a delivery reads the
  // current one without a copy; the version tells it that one was replaced.
  const listeners = new Map();
  let listenerVersion = 0;
  // A long text goes ahead in pieces, one message each, so that the core copies it a piece per turn of its
  // main loop instead of all at once; the call then names the upload. A piece never ends inside a surrogate
  // pair.
  const kPieceLength = 1 << 17;
  let nextUpload = 1;
  const upload = async (text) => {
    if (text.length <= kPieceLength) return text;
    const id = nextUpload++;
    for (let start = 0; start < text.length;) {
      let end = Math.min(text.length, start + kPieceLength);
      const last = text.charCodeAt(end - 1);
      if (end < text.length && last >= 0xd800 && last <= 0xdbff) end -= 1;
      await channel.postMessage({ piece: id, data: text.slice(start, end) });
      start = end;
    }
    return { upload: id };
  };
  const toBase64 = (bytes) => {
    if (typeof bytes.toBase64 === 'function') return bytes.toBase64();
    let binary = '';
    for (let i = 0; i < bytes.length; i += 0x8000) {
      binary += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
    }
    return btoa(binary);
  };
  let nextListenerId = 1;
  const bridge = {
    async invoke(name, args) {
      if (!channel) throw 'bridge unavailable';
      let body = args === undefined || args === null ? {} : args;
      let message;
      try {
        if (body instanceof ArrayBuffer) body = new Uint8Array(body);
        if (body instanceof Uint8Array) {
          message = { cmd: String(name), bytes: toBase64(body) };
        } else {
          // The arguments travel as JSON text, read by the core off its main thread; byte arrays travel beside
          // it as base64 texts, and the JSON holds a marker for each.
          const buffers = [];
          const json = JSON.stringify(body, (key, value) => {
            if (value instanceof ArrayBuffer) value = new Uint8Array(value);
            if (value instanceof Uint8Array) {
              buffers.push(toBase64(value));
              return { '\u0000bytes': buffers.length - 1 };
            }
            return value;
          });
          // Without byte arrays the message carries no list for them: every member costs a round trip its
          // reading on the core's side.
          message = { cmd: String(name), json: json === undefined ? '{}' : json };
          if (buffers.length > 0) message.buffers = buffers;
        }
      } catch (error) {
        throw String(error && error.message ? error.message : error);
      }
      try {
        // Short texts go as they are, without a turn of the page's task queue each.
        const long = (text) => typeof text === 'string' && text.length > kPieceLength;
        if (long(message.bytes)) message.bytes = await upload(message.bytes);
        if (long(message.json)) message.json = await upload(message.json);
        if (message.buffers) {
          for (let i = 0; i < message.buffers.length; ++i) {
            if (long(message.buffers[i])) message.buffers[i] = await upload(message.buffers[i]);
          }
        }
        // The usual call, a short text of arguments under a name without U+0000, goes as one text "name\0json":
        // the core reads it in one piece instead of member by member.
        if (message.json !== undefined && message.buffers === undefined && typeof message.json === 'string' &&
            message.cmd.length + message.json.length < kPieceLength && !message.cmd.includes('\u0000')) {
          return await channel.postMessage(message.cmd + '\u0000' + message.json);
        }
        return await channel.postMessage(message);
      } catch (error) {
        throw error && typeof error.message === 'string' ? error.message : error;
      }
    },
    listen(name, handler) {
      const id = nextListenerId++;
      const current = listeners.get(name);
      listeners.set(name, current ? [...current, [id, handler]] : [[id, handler]]);
      listenerVersion += 1;
      return id;
    },
    unlisten(name, id) {
      const current = listeners.get(name);
      if (!current) return;
      const rest = current.filter((entry) => entry[0] !== id);
      if (rest.length === 0) listeners.delete(name);
      else listeners.set(name, rest);
      listenerVersion += 1;
    },
    // `batch`: [[name, [payload, ...]], ...], consecutive events of one name together, in emission order.
    __emit(batch) {
      for (let g = 0; g < batch.length; ++g) {
        const event = batch[g][0];
        const payloads = batch[g][1];
        let handlers = listeners.get(event);
        let version = listenerVersion;
        for (let i = 0; i < payloads.length; ++i) {
          // A handler may have added or removed one: the next event goes to the listeners of that moment.
          if (version !== listenerVersion) {
            handlers = listeners.get(event);
            version = listenerVersion;
          }
          if (handlers === undefined) continue;
          const payload = payloads[i];
          for (let h = 0; h < handlers.length; ++h) {
            try {
              handlers[h][1]({ event, id: handlers[h][0], payload });
            } catch (error) {
              console.error(error);
            }
          }
        }
      }
    },
  };
  Object.defineProperty(window, '__ORVENDALE__', { value: Object.freeze(bridge), writable: false, configurable: false });
})();
)js";
}

// The payloads of a group go as one JSON text read by JSON.parse: the page's JSON reader takes it far faster
// than the script parser takes the same values as literals, and a large burst stays one short script.
std::string event_delivery_script(std::vector<std::pair<std::string, std::string>> const& events) {
  // Only an estimate to avoid repeated growth: each payload counts with its comma, and 64 stands
  // for the fixed text. The string still grows if names, group wrappers or escapes need more.
  std::size_t size = 64;
  for (auto const& [name, payload] : events) {
    size += payload.size() + 1;
  }
  std::string script;
  // The extra sixteenth leaves room for the backslashes added by escaping.
  script.reserve(size + size / 16);
  // The guard makes the script do nothing in a page where the bridge object is not defined. As an
  // example, the events (a, 1), (a, 2), (b, {}) give the argument
  // [["a",JSON.parse('[1,2]')],["b",JSON.parse('[{}]')]].
  script += "window.__ORVENDALE__&&window.__ORVENDALE__.__emit([";
  // Points at the name inside `events`, which outlives the loop; null means that no group is open
  // yet.
  std::string const* group = nullptr;
  // Closes, in this order, the JSON array, the script string, the JSON.parse call and the group's
  // own array.
  auto close_group = [&] { script += "]')]"; };
  for (auto const& event : events) {
    // Compares with the preceding name only. The names a, b, a therefore give three groups;
    // merging the two a groups would deliver the later a before b.
    if (group == nullptr || *group != event.first) {
      if (group != nullptr) {
        close_group();
        script += ',';
      }
      group = &event.first;
      script += '[';
      // The name is written as a quoted JSON string, which is also a valid script literal. With
      // the replace handler, invalid UTF-8 in it becomes a replacement character, where the
      // default handler would throw.
      script += Json(event.first).dump(-1, ' ', false, Json::error_handler_t::replace);
      script += ",JSON.parse('[";
    } else {
      script += ',';
    }
    // JSON text in a single-quoted script string: only the backslash and the quote need escaping (JSON text
    // has no raw line breaks, and U+2028 and U+2029 may stand in a string literal).
    for (char c : event.second) {
      // The script parser removes this layer again before JSON.parse runs: the JSON escape \n is
      // written as \\n here and reaches JSON.parse as \n. Unescaped, it would arrive as a raw line
      // break inside a JSON string, which JSON.parse rejects.
      if (c == '\\' || c == '\'') {
        script += '\\';
      }
      script += c;
    }
  }
  // With no events no group was opened, and the script is a harmless call of __emit with an empty
  // array.
  if (group != nullptr) {
    close_group();
  }
  script += "]);";
  return script;
}

std::string origin_of(std::string_view uri) {
  auto scheme_end = uri.find("://");
  // No separator, or nothing before it, gives an empty origin; "about:blank" is such an address.
  if (scheme_end == std::string_view::npos || scheme_end == 0) {
    return {};
  }
  auto authority_start = scheme_end + 3;
  auto authority_end = uri.find_first_of("/?#", authority_start);
  std::string_view authority = uri.substr(authority_start, authority_end == std::string_view::npos
                                                               ? std::string_view::npos
                                                               : authority_end - authority_start);
  // Drops user information up to the last @, so the example leaves "localhost:80".
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    authority = authority.substr(at + 1);
  }
  std::string origin(uri.substr(0, scheme_end));
  for (char& c : origin) {
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  origin += "://";
  origin += authority;
  return origin;
}

}  // namespace orv
