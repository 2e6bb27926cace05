import { describe, expect, it, vi } from "vitest";
import { NATIVE_EVENT_NAME, NATIVE_TOKEN_PROPERTY, nativeTransport, type NativeHost } from "./transport";

function host(postMessage?: (message: unknown) => Promise<unknown>): NativeHost & EventTarget {
  const target = new EventTarget() as NativeHost & EventTarget;
  if (postMessage) target.webkit = { messageHandlers: { holvane: { postMessage } } };
  return target;
}

describe("nativeTransport", () => {
  it("is absent outside the desktop shell", () => {
    expect(nativeTransport(host())).toBeNull();
  });

  it("posts the command and its args, and unwraps the reply", async () => {
    const post = vi.fn(async (message: unknown) => ({ result: { echoed: message } }));
    const transport = nativeTransport(host(post))!;
    expect(await transport.invoke("window.minimize", { a: 1 })).toEqual({
      echoed: { command: "window.minimize", args: { a: 1 } },
    });
  });

  it("stamps every message with the launch token the shell gave the page", async () => {
    const post = vi.fn(async (message: unknown) => ({ result: message }));
    const page = host(post);
    page[NATIVE_TOKEN_PROPERTY] = "0123abcd";
    const transport = nativeTransport(page)!;
    expect(await transport.invoke("deep_link.current", {})).toEqual({
      command: "deep_link.current",
      args: {},
      token: "0123abcd",
    });
  });

  it.each([
    ["a reply without a result", { result: undefined }, { resolves: null }],
    ["a null result", { result: null }, { resolves: null }],
    ["an error reply", { error: "unsupported bridge method" }, { rejects: "unsupported bridge method" }],
    ["a reply that is no object", "ok", { rejects: "desktop shell sent a malformed reply" }],
  ])("handles %s", async (_name, reply, outcome) => {
    const transport = nativeTransport(host(async () => reply))!;
    const call = transport.invoke("x", {});
    if ("resolves" in outcome) await expect(call).resolves.toBe(outcome.resolves);
    else await expect(call).rejects.toBe(outcome.rejects);
  });

  it("turns a failed post into its text", async () => {
    const transport = nativeTransport(host(async () => Promise.reject(new Error("handler gone"))))!;
    await expect(transport.invoke("x", {})).rejects.toBe("handler gone");
  });

  it("delivers the notifications of one name until unsubscribed", () => {
    const page = host(async () => ({}));
    const transport = nativeTransport(page)!;
    const seen: unknown[] = [];
    const stop = transport.listen("deep_link.opened", (payload) => seen.push(payload));
    const send = (detail: unknown) => page.dispatchEvent(new CustomEvent(NATIVE_EVENT_NAME, { detail }));
    send({ event: "deep_link.opened", payload: ["holvane://a"] });
    send({ event: "shortcut.triggered", payload: {} });
    send(null);
    send({ event: "deep_link.opened" });
    stop();
    send({ event: "deep_link.opened", payload: ["holvane://b"] });
    expect(seen).toEqual([["holvane://a"], null]);
  });
});
