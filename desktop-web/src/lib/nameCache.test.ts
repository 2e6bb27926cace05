import { describe, expect, it, vi } from "vitest";
import { NameCache, nameFor, type Profile } from "./nameCache";

function deferred<T>() {
  let resolve!: (value: T) => void;
  let reject!: (reason: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

describe("NameCache.ensure", () => {
  it("asks once for the distinct unknown ids and caches what comes back", async () => {
    const lookup = vi.fn(async (ids: string[]) =>
      ids.filter((id) => id !== "u3").map((id) => ({ id, display_name: `name-${id}` })),
    );
    const cache = new NameCache(lookup);
    expect(await cache.ensure(["u1", "u2", "u1", "", "u3"])).toBe(true);
    expect(lookup).toHaveBeenCalledExactlyOnceWith(["u1", "u2", "u3"]);
    expect([cache.get("u1"), cache.get("u2"), cache.get("u3")]).toEqual(["name-u1", "name-u2", ""]);
    // Everything is known now, the not-found id included: no second lookup.
    expect(await cache.ensure(["u1", "u3", ""])).toBe(false);
    expect(lookup).toHaveBeenCalledTimes(1);
  });

  it("does not ask again for ids whose lookup is under way", async () => {
    const first = deferred<Profile[]>();
    const lookup = vi.fn((ids: string[]) =>
      ids.includes("a") ? first.promise : Promise.resolve([{ id: "b", display_name: "B" }]),
    );
    const cache = new NameCache(lookup);
    const running = cache.ensure(["a"]);
    expect(await cache.ensure(["a"])).toBe(false);
    expect(await cache.ensure(["a", "b"])).toBe(true);
    expect(lookup.mock.calls).toEqual([[["a"]], [["b"]]]);
    first.resolve([{ id: "a", display_name: "A" }]);
    expect(await running).toBe(true);
    expect(cache.get("a")).toBe("A");
  });

  it("returns false and caches every asked id as empty when no profile comes back", async () => {
    const cache = new NameCache(async () => []);
    expect(await cache.ensure(["x", "y"])).toBe(false);
    expect([cache.get("x"), cache.get("y")]).toEqual(["", ""]);
  });

  it("caches nothing when the lookup fails, and asks again later", async () => {
    const lookup = vi
      .fn()
      .mockRejectedValueOnce("daemon unavailable")
      .mockResolvedValueOnce([{ id: "x", display_name: "X" }]);
    const cache = new NameCache(lookup);
    expect(await cache.ensure(["x"])).toBe(false);
    expect(cache.get("x")).toBeUndefined();
    expect(await cache.ensure(["x"])).toBe(true);
    expect(cache.get("x")).toBe("X");
    expect(lookup).toHaveBeenCalledTimes(2);
  });
});

describe("NameCache.refresh", () => {
  it("asks again for known ids and tells whether a shown name changed", async () => {
    let names: Record<string, string> = { u1: "阿明", u2: "小红" };
    const lookup = vi.fn(async (ids: string[]) =>
      ids.filter((id) => id in names).map((id) => ({ id, display_name: names[id] })),
    );
    const cache = new NameCache(lookup);
    await cache.ensure(["u1", "u2"]);
    // The same names again: asked, nothing to redraw.
    expect(await cache.refresh(["u1", "u2", "u1", ""])).toBe(false);
    expect(lookup).toHaveBeenLastCalledWith(["u1", "u2"]);
    // u1 renamed; u2 left out of the answer keeps its name; u3 is new but unknown.
    names = { u1: "阿明明" };
    expect(await cache.refresh(["u1", "u2", "u3"])).toBe(true);
    expect([nameFor(cache, "u1"), cache.get("u2"), cache.get("u3")]).toEqual(["阿明明", "小红", ""]);
    expect(lookup).toHaveBeenCalledTimes(3);
  });

  it("changes nothing when the lookup fails, and skips ids whose lookup is under way", async () => {
    const first = deferred<Profile[]>();
    const lookup = vi.fn().mockReturnValueOnce(first.promise).mockRejectedValueOnce("daemon unavailable");
    const cache = new NameCache(lookup);
    const running = cache.ensure(["a"]);
    expect(await cache.refresh(["a"])).toBe(false);
    expect(lookup).toHaveBeenCalledTimes(1);
    first.resolve([{ id: "a", display_name: "A" }]);
    await running;
    expect(await cache.refresh(["a"])).toBe(false);
    expect(cache.get("a")).toBe("A");
  });
});

describe("nameFor", () => {
  it.each([
    ["a known name", "abcdef123", "Alice"],
    ["an id cached with an empty name", "abcdef123", "abcdef"],
    ["an id not cached yet", "zyxwvu987", "zyxwvu"],
    ["an id shorter than six characters", "ab", "ab"],
    ["an empty id", "", "未知用户"],
  ])("%s", async (name, id, expected) => {
    const cache = new NameCache(async () => (name === "a known name" ? [{ id, display_name: "Alice" }] : []));
    if (name !== "an id not cached yet") await cache.ensure([id]);
    expect(nameFor(cache, id)).toBe(expected);
  });
});
