// The Quillmoot chat page's behaviour: one WebSocket to the gateway, texts shown as text only.
// Each message to the gateway is the name, a line end, then the text; each message from it is one text.
"use strict";

(function () {
  const MAX_SHOWN = 2000; // older texts leave the list beyond this many
  const FIRST_PAUSE = 500; // ms before the first reconnection; it doubles up to LAST_PAUSE
  const LAST_PAUSE = 4000;
  const NAME_KEY = "quillmoot-name";

  const messages = document.getElementById("messages");
  const text = document.getElementById("text");
  const nameBox = document.getElementById("name");
  const status = document.getElementById("status");
  const compose = document.getElementById("compose");

  let socket = null;
  let pause = FIRST_PAUSE;
  let away = false; // the page is hidden in the browser's history: no connection meanwhile

  function setStatus(state, words) {
    status.dataset.state = state;
    status.textContent = words;
  }

  // Control characters as the console client shows them: caret notation, C1 controls as ESC and a letter.
  function caret(line) {
    return line.replace(/[\x00-\x08\x0b-\x1f\x7f-\x9f]/g, function (c) {
      const code = c.charCodeAt(0);
      if (code === 0x7f) return "^?";
      if (code >= 0x80) return "^[" + String.fromCharCode(code - 0x40);
      return "^" + String.fromCharCode(code + 0x40);
    });
  }

  function nearBottom() {
    return messages.scrollHeight - messages.scrollTop - messages.clientHeight < 40;
  }

  // Adds one text to the list, as text; follows it unless the reader has scrolled up.
  function show(content, own) {
    const follow = nearBottom();
    const item = document.createElement("li");
    item.textContent = content;
    if (own) item.className = "own";
    messages.appendChild(item);
    while (messages.childElementCount > MAX_SHOWN) messages.firstElementChild.remove();
    if (follow) messages.scrollTop = messages.scrollHeight;
  }

  function currentName() {
    return nameBox.value.replace(/[\x00-\x1f\x7f]/g, "").trim();
  }

  // The lines the gateway sends for a text: empty lines dropped, each signed "NAME: " when there is a name.
  function signedLines(typed, name) {
    return typed.replace(/\0/g, "").split("\n")
      .map(function (line) { return line.endsWith("\r") ? line.slice(0, -1) : line; })
      .filter(function (line) { return line !== ""; })
      .map(function (line) { return name ? name + ": " + line : line; });
  }

  function send() {
    const name = currentName();
    const lines = signedLines(text.value, name);
    if (lines.length === 0) return;
    if (!socket || socket.readyState !== WebSocket.OPEN) return; // kept in the box until the chat is back
    socket.send(name + "\n" + text.value);
    show(caret(lines.join("\n")), true);
    text.value = "";
  }

  // After a failed start, asks the gateway itself whether it is there, to say which part is missing.
  function explainFailure(seconds) {
    const retry = " Trying again in " + seconds + " s\u2026";
    fetch("/", { method: "HEAD", cache: "no-store" }).then(
      function () { if (!socket) setStatus("closed", "The relay cannot be reached." + retry); },
      function () { if (!socket) setStatus("closed", "The gateway cannot be reached." + retry); });
  }

  function connect() {
    const scheme = location.protocol === "https:" ? "wss://" : "ws://";
    const ws = new WebSocket(scheme + location.host + "/ws");
    let opened = false;
    socket = ws;
    ws.onopen = function () {
      opened = true;
      pause = FIRST_PAUSE;
      setStatus("open", "Connected to the chat.");
    };
    ws.onmessage = function (event) {
      if (typeof event.data === "string") show(event.data, false);
    };
    ws.onclose = function (event) {
      socket = null;
      const seconds = (pause / 1000).toFixed(1);
      if (opened) {
        const why = event.reason || "The connection to the gateway was lost.";
        setStatus("closed", why + " Reconnecting in " + seconds + " s\u2026");
      } else {
        setStatus("closed", "Not connected. Trying again in " + seconds + " s\u2026");
        explainFailure(seconds);
      }
      if (away) return;
      setTimeout(connect, pause);
      pause = Math.min(pause * 2, LAST_PAUSE);
    };
  }

  // A page left for another one lets go of its place in the chat, and takes one again on return.
  window.addEventListener("pagehide", function () {
    away = true;
    if (socket) socket.close(1000, "The page was left.");
  });
  window.addEventListener("pageshow", function (event) {
    if (!event.persisted) return;
    away = false;
    pause = FIRST_PAUSE;
    if (!socket) connect();
  });

  nameBox.value = localStorage.getItem(NAME_KEY) || "";
  nameBox.addEventListener("input", function () { localStorage.setItem(NAME_KEY, nameBox.value); });
  text.addEventListener("keydown", function (event) {
    if (event.key === "Enter" && !event.shiftKey && !event.isComposing) {
      event.preventDefault();
      send();
    }
  });
  compose.addEventListener("submit", function (event) {
    event.preventDefault();
    send();
  });
  connect();
  text.focus();
})();
