#include "webview/bridge_script.h"

#include <nlohmann/json.hpp>

#include "common/json_write.h"

namespace tavrin::webview {

std::string bridge_script(std::string_view token) {
  // The native side answers every call with {"ok": value} or {"err": "text"}; a failed call rejects with
  // the error text itself, which is what pages show. JSON and the port's post are taken before any page script
  // runs, so a page that replaces them later never sees the token go by.
  return "(() => {\n  const token = " + write_json(nlohmann::json(std::string(token))) + ";\n" + R"JS(
  if (window.__TAVRIN__ || window.top !== window) return;
  const origin = String(location.origin).toLowerCase();
  if (origin !== 'tavrin://localhost' && origin !== 'http://127.0.0.1:8901') return;
  const handlers = window.webkit && window.webkit.messageHandlers;
  const port = handlers && handlers.tavrin;
  if (!port) return;
  const post = port.postMessage.bind(port);
  const stringify = JSON.stringify;
  const parse = JSON.parse;
  // WebKit runs a page's first animation frame only once nothing holds its rendering back (a style sheet or a
  // script in its head that has not arrived): until then the window still shows the page before.
  const painted = handlers.tavrinPainted;
  if (painted) {
    const tell = painted.postMessage.bind(painted);
    const href = String(location.href);
    requestAnimationFrame(() => tell(stringify({ painted: href, token })));
  }
  const hasOwn = Object.prototype.hasOwnProperty;
  const listeners = new Map();
  let nextId = 1;
  const invoke = (cmd, args) =>
    post(stringify({ cmd: String(cmd), args: args === undefined ? {} : args, token }))
      .then((text) => {
        const answer = parse(text);
        if (hasOwn.call(answer, 'err')) throw answer.err;
        return answer.ok;
      });
  const unlisten = (id) => { listeners.delete(id); };
  const listen = (name, handler) => {
    const id = nextId++;
    listeners.set(id, { name: String(name), handler });
    return Promise.resolve(() => unlisten(id));
  };
  const emit = (name, payload) => {
    for (const { name: n, handler } of Array.from(listeners.values())) {
      if (n !== name) continue;
      try { handler({ event: name, payload }); } catch (e) { console.error(e); }
    }
  };
  Object.defineProperty(window, '__TAVRIN__', {
    value: Object.freeze({ invoke, event: Object.freeze({ listen, unlisten }), __emit: emit }),
    writable: false, configurable: false, enumerable: false,
  });
})();)JS";
}

std::string emit_script(std::string_view event, std::string_view payload_json) {
  return "window.__TAVRIN__ && window.__TAVRIN__.__emit(" + write_json(nlohmann::json(std::string(event))) + ", " +
         std::string(payload_json) + ");";
}

}  // namespace tavrin::webview
