// The user's way through the application, as page scripts that run alike in
// WebKit and Chromium (see screens.ts for the engine adapter and the
// helpers every script has).

const text = (value: string) => JSON.stringify(value);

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
    await waitFor(() => document.querySelector('input[placeholder="发送到 #' + ${text(name)} + '"]'), "the composer");`,

  /** Sends a message and waits until the room's next poll shows it. */
  sendMessage: (message: string) => `
    const send = () => document.querySelector('main form button[type="submit"]');
    (await waitFor(typed('main form input[type="text"]', ${text(message)}, send), "the composer's send button")).click();
    await waitFor(
      () => [...document.querySelectorAll('[data-testid="messages"] *')].some((e) => e.textContent === ${text(message)}),
      "the message in the room",
    );`,

  /** Presses the composer's attachment button (the dialog it opens is the engine's to answer). */
  pressAttach: `(await waitFor(enabled(() => button("上传附件")), "the attachment button")).click();`,

  /** Waits until the room shows an attachment of this name (after the next poll). */
  attachmentShown: (fileName: string) => `
    await waitFor(
      () => [...document.querySelectorAll('[data-testid="messages"] button')].some((b) => b.textContent.includes(${text(fileName)})),
      "the attachment " + ${text(fileName)},
    );`,

  /** From now on, the text of every toast the page shows, once each, in window.__toasts. */
  recordToasts: `
    window.__toasts = [];
    const seen = new WeakSet();
    const note = () => {
      for (const alert of document.querySelectorAll(".toast .alert")) {
        if (seen.has(alert)) continue;
        seen.add(alert);
        window.__toasts.push(alert.textContent.trim());
      }
    };
    new MutationObserver(note).observe(document.body, { childList: true, subtree: true });
    note();`,

  toasts: `return window.__toasts;`,

  /** Waits for a toast with this text. */
  toast: (message: string) => `
    await waitFor(
      () => [...document.querySelectorAll(".toast .alert")].some((a) => a.textContent.includes(${text(message)})),
      "the toast " + ${text(message)},
    );`,

  /** Waits until the rail holds a lobby of this name. */
  lobbyInRail: (name: string) =>
    `await waitFor(() => button(${text(name)}), "the lobby " + ${text(name)} + " in the rail");`,

  /** Copies the invite link; returns once the page says so. */
  copyInvite: `
    await click("邀请");
    await waitFor(() => document.body.innerText.includes("邀请链接已复制"), "the copied toast");`,
};
