// The Quillmoot chat page's behaviour: one WebSocket to the gateway, texts shown as text only.
// Each message to the gateway is the name, a line end, then the text; each message from it is one text.
"use strict";

(function () {
  const MAX_SHOWN = 2000; // older lines leave the list beyond this many
  const FIRST_PAUSE = 1000; // ms before the first reconnection; it doubles up to LAST_PAUSE
  const LAST_PAUSE = 30000;
  const STEADY = 10000; // ms a connection must last before the pause starts again from FIRST_PAUSE
  const MAX_TEXT = 1048576; // bytes of signed lines the gateway takes in one message: its MAX_TEXT
  const MAX_RECALLED = 50; // own texts the Up arrow can bring back
  const LONGEST_LEAD = 40; // characters of a line's "NAME: " lead shown apart as a name
  const NAME_COLOURS = 8; // the stylesheet's who-0 to who-7
  const NAME_KEY = "quillmoot-name";
  const TIMES_KEY = "quillmoot-times";
  const NOTIFY_KEY = "quillmoot-notify";
  const TITLE = document.title;

  const messages = document.getElementById("messages");
  const text = document.getElementById("text");
  const nameBox = document.getElementById("name");
  const status = document.getElementById("status");
  const statusWords = document.getElementById("status-words");
  const compose = document.getElementById("compose");
  const sendButton = document.getElementById("send");
  const note = document.getElementById("note");
  const below = document.getElementById("below");
  const timesBox = document.getElementById("times");
  const notifyButton = document.getElementById("notify");

  let socket = null;
  let pause = FIRST_PAUSE;
  let away = false; // the page is hidden in the browser's history: no connection meanwhile
  let everOpened = false; // a later opening is a reconnection, marked in the list
  let pending = null; // the box's text as it was when Enter was pressed while disconnected
  let unread = 0; // lines received while the page was hidden
  let notifying = false;
  let lastNotice = null;
  const recalled = []; // own texts, oldest first
  let recallAt = 0; // recalled[recallAt] is in the box; recalled.length: none is

  // The browser's site data, where it keeps any: reading or writing it throws where it keeps none.
  function stored(key) {
    try { return localStorage.getItem(key); } catch (error) { return null; }
  }
  function store(key, value) {
    try { localStorage.setItem(key, value); } catch (error) { /* not remembered, then */ }
  }

  function setStatus(state, words) {
    status.dataset.state = state;
    statusWords.textContent = words;
    sendButton.disabled = state !== "open";
  }

  function say(words) {
    note.textContent = words;
    note.hidden = words === "";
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

  // One of the stylesheet's name colours, the same for the same name on every page.
  function nameColour(name) {
    let hash = 0;
    for (let i = 0; i < name.length; ++i) hash = (hash * 31 + name.charCodeAt(i)) >>> 0;
    return "who-" + (hash % NAME_COLOURS);
  }

  // Where a piece of text ends as a link: trailing punctuation belongs to the sentence, not the URL.
  function linkEnd(url) {
    let end = url.length;
    while (end > 0 && ".,;:!?'\"".includes(url[end - 1])) --end;
    if (url[end - 1] === ")" && !url.slice(0, end).includes("(")) --end;
    return end;
  }

  // Appends content to parent as text nodes, with its http and https URLs as links.
  function appendWithLinks(parent, content) {
    const urls = /\bhttps?:\/\/[^\s<>"]+/gi;
    let from = 0;
    for (let match; (match = urls.exec(content)) !== null;) {
      const url = match[0].slice(0, linkEnd(match[0]));
      let address = null;
      try { address = new URL(url); } catch (error) { continue; }
      if (address.protocol !== "http:" && address.protocol !== "https:") continue;
      parent.appendChild(document.createTextNode(content.slice(from, match.index)));
      const link = document.createElement("a");
      link.href = address.href;
      link.rel = "noopener noreferrer";
      link.target = "_blank";
      link.textContent = url;
      parent.appendChild(link);
      from = match.index + url.length;
      urls.lastIndex = from;
    }
    parent.appendChild(document.createTextNode(content.slice(from)));
  }

  // One line as an entry of the list: its time, "you" on one's own, its "NAME: " lead apart, then the text.
  function lineItem(line, own, when) {
    const item = document.createElement("li");
    item.className = own ? "line own" : "line";
    const time = document.createElement("time");
    time.dateTime = when.toISOString();
    time.textContent = when.toLocaleTimeString([], { hour: "2-digit", minute: "2-digit" });
    item.appendChild(time);
    if (own) {
      const mine = document.createElement("span");
      mine.className = "yours";
      mine.textContent = "you";
      item.appendChild(mine);
    }
    const said = document.createElement("span");
    said.className = "said";
    const lead = line.indexOf(": ");
    if (lead > 0 && lead <= LONGEST_LEAD && line[0] !== " ") {
      const who = document.createElement("b");
      who.className = "who " + nameColour(line.slice(0, lead));
      who.textContent = line.slice(0, lead);
      said.append(who, ": ");
      appendWithLinks(said, line.slice(lead + 2));
    } else {
      appendWithLinks(said, line);
    }
    item.appendChild(said);
    return item;
  }

  // Adds entries to the list; follows them unless the reader has scrolled up, where a button says so.
  function append(items, own) {
    if (items.length === 0) return;
    const follow = own || nearBottom();
    const batch = document.createDocumentFragment();
    for (const item of items.slice(-MAX_SHOWN)) batch.appendChild(item);
    messages.appendChild(batch);
    while (messages.childElementCount > MAX_SHOWN) messages.firstElementChild.remove();
    if (follow) messages.scrollTop = messages.scrollHeight;
    else below.hidden = false;
  }

  // Shows each line of a text as an entry of its own.
  function showLines(lines, own) {
    const when = new Date();
    append(lines.map(function (line) { return lineItem(line, own, when); }), own);
  }

  function showMarker(words) {
    const item = document.createElement("li");
    item.className = "marker";
    item.textContent = words;
    append([item], false);
  }

  function updateTitle() {
    document.title = unread > 0 ? "(" + unread + ") " + TITLE : TITLE;
  }

  // Tells of lines that came while the page was hidden: in the title, and by a notification when asked for.
  function noticeWhileHidden(lines) {
    if (document.visibilityState !== "hidden" || lines.length === 0) return;
    unread += lines.length;
    updateTitle();
    if (!notifying || Notification.permission !== "granted") return;
    const body = lines.slice(-3).join("\n");
    lastNotice = new Notification(TITLE, { body: body.length > 300 ? body.slice(0, 300) + "\u2026" : body,
                                           tag: "quillmoot", renotify: true });
    lastNotice.onclick = function () { window.focus(); this.close(); };
  }

  function received(content) {
    const lines = content.split("\n").filter(function (line) { return line !== ""; });
    showLines(lines, false);
    noticeWhileHidden(lines);
  }

  function currentName() {
    return nameBox.value.replace(/[\x00-\x1f\x7f]/g, "").trim();
  }

  // The lines the gateway sends for a text: a CR before a line end and every NUL dropped, lines empty or
  // of only white space dropped, each signed "NAME: " when there is a name.
  function signedLines(typed, name) {
    return typed.split("\n")
      .map(function (line) { return (line.endsWith("\r") ? line.slice(0, -1) : line).replace(/\0/g, ""); })
      .filter(function (line) { return !/^[ \t\r\v\f]*$/.test(line); })
      .map(function (line) { return name ? name + ": " + line : line; });
  }

  // The bytes the gateway would queue for these lines: each in UTF-8, ended by a line end.
  function signedSize(lines) {
    return new TextEncoder().encode(lines.join("\n")).length + 1;
  }

  function remember(typed) {
    if (recalled[recalled.length - 1] !== typed) recalled.push(typed);
    if (recalled.length > MAX_RECALLED) recalled.shift();
    recallAt = recalled.length;
  }

  function send() {
    const name = currentName();
    const lines = signedLines(text.value, name);
    text.focus();
    if (lines.length === 0) return;
    const size = signedSize(lines);
    if (size > MAX_TEXT) {
      say("This text is too long to send: the chat takes at most 1 MiB (" + MAX_TEXT.toLocaleString("en") +
          " bytes) at once, each line signed with your name, and this one is " + size.toLocaleString("en") +
          " bytes. It stays in the box.");
      return;
    }
    if (!socket || socket.readyState !== WebSocket.OPEN) {
      pending = text.value;
      say("Not connected: this text will be sent when the chat is back.");
      return;
    }
    socket.send(name + "\n" + text.value);
    showLines(lines.map(caret), true);
    remember(text.value);
    text.value = "";
    pending = null;
    say("");
  }

  // Up in an empty box, or in a text it brought back, brings back the one before; Down the one after.
  function recall(event) {
    const shown = recallAt < recalled.length ? recalled[recallAt] : "";
    if (text.value !== shown) return;
    const before = text.value.slice(0, text.selectionStart);
    const after = text.value.slice(text.selectionEnd);
    if (event.key === "ArrowUp" && recallAt > 0 && !before.includes("\n")) {
      --recallAt;
    } else if (event.key === "ArrowDown" && recallAt < recalled.length && !after.includes("\n")) {
      ++recallAt;
    } else {
      return;
    }
    event.preventDefault();
    text.value = recallAt < recalled.length ? recalled[recallAt] : "";
  }

  // After a failed start, asks the gateway itself whether it is there, to say which part is missing.
  function explainFailure(seconds) {
    const retry = " Trying again in " + seconds + " s\u2026";
    fetch("/", { method: "HEAD", cache: "no-store" }).then(
      function () { if (!socket) setStatus("closed", "The relay cannot be reached." + retry); },
      function () { if (!socket) setStatus("closed", "The gateway cannot be reached." + retry); });
  }

  function opened() {
    setStatus("open", "Connected to the chat.");
    if (everOpened) showMarker("Connected again: texts sent while this page was disconnected were not seen here.");
    everOpened = true;
    if (pending !== null && pending === text.value) send();
    pending = null;
  }

  function connect() {
    const scheme = location.protocol === "https:" ? "wss://" : "ws://";
    const ws = new WebSocket(scheme + location.host + "/ws");
    let openedAt = null;
    socket = ws;
    ws.onopen = function () {
      openedAt = Date.now();
      opened();
    };
    ws.onmessage = function (event) {
      if (typeof event.data === "string") received(event.data);
    };
    ws.onclose = function (event) {
      socket = null;
      if (openedAt !== null && Date.now() - openedAt >= STEADY) pause = FIRST_PAUSE;
      const seconds = (pause / 1000).toFixed(0);
      if (openedAt !== null) {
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

  function showTimes(on) {
    timesBox.checked = on;
    messages.classList.toggle("no-times", !on);
  }

  function setNotifying(on) {
    notifying = on;
    notifyButton.setAttribute("aria-pressed", on ? "true" : "false");
    notifyButton.textContent = on ? "Notifications: on" : "Notifications: off";
  }

  // Notifications are asked for by the button only, and need the browser's permission.
  function toggleNotifying() {
    if (notifying) {
      setNotifying(false);
      store(NOTIFY_KEY, "off");
      return;
    }
    Notification.requestPermission().then(function (permission) {
      setNotifying(permission === "granted");
      store(NOTIFY_KEY, notifying ? "on" : "off");
      if (!notifying) say("Notifications are blocked: this browser's settings for this site can allow them.");
    });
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
  document.addEventListener("visibilitychange", function () {
    if (document.visibilityState !== "visible") return;
    unread = 0;
    updateTitle();
    if (lastNotice) lastNotice.close();
    lastNotice = null;
  });

  nameBox.value = stored(NAME_KEY) || "";
  nameBox.addEventListener("input", function () { store(NAME_KEY, nameBox.value); });
  showTimes(stored(TIMES_KEY) !== "off");
  timesBox.addEventListener("change", function () {
    showTimes(timesBox.checked);
    store(TIMES_KEY, timesBox.checked ? "on" : "off");
  });
  if ("Notification" in window && window.isSecureContext) {
    notifyButton.hidden = false;
    setNotifying(stored(NOTIFY_KEY) === "on" && Notification.permission === "granted");
    notifyButton.addEventListener("click", toggleNotifying);
  }
  messages.addEventListener("scroll", function () { if (nearBottom()) below.hidden = true; });
  below.addEventListener("click", function () {
    messages.scrollTop = messages.scrollHeight;
    below.hidden = true;
  });
  text.addEventListener("keydown", function (event) {
    if (event.key === "Enter" && !event.shiftKey && !event.isComposing) {
      event.preventDefault();
      send();
    } else if (event.key === "ArrowUp" || event.key === "ArrowDown") {
      recall(event);
    }
  });
  text.addEventListener("input", function () {
    if (pending !== null && text.value !== pending) {
      pending = null;
      say("");
    }
  });
  compose.addEventListener("submit", function (event) {
    event.preventDefault();
    send();
  });
  connect();
  text.focus();
})();
