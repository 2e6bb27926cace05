// The user's way through the application, as page scripts that run alike in
// WebKit and Chromium (see screens.ts for the engine adapter and the
// helpers every script has).

const text = (value: string) => JSON.stringify(value);

/** Types `message` in the composer and sends it; `shown()` then tells whether the room shows it. */
const send = (message: string) => `
  const send = () => document.querySelector('main form button[type="submit"]');
  (await waitFor(typed('main form input[type="text"]', ${text(message)}, send), "the composer's send button")).click();
  const shown = () =>
    [...document.querySelectorAll('[data-testid="messages"] *')].some((e) => e.textContent === ${text(message)});`;

/** For the voice scripts: a room's row in the sidebar by its name, and the voice stage. */
const VOICE = `
  const roomRow = (name) => [...document.querySelectorAll("[data-room]")].find((r) => r.textContent.includes(name));
  const stage = () => document.querySelector('section[aria-label="语音"]');
  // The dock's buttons by their words (an icon stands before them).
  const dock = (name) =>
    [...document.querySelectorAll('[aria-label="语音控制"] button')].find(
      (b) => b.textContent.replace(/^[^\\p{L}]+/u, "").trim() === name,
    );`;

/** For the daemon scripts: the sidebar footer's daemon line and the stage's warning. */
const DAEMON = `
  const footerSays = (line) => [...document.querySelectorAll("aside footer div")].some((d) => d.textContent === line);
  const warning = () => stage()?.querySelector('[role="alert"]');`;

export const FLOW = {
  /** Asks for a magic link on the sign-in screen, once the sign-in has begun. */
  askMagicLink: (email: string) => `
    // The provider buttons come alive with auth.begin's answer, which also
    // keeps the verifier the magic link's code needs.
    await waitFor(
      enabled(() => [...document.querySelectorAll("button")].find((b) => b.textContent.includes("Google"))),
      "the sign-in to begin",
    );
    (await waitFor(typed('input[type="email"]', ${text(email)}, () => button("发送 Magic Link")), "the magic link's button")).click();`,

  mainScreen: `await waitFor(() => document.querySelector("main header h2"), "the main screen");`,

  /** Creates a lobby and selects it in the rail. */
  createLobby: (name: string) => `
    await click("创建大厅");
    await fillDialog([${text(name)}]);
    (await waitFor(() => button(${text(name)}), "the lobby in the rail")).click();
    await waitFor(() => button("新建文字房间"), "the lobby's sidebar");`,

  /** Creates a text room and opens it. */
  createTextRoom: (name: string) => `
    await click("新建文字房间");
    await fillDialog([${text(name)}]);
    const row = await waitFor(
      () => [...document.querySelectorAll("[data-room]")].find((r) => r.textContent.includes(${text(name)})),
      "the room's row",
    );
    row.click();
    await waitFor(() => document.querySelector('input[placeholder="发送到 #\u2068' + ${text(name)} + '\u2069"]'), "the composer");`,

  /** Sends a message and waits until the room's next poll shows it. */
  sendMessage: (message: string) => `${send(message)}
    await waitFor(shown, "the message in the room");`,

  /**
   * Sends a message; gives "shown" once the room shows it, or "exited" when
   * a toast says the bridge ended under the call instead.
   */
  sendMessageOrBridgeExit: (message: string) => `${send(message)}
    const exited = () => [...document.querySelectorAll(".toast .alert")].some((a) => a.textContent.includes("desktop bridge exited"));
    return await waitFor(() => (shown() ? "shown" : exited() ? "exited" : null), "the message in the room, or the bridge's end");`,

  /** Presses the composer's attachment button (the dialog it opens is the engine's to answer). */
  pressAttach: `(await waitFor(enabled(() => button("上传附件")), "the attachment button")).click();`,

  /** Waits until the room shows an attachment of this name (after the next poll). */
  attachmentShown: (fileName: string) => `
    await waitFor(
      () => [...document.querySelectorAll('[data-testid="messages"] button')].some((b) => b.textContent.includes(${text(fileName)})),
      "the attachment " + ${text(fileName)},
    );`,

  /**
   * From now on, the message of every toast the page shows, in
   * window.__toasts (one already showing is not counted). The toast's box
   * stays when a new message replaces the old, so a change of its text
   * counts as a new toast.
   */
  recordToasts: `
    window.__toasts = [];
    const shown = new WeakMap();
    const note = (record) => {
      for (const message of document.querySelectorAll(".toast .alert > span")) {
        const text = message.textContent.trim();
        if (shown.get(message) === text) continue;
        shown.set(message, text);
        if (record) window.__toasts.push(text);
      }
    };
    note(false);
    new MutationObserver(() => note(true)).observe(document.body, { childList: true, subtree: true, characterData: true });`,

  toasts: `return window.__toasts;`,

  /** The messages of the toasts showing now. */
  shownToasts: `return [...document.querySelectorAll(".toast .alert > span")].map((m) => m.textContent.trim());`,

  /** Signs out in the settings; the page then loads again (the next script may find the old document gone). */
  signOut: `
    await click("设置");
    await click("退出账号");`,

  /** Whether a dialog is open. */
  dialogOpen: `return !!document.querySelector('[role="dialog"]');`,

  /** Whether the page shows the sign-in screen in a document loaded after `markDocument`. */
  reloadedSignIn: `return window.__flowMark === undefined && !!button("发送 Magic Link");`,

  /**
   * Waits for a toast with this text: showing now, or shown since
   * recordToasts. A toast goes after a few seconds, so a step that may
   * take longer before this one looks (a second start of a sanitizer
   * build on a busy machine) records toasts before it. One that never
   * comes says which toasts did.
   */
  toast: (message: string) => `
    const showing = () => [...document.querySelectorAll(".toast .alert")].map((a) => a.textContent.trim());
    try {
      await waitFor(
        () =>
          showing().some((t) => t.includes(${text(message)})) ||
          (window.__toasts ?? []).some((t) => t.includes(${text(message)})),
        "the toast " + ${text(message)},
      );
    } catch (e) {
      const seen = [...(window.__toasts ?? []), ...showing()];
      throw new Error(e.message + " (toasts seen: " + (seen.length ? JSON.stringify(seen) : "none") + ")");
    }`,

  /** Waits for the question an invite by link asks, naming the lobby's id. */
  inviteAsked: (lobbyID: string) => `
    const question = await waitFor(
      () => [...document.querySelectorAll('[role="dialog"]')].find((d) => d.textContent.includes("加入大厅？")),
      "the invite's question",
    );
    if (!question.textContent.includes("大厅 ID：" + ${text(lobbyID)})) throw new Error("the question names another lobby: " + question.textContent);`,

  /** Answers the open question with 加入 or 取消. */
  answerInvite: (answer: "加入" | "取消") => `
    (await waitFor(() => [...document.querySelectorAll('[role="dialog"] button')].find((b) => b.textContent === ${text(answer)}), "the question's " + ${text(answer)})).click();
    await waitFor(() => !document.querySelector('[role="dialog"]'), "the question to close");`,

  /** Waits until the rail holds a lobby of this name. */
  lobbyInRail: (name: string) =>
    `await waitFor(() => button(${text(name)}), "the lobby " + ${text(name)} + " in the rail");`,

  /** Creates a voice room (the lobby selected); joining it is another step. */
  createVoiceRoom: (name: string) => `${VOICE}
    await click("新建语音房间");
    await fillDialog([${text(name)}]);
    await waitFor(() => roomRow(${text(name)}), "the voice room's row");`,

  /** Joins the voice room by its row and waits for the user's own card on the stage. */
  joinVoiceRoom: (name: string) => `${VOICE}
    (await waitFor(() => roomRow(${text(name)}), "the voice room's row")).click();
    await waitFor(() => stage()?.querySelector('article[aria-label$="（你）"], article[aria-label="你"]'), "the own card");
    await waitFor(enabled(() => dock("断开")), "the dock's leave button");`,

  /** Waits until the stage shows a participant of this name, heard over a sealed path, on the relay. */
  participantShown: (name: string) => `${VOICE}
    const card = await waitFor(() => stage()?.querySelector('article[aria-label=' + JSON.stringify(${text(name)}) + ']'), "the card of " + ${text(name)});
    await waitFor(() => card.isConnected && card.textContent.includes("加密"), "the sealed badge of " + ${text(name)});
    await waitFor(() => document.querySelector('main header [data-path="derp"]'), "the relayed path in the header");`,

  /** Waits until the sidebar shows the lobby `name` with rooms of these names. */
  lobbyOpen: (name: string, rooms: string[]) => `${VOICE}
    await waitFor(() => document.querySelector('aside[aria-label="房间"] header h1')?.textContent === ${text(name)}, "the lobby " + ${text(name)});
    for (const room of ${JSON.stringify(rooms)}) await waitFor(() => roomRow(room), "the room " + room);`,

  /** Waits until the member column lists `name` among the online members, or the offline ones. */
  memberShown: (name: string, online: boolean) => `
    const heading = ${text(online ? "在线" : "离线")};
    const listed = () =>
      [...document.querySelectorAll('aside[aria-label="成员"] section')]
        .filter((s) => s.querySelector("h3")?.textContent.startsWith(heading + " "))
        .some((s) => [...s.querySelectorAll("li bdi")].some((b) => b.textContent === ${text(name)}));
    await waitFor(listed, ${text(name)} + " under " + heading);`,

  /** Opens the text room `name` and waits until it shows `message`. */
  openTextRoom: (name: string, message: string) => `${VOICE}
    (await waitFor(() => roomRow(${text(name)}), "the room's row")).click();
    await waitFor(
      () => [...document.querySelectorAll('[data-testid="messages"] *')].some((e) => e.textContent === ${text(message)}),
      "the message " + ${text(message)},
    );`,

  /** Downloads the attachment `fileName` by its button; gives where the notice says it was saved. */
  downloadAttachment: (fileName: string) => `
    const attachment = await waitFor(
      () => [...document.querySelectorAll('[data-testid="messages"] button')].find((b) => b.textContent.includes(${text(fileName)})),
      "the attachment " + ${text(fileName)},
    );
    attachment.click();
    const notice = await waitFor(
      () => [...document.querySelectorAll(".toast .alert > span")].find((m) => m.textContent.startsWith("已保存到 ")),
      "the download's notice",
    );
    return notice.textContent.slice("已保存到 ".length).trim();`,

  /**
   * Waits until the voice room `room` lists the user `userID` among its
   * occupants, speaking, and the stage shows their card `name` speaking.
   */
  occupantSpeaking: (room: string, userID: string, name: string) => `${VOICE}
    await waitFor(
      () => roomRow(${text(room)})?.parentElement?.querySelector('[data-occupant=' + JSON.stringify(${text(userID)}) + '] [aria-label="正在说话"]'),
      ${text(name)} + " among the occupants of " + ${text(room)} + ", speaking",
    );
    await waitFor(
      () => stage()?.querySelector('article[aria-label=' + JSON.stringify(${text(name)}) + '][data-speaking="true"]'),
      "the speaking card of " + ${text(name)},
    );`,

  /** Waits until the header shows the path word (direct, derp, ...). */
  pathShown: (word: string) =>
    `await waitFor(() => document.querySelector('main header [data-path=' + JSON.stringify(${text(word)}) + ']'), "the path " + ${text(word)} + " in the header");`,

  /** Mutes in the dock; returns once a snapshot says so. */
  mute: `${VOICE}
    (await waitFor(() => dock("静音"), "the dock's mute button")).click();
    await waitFor(() => stage()?.textContent.includes("已静音"), "the muted badge");
    await waitFor(() => dock("取消静音"), "the dock's unmute button");`,

  /**
   * Leaves voice in the dock; returns once the leave is over (the stage
   * without cards, which a snapshot may show before the network is left,
   * and then the rooms no longer held busy).
   */
  leaveVoice: `${VOICE}
    (await waitFor(enabled(() => dock("断开")), "the dock's leave button")).click();
    await waitFor(() => !stage()?.querySelector("article"), "the stage without cards");
    await waitFor(
      () => [...document.querySelectorAll("[data-room]")].every((r) => !r.classList.contains("pointer-events-none")),
      "the rooms free again after the leave",
    );`,

  /** Presses both providers' buttons once the sign-in has begun (their pages open outside the application). */
  pressProviders: `
    for (const name of ["Google", "GitHub"]) {
      const provider = () => [...document.querySelectorAll("button")].find((b) => b.textContent.includes(name));
      (await waitFor(enabled(provider), "the " + name + " button")).click();
    }`,

  /** Waits for the sign-in screen. */
  signInScreen: `await waitFor(() => button("发送 Magic Link"), "the sign-in screen");`,

  /** Waits until the sidebar's footer and the stage show the daemon as gone. */
  daemonOffline: `${VOICE}${DAEMON}
    await waitFor(() => footerSays("后台服务离线"), "the footer's offline line");
    await waitFor(() => warning()?.textContent.includes("后台服务不可用，正在重试。"), "the stage's daemon warning");`,

  /** Waits until the footer shows the daemon again and the stage (voice not joined) has no warning. */
  daemonOnline: `${VOICE}${DAEMON}
    await waitFor(() => footerSays("后台服务在线"), "the footer's online line");
    await waitFor(() => !warning() && stage()?.textContent.includes("选择语音房间"), "the stage without the warning");`,

  /** Marks the document, so that `sameDocument` can tell that the page was not loaded again. */
  markDocument: `window.__flowMark = "kept";`,
  sameDocument: `return window.__flowMark === "kept";`,

  /** Copies the invite link; returns once the page says so. */
  copyInvite: `
    await click("邀请");
    await waitFor(() => document.body.innerText.includes("邀请链接已复制"), "the copied toast");`,
};
