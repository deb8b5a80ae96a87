"use strict";

// Placeholder start page: waits for the engine's UI and hands the window to it.
(() => {
  const ENGINE_UI = "http://127.0.0.1:8901/";
  const POLL_MS = 700;
  const SLOW_MS = 60000;
  const startedAt = Date.now();
  let handedOver = false;

  async function tick() {
    if (Date.now() - startedAt > SLOW_MS) {
      document.getElementById("status").textContent =
        "Still starting… if this persists, quit and reopen Tavrin.";
    }
    const bridge = window.__TAVRIN__;
    if (!bridge) return;
    try {
      // Ticks do not wait for each other, so an answer may arrive after another tick already handed over.
      if ((await bridge.invoke("cabrane_ready", {})) === true && !handedOver) {
        handedOver = true;
        clearInterval(timer);
        // replace(): going back must not return to this page.
        window.location.replace(ENGINE_UI);
      }
    } catch (_) {
      // Not ready or refused: the next tick asks again.
    }
  }

  const timer = setInterval(tick, POLL_MS);
})();
