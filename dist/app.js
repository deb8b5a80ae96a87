"use strict";

// The boot page: finds out where the user stands (signed in? models there?) through the shell's commands and walks
// them to the engine's UI. It keeps no state between launches and listens to no shell events: it polls.
(() => {
  const CABRANE = "http://127.0.0.1:8901/";
  const BOOT_TIMEOUT_MS = 15000;
  // A healthy refresh may wait for another process's refresh lock, so it gets a budget of its own and the safety
  // net is armed only once it is over.
  const REFRESH_BUDGET_MS = 10000;
  const POLL_MS = 700;
  const HANDOFF_SLOW_MS = 60000;
  const HANDOFF_SLOW_TEXT = "Still starting the idea engine… if this persists, quit and reopen Tavrin.";
  // How the shell sends the window straight back to the hand-over: "?handover=<when it began, Unix ms>".
  const HANDOFF_QUERY = /^\?handover=(\d+)$/;
  // How the shell says that the process drawing the window kept ending: "?webprocess=<why>". The page then shows
  // why, instead of booting into another end.
  const WEB_PROCESS_QUERY = /^\?webprocess=(crashed|memory)$/;
  const WEB_PROCESS_TEXT = {
    crashed: "The process that draws this window kept crashing.",
    memory: "The process that draws this window kept running out of memory.",
  };
  const PARTIAL_FAILURE_HANDOFF_MS = 2500;
  const REQUIRED_STOP_GRACE_MS = 20000;
  const MODEL_DOWNLOAD_SITE = "https://ollama.com/download";
  const THIS_DEVICE = /Macintosh|Mac OS/i.test(navigator.userAgent) ? "this Mac" : "this computer";

  let currentStep = "starting";
  let bootSettled = false;
  let bootTimer = null;

  // ---- small helpers ----------------------------------------------------------------------------------------

  const fmtGb = (n) => Number(n).toFixed(1) + " GB";
  const nonEmpty = (v) => typeof v === "string" && v !== "";
  const consentDecided = (s) => !!s && !!s.consent && (nonEmpty(s.consent.granted_at) || nonEmpty(s.consent.revoked_at));
  const consentOn = (s) => !!s && !!s.consent && nonEmpty(s.consent.granted_at) && !nonEmpty(s.consent.revoked_at);
  const step = (name) => { currentStep = name; };
  const errText = (e) => {
    if (typeof e === "string") return e;
    if (e && typeof e.message === "string") return e.message;
    return String(e);
  };
  const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

  function invoke(cmd, args) {
    const bridge = window.__TAVRIN__;
    if (!bridge || typeof bridge.invoke !== "function") {
      return Promise.reject("the shell's bridge is not available on this page");
    }
    const sent = {};
    for (const [k, v] of Object.entries(args || {})) if (v !== undefined) sent[k] = v;
    return bridge.invoke(cmd, sent);
  }

  // Builds an element. Every text from outside goes in as a text node, never as markup.
  function el(tag, props, ...children) {
    const node = document.createElement(tag);
    for (const [k, v] of Object.entries(props || {})) {
      if (v === undefined || v === null || v === false) continue;
      if (k === "cls") node.className = v;
      else if (k === "text") node.textContent = v;
      else if (k === "on") for (const [ev, fn] of Object.entries(v)) node.addEventListener(ev, fn);
      else if (k === "disabled") node.disabled = true;
      else node.setAttribute(k, v === true ? "" : String(v));
    }
    for (const c of children) if (c !== null && c !== undefined) node.append(c);
    return node;
  }
  const strong = (text) => el("strong", { text });
  const code = (text) => el("span", { cls: "mono", text });

  function show(...nodes) {
    const screen = document.getElementById("screen");
    screen.replaceChildren(...nodes.filter((n) => n !== null && n !== undefined));
  }

  const spinner = () => el("div", { cls: "spin", "aria-hidden": "true" });
  const card = (title, ...content) => el("div", { cls: "card" }, title ? el("div", { cls: "card-title", text: title }) : null, ...content);
  const button = (id, label, cls, onClick) => el("button", { id, cls: "btn" + (cls ? " " + cls : ""), type: "button", text: label, on: { click: onClick } });
  const messageLine = (id) => el("div", { id: id || "m", cls: "msg", role: "status" });
  const statRow = (label, value, extra) => el("div", { cls: "stat" }, el("span", { cls: "k", text: label }), el("span", { cls: "v" + (extra ? " " + extra : ""), text: value }));
  const progressBar = () => el("div", { cls: "bar" }, el("div", { id: "fill", cls: "fill" }));

  function setMessage(text, isError) {
    const m = document.getElementById("m");
    if (!m) return;
    m.textContent = text;
    m.classList.toggle("err", !!isError);
  }

  const gpuWord = (cls) => (cls === "apple_metal" ? "Apple Silicon (Metal)" : String(cls));

  // ---- boot safety net ----------------------------------------------------------------------------------------

  function settleBoot() {
    bootSettled = true;
    if (bootTimer !== null) clearTimeout(bootTimer);
    bootTimer = null;
  }

  // `retry` defaults to loading this page again.
  function renderProblem(where, detail, retry) {
    show(
      card("Tavrin didn't finish starting",
        el("div", { cls: "body" }, "The step that didn't finish: ", strong(String(where))),
        el("div", { cls: "body muted small", text: detail === undefined || detail === null ? "" : String(detail) })),
      button("b-retry", "Try again", "", retry || (() => location.reload())),
      el("div", { cls: "foot", text: "If this keeps happening, quit and reopen Tavrin." }));
  }

  function showBootProblem(where, detail) {
    if (bootSettled) return;
    settleBoot();
    renderProblem(where, detail);
  }

  // A failure no screen of its own catches: during boot it is the safety net's problem screen, later the same
  // screen, so the user is never left with a spinner or dead controls.
  function showProblem(where, detail) {
    settleBoot();
    renderProblem(where, detail);
  }

  function armBootTimer() {
    if (bootSettled) return;
    bootTimer = setTimeout(() => showBootProblem(currentStep, `This step did not finish within ${BOOT_TIMEOUT_MS / 1000}s.`), BOOT_TIMEOUT_MS);
  }

  window.addEventListener("error", (ev) => {
    const message = ev.error && typeof ev.error.message === "string" ? ev.error.message : ev.message;
    showBootProblem(currentStep, message);
  });
  window.addEventListener("unhandledrejection", (ev) => {
    showBootProblem(currentStep, ev.reason === undefined || ev.reason === null ? "unknown error" : errText(ev.reason));
  });

  // ---- boot and routing ------------------------------------------------------------------------------------------

  async function boot() {
    show(spinner());
    step("refresh_session");
    await Promise.race([invoke("refresh_session").catch(() => null), sleep(REFRESH_BUDGET_MS)]);
    armBootTimer();
    step("get_login_state");
    let session = null;
    try {
      session = await invoke("get_login_state");
    } catch (_) {
      session = null;
    }
    if (session === null || session === undefined) {
      showLogin();
      return;
    }
    step("routePostLogin");
    await routePostLogin();
  }

  // The stored settings record, or undefined after showing the problem screen for the failed read.
  async function loadSettingsOrProblem() {
    try {
      return await invoke("load_persisted");
    } catch (e) {
      showProblem("load_persisted", errText(e));
      return undefined;
    }
  }

  async function routePostLogin() {
    step("load_persisted");
    const settings = await loadSettingsOrProblem();
    if (settings === undefined) return;
    let contribute = false;
    try {
      contribute = (await invoke("contribute_feature_enabled")) === true;
    } catch (_) {
      contribute = false;  // fail closed
    }
    if (contribute && !consentDecided(settings)) {
      showNotice();
      return;
    }
    if (contribute && consentOn(settings)) invoke("auto_join_mesh").catch(() => {});
    if (!settings || settings.models_ready !== true) {
      showModels(settings);
      return;
    }
    handoff();
  }

  function handoff(since) {
    settleBoot();
    const started = typeof since === "number" && since <= Date.now() ? since : Date.now();
    const slow = () => Date.now() - started > HANDOFF_SLOW_MS;
    show(spinner(), el("div", { id: "m", cls: "msg", role: "status", text: slow() ? HANDOFF_SLOW_TEXT : "Starting Tavrin…" }));
    // The address keeps when the hand-over began, so a return to it counts the minute from the first attempt.
    try {
      history.replaceState(null, "", "index.html?handover=" + started);
    } catch (_) {
      // the minute then counts from this load
    }
    // Once the window is sent to the engine's UI, this page asks no more: the shell brings the window back here, as
    // a fresh load, when that load fails or its page stops arriving, and a page that arrives slowly must not be
    // started over from here.
    let handedOver = false;
    // Never cleared: while the engine's page loads, this page stays on screen, and its message must still move on.
    setInterval(async () => {
      if (slow()) setMessage(HANDOFF_SLOW_TEXT, false);
      if (handedOver) return;
      try {
        // Ticks do not wait for each other; the first true answer hands over, once.
        if ((await invoke("cabrane_ready")) === true && !handedOver) {
          handedOver = true;
          location.replace(CABRANE);  // the boot page must not stay in the window's history
        }
      } catch (_) {
        // not ready yet: the next tick asks again
      }
    }, POLL_MS);
  }

  // ---- sign-in ------------------------------------------------------------------------------------------------------

  const EMAIL_RULE = /^[^@\s]+@[^@\s]+\.[^@\s]+$/;
  const SVG_NS = "http://www.w3.org/2000/svg";

  function svg(size, paths) {
    const root = document.createElementNS(SVG_NS, "svg");
    root.setAttribute("width", String(size));
    root.setAttribute("height", String(size));
    root.setAttribute("viewBox", "0 0 24 24");
    root.setAttribute("aria-hidden", "true");
    for (const [d, fill] of paths) {
      const p = document.createElementNS(SVG_NS, "path");
      p.setAttribute("d", d);
      p.setAttribute("fill", fill);
      root.append(p);
    }
    return el("span", { cls: "ico" }, root);
  }

  const appleMark = () => svg(16, [[
    "M16.4 12.6c0-2.3 1.9-3.4 2-3.5-1.1-1.6-2.8-1.8-3.4-1.8-1.4-.1-2.8.9-3.5.9-.7 0-1.9-.8-3-.8-1.6 0-3 .9-3.8 2.3-1.6 2.8-.4 7 1.2 9.2.8 1.1 1.7 2.3 2.8 2.3 1.1 0 1.6-.7 2.9-.7 1.4 0 1.8.7 3 .7 1.2 0 2-1.1 2.8-2.2.9-1.3 1.2-2.5 1.3-2.6-.1 0-2.3-.9-2.3-3.8zM14.2 5.8c.6-.8 1.1-1.8 1-2.8-.9 0-2 .6-2.7 1.4-.6.7-1.1 1.7-1 2.7 1 .1 2.1-.5 2.7-1.3z",
    "#fff"]]);
  const googleMark = () => svg(18, [
    ["M21.6 12.2c0-.7-.1-1.4-.2-2H12v3.8h5.4c-.2 1.2-.9 2.3-2 3v2.5h3.2c1.9-1.7 3-4.3 3-7.3z", "#4285F4"],
    ["M12 22c2.7 0 5-.9 6.6-2.4l-3.2-2.5c-.9.6-2 1-3.4 1-2.6 0-4.8-1.8-5.6-4.1H3.1v2.6C4.8 19.9 8.1 22 12 22z", "#34A853"],
    ["M6.4 14c-.2-.6-.3-1.3-.3-2s.1-1.4.3-2V7.4H3.1C2.4 8.8 2 10.4 2 12s.4 3.2 1.1 4.6L6.4 14z", "#FBBC05"],
    ["M12 6c1.5 0 2.8.5 3.8 1.5l2.9-2.9C17 3 14.7 2 12 2 8.1 2 4.8 4.1 3.1 7.4L6.4 10c.8-2.3 3-4 5.6-4z", "#EA4335"],
  ]);

  function showLogin() {
    settleBoot();
    const field = el("input", {
      id: "email", cls: "email", type: "email", inputmode: "email", autocomplete: "email",
      placeholder: "you@example.com", "aria-label": "Email address",
    });
    const appleBtn = el("button", { id: "b-apple", cls: "btn apple", type: "button" }, appleMark(), el("span", { text: "Continue with Apple" }));
    const googleBtn = el("button", { id: "b-google", cls: "btn google", type: "button" }, googleMark(), el("span", { text: "Continue with Google" }));
    const emailBtn = button("b-email", "Continue with email", "", null);
    const controls = [appleBtn, googleBtn, field, emailBtn];
    const setBusy = (busy) => { for (const c of controls) c.disabled = busy; };

    async function go(connection, hint) {
      setBusy(true);
      setMessage("Opening your browser to sign in…", false);
      try {
        await invoke("begin_social_login", { connection, loginHint: hint });
      } catch (e) {
        setMessage("Sign-in failed: " + errText(e), true);
        setBusy(false);
        return;
      }
      setMessage("Signed in! Setting things up…", false);
      await routePostLogin();
    }

    function submitEmail() {
      if (emailBtn.disabled) return;
      const text = field.value.trim();
      if (!EMAIL_RULE.test(text)) {
        setMessage("Enter a valid email address.", true);
        return;
      }
      go("email", text);
    }

    appleBtn.addEventListener("click", () => go("apple"));
    googleBtn.addEventListener("click", () => go("google-oauth2"));
    emailBtn.addEventListener("click", submitEmail);
    field.addEventListener("keydown", (ev) => {
      if (ev.key === "Enter") {
        ev.preventDefault();
        submitEmail();
      }
    });

    show(card(null,
      el("div", { cls: "card-title center", text: "Create your account" }),
      el("div", { cls: "body muted lead", text: "Sign in with an account you already have — no password to create or remember." }),
      appleBtn, googleBtn,
      el("div", { cls: "divider" }, el("span", { text: "or" })),
      field, emailBtn,
      messageLine()));
  }

  // ---- compute-sharing notice ----------------------------------------------------------------------------------

  function showNotice() {
    settleBoot();
    const keepLabel = "Turn it on";
    const localLabel = "No thanks, run in local mode";
    const keep = button("b-keep", keepLabel, "", null);
    const local = button("b-local", localLabel, "ghost", null);

    async function answer(btn, label, command, joinAfter) {
      keep.disabled = true;
      local.disabled = true;
      btn.textContent = "Saving…";
      try {
        await invoke(command);
      } catch (e) {
        setMessage(errText(e), true);
        keep.disabled = false;
        local.disabled = false;
        btn.textContent = label;
        return;
      }
      if (joinAfter) invoke("auto_join_mesh").catch(() => {});
      await afterNotice();
    }
    keep.addEventListener("click", () => answer(keep, keepLabel, "grant_consent", true));
    local.addEventListener("click", () => answer(local, localLabel, "decline_mesh", false));

    show(
      card("One thing before you start",
        el("div", { cls: "body" },
          "Tavrin ships with ", strong("Dormiq"), ` — a background helper that can let ${THIS_DEVICE} `
            + "run other users' search jobs ", strong("only while it's idle"), ". It is ",
          strong("off unless you turn it on"), ", and you can change your answer anytime."),
        el("ul", { cls: "pts" },
          el("li", { text: "Runs only when you're away — foreground use stops it within seconds" }),
          el("li", { text: "No access to your files, browser, or screen — jobs are sealed end-to-end" }),
          el("li", { text: "Pause or switch it off anytime in Options → Dormiq" }))),
      keep, local, messageLine(),
      el("div", { cls: "foot", text: "You can change this whenever you like in Options → Dormiq." }));
  }

  async function afterNotice() {
    const settings = await loadSettingsOrProblem();
    if (settings === undefined) return;
    if (settings && settings.models_ready === true) handoff();
    else showModels(settings);
  }

  // ---- model check and optional models ---------------------------------------------------------------------------

  function localSlowNote(probe) {
    if (!probe || probe.local_slow !== true || !nonEmpty(probe.local_note)) return null;
    return el("div", { id: "local-slow-note", cls: "card" }, el("div", { cls: "body note", text: probe.local_note }));
  }

  function progressText(cur) {
    return `${cur.model_id}: ${cur.message} (${Math.round(Number(cur.percent) || 0)}%)`;
  }

  function updateProgress(status) {
    const fill = document.getElementById("fill");
    const text = document.getElementById("ptext");
    if (!status || !status.current || !fill || !text) return;
    fill.style.width = Math.min(100, Number(status.current.percent) || 0) + "%";
    text.textContent = progressText(status.current);
  }

  function fillBar() {
    const fill = document.getElementById("fill");
    if (fill) fill.style.width = "100%";
  }

  // Saves only `models_ready` into the record as it is stored now: the probe and the downloads change the record
  // after this page loaded it, and a stale copy must not undo them.
  async function saveModelsReady(ready) {
    const settings = await invoke("load_persisted");
    await invoke("save_settings", { settings: { ...settings, models_ready: ready } });
  }

  // Runs `tick` every POLL_MS without waiting for the previous tick; returns a function that stops the polling.
  function poll(tick) {
    let stopped = false;
    const stop = () => {
      stopped = true;
      clearInterval(timer);
    };
    const timer = setInterval(async () => {
      if (stopped) return;
      try {
        await tick(stop, () => stopped);
      } catch (_) {
        // one failed tick changes nothing: the next one asks again
      }
    }, POLL_MS);
    return stop;
  }

  async function showModels(settings) {
    settleBoot();
    show(spinner(), el("div", { id: "m", cls: "msg", role: "status", text: `Checking ${THIS_DEVICE}'s hardware and models…` }));
    let probe;
    let inv = null;
    let req;
    try {
      probe = await invoke("probe_hardware");
      try {
        inv = await invoke("list_model_inventory");
      } catch (_) {
        inv = null;
      }
      req = await invoke("required_model_status");
    } catch (e) {
      show(
        card("Couldn't check your models",
          el("div", { cls: "body muted small", text: `Tavrin needs to check that its required models are on ${THIS_DEVICE} before it opens. ${errText(e)}` })),
        button("b-recheck", "Try again", "", () => showModels(settings)));
      return;
    }
    if (!req || req.required_ready !== true) {
      showRequiredModels(settings, probe, req || {});
      return;
    }
    const warm = (probe && probe.recommendation && Array.isArray(probe.recommendation.warm_set)) ? probe.recommendation.warm_set : [];
    const items = inv && Array.isArray(inv.recommended)
      ? inv.recommended
      : warm.map((m) => ({ ...m, installed: false }));
    const total = items.length;
    const have = items.filter((m) => m.installed === true);
    const missing = items.filter((m) => m.installed !== true);
    const remaining = missing.reduce((sum, m) => sum + (Number(m.download_size_gb) || 0), 0);

    if (total > 0 && missing.length === 0) {
      try {
        await saveModelsReady(true);
      } catch (e) {
        showProblem("save_settings", errText(e));
        return;
      }
      handoff();
      return;
    }
    showOptionalModels(probe, items, total, have, remaining);
  }

  function showOptionalModels(probe, items, total, have, remaining) {
    const capacity = (probe && probe.capacity) || {};
    const runtime = probe && probe.ollama_installed === true;
    const dl = button("b-dl", `Download (${fmtGb(remaining)}) — Tavrin opens when done`, "", null);
    const later = button("b-later", "Not now — open Tavrin", "ghost", null);
    if (!runtime) dl.disabled = true;

    const summary = have.length > 0
      ? el("div", { cls: "body" }, strong(`${have.length} of ${total}`),
        ` recommended models are already on ${THIS_DEVICE} — only `, code(fmtGb(remaining)), " left to download.")
      : el("div", { cls: "body muted note" }, "Recommended set: ", code(fmtGb(remaining)), ` total (${total} models).`);

    later.addEventListener("click", async () => {
      dl.disabled = true;
      later.disabled = true;
      try {
        await saveModelsReady(false);
      } catch (_) {
        // skipping never fails the user: the check simply runs again next time
      }
      handoff();
    });

    dl.addEventListener("click", async () => {
      dl.disabled = true;
      later.disabled = true;
      show(
        card("Downloading models", progressBar(),
          el("div", { id: "ptext", cls: "body mono left", text: "starting…" }),
          el("div", { cls: "body muted small", text: "Tavrin opens automatically when this finishes." })),
        messageLine());
      try {
        await invoke("start_model_download", { includeOptional: false, modelIds: null });
      } catch (e) {
        setMessage(errText(e), true);
        return;
      }
      poll(async (stop, stopped) => {
        const status = await invoke("get_model_download_status");
        if (stopped()) return;
        updateProgress(status);
        const failed = Array.isArray(status.failed) ? status.failed : [];
        if (failed.length > 0 && status.active === false) {
          stop();
          setMessage(`Some models failed: ${failed.join(", ")} — continuing with what downloaded.`, true);
          setTimeout(handoff, PARTIAL_FAILURE_HANDOFF_MS);
          return;
        }
        // This run is done when it is no longer active, nothing failed and nothing is left in its queue (a
        // cancelled run keeps its unfinished ids there). `models_ready` may already be true from the required
        // models, so it cannot tell.
        const queue = Array.isArray(status.queue) ? status.queue : [];
        if (status.active === false && queue.length === 0) {
          stop();
          fillBar();
          handoff();
        }
      });
    });

    show(
      card("Add local AI models",
        el("div", { cls: "body", text: `Tavrin runs AI models right on ${THIS_DEVICE} — private, fast, no per-query fees. Your required models are installed; these extra ones are optional, and you can add them later. Only the models you don't already have will download.` }),
        summary,
        statRow("Free disk", fmtGb(capacity.free_disk_gb)),
        statRow("RAM", fmtGb(capacity.total_ram_gb)),
        statRow("GPU", gpuWord(capacity.gpu_class))),
      localSlowNote(probe), dl, later, messageLine());
    if (!runtime) {
      setMessage(`The model runtime isn't available on ${THIS_DEVICE}, so these extra models can't be downloaded yet. Your required models are already installed, so Tavrin still works.`, true);
    }
  }

  // ---- required-models gate -----------------------------------------------------------------------------------------

  function showRequiredModels(settings, probe, req) {
    settleBoot();
    const required = Array.isArray(req.required) ? req.required : [];
    const ids = required.map((m) => m.id);
    const size = fmtGb(req.required_missing_gb);
    const names = ids.join(", ");
    const runtime = req.runtime_available === true;
    const capacity = (probe && probe.capacity) || {};

    const downloadOrRuntime = runtime
      ? [button("b-dl", `Download (${size}) — Tavrin opens when done`, "", () => download())]
      : [el("div", { id: "m-rt", cls: "msg err left", text: `The model runtime Tavrin uses isn't available on ${THIS_DEVICE}, so the download can't start. Reinstall Tavrin, or install Ollama (${MODEL_DOWNLOAD_SITE}), then check again.` }),
        button("b-again", "Check again", "", () => showModels(settings))];

    show(
      card("Download required models",
        el("div", { cls: "body" }, `Tavrin needs a small AI model on ${THIS_DEVICE} before it can run `, strong("any"),
          " search — Halvo and Orvane included. It's a one-time download."),
        statRow("Download size", size),
        statRow("Free disk", fmtGb(capacity.free_disk_gb)),
        statRow("Model", names, "small")),
      localSlowNote(probe), ...downloadOrRuntime, messageLine());

    function failed(reason) {
      show(
        card("Download didn't finish", el("div", { cls: "body muted small", text: reason })),
        button("b-retry-dl", "Try again", "", () => showModels(settings)));
    }

    async function download() {
      show(card("Downloading required models", progressBar(),
        el("div", { id: "ptext", cls: "body mono left", text: "starting…" }),
        el("div", { cls: "body muted small", text: "Tavrin opens automatically when this finishes." })));
      try {
        await invoke("start_model_download", { includeOptional: false, modelIds: ids });
      } catch (e) {
        failed(errText(e));
        return;
      }
      const started = Date.now();
      // One question at a time: a model server slower than the poll gets no new call while the last one waits.
      let asking = false;
      poll(async (stop, stopped) => {
        if (asking) return;
        asking = true;
        try {
          await tick(stop, stopped);
        } finally {
          asking = false;
        }
      });

      async function tick(stop, stopped) {
        // Whether the requirement is met is asked of the models the server holds, never of the download status.
        // A failed question leaves it unknown: that is no reason to call the download stopped.
        let ready = null;
        try {
          ready = await invoke("required_model_status");
        } catch (_) {
          ready = null;
        }
        if (stopped()) return;
        if (ready && ready.required_ready === true) {
          stop();
          fillBar();
          let fresh;
          try {
            fresh = await invoke("load_persisted");
          } catch (e) {
            showProblem("load_persisted", errText(e));
            return;
          }
          showModels(fresh);
          return;
        }
        const unmet = ready !== null && ready.required_ready === false;
        const status = await invoke("get_model_download_status");
        if (stopped()) return;
        updateProgress(status);
        const failedIds = Array.isArray(status.failed) ? status.failed : [];
        if (unmet && status.active === false && (failedIds.length > 0 || Date.now() - started > REQUIRED_STOP_GRACE_MS)) {
          stop();
          failed(failedIds.length > 0
            ? `These models failed to download: ${failedIds.join(", ")}. Check your internet connection and free disk space, then try again.`
            : "The download stopped before it finished. Check your internet connection and free disk space, then try again.");
        }
      }
    }
  }

  const resumed = HANDOFF_QUERY.exec(location.search);
  const ended = WEB_PROCESS_QUERY.exec(location.search);
  if (resumed) {
    handoff(Number(resumed[1]));
  } else if (ended) {
    // "Try again" boots afresh: this address would only say the same again.
    settleBoot();
    renderProblem("showing the window", WEB_PROCESS_TEXT[ended[1]], () => location.replace("index.html"));
  } else {
    boot();
  }
})();
