// Outside names (of users, lobbies, rooms, files) shown inside the page's
// own text must not reorder it: a name holding a right-to-left override
// would otherwise turn its neighbours around. In the page's markup a name
// sits in a <bdi>; where only text can go (an attribute such as a
// placeholder), it is wrapped in the isolate characters that do the same.

const FIRST_STRONG_ISOLATE = "\u2068";
const POP_DIRECTIONAL_ISOLATE = "\u2069";

/** `name` as a directional isolate within a text. */
export function isolatedText(name: string): string {
  return FIRST_STRONG_ISOLATE + name + POP_DIRECTIONAL_ISOLATE;
}

// The bidirectional controls: marks, embeddings, overrides and isolates.
const BIDI_CONTROLS = /[\u200E\u200F\u202A-\u202E\u2066-\u2069]/g;

/**
 * A file's name without the bidirectional controls, as the bridge saves it:
 * "\u202Efdp.exe" shows as "fdp.exe", not as a name that reads "exe.pdf"
 * while it ends in ".exe".
 */
export function withoutBidiControls(name: string): string {
  return name.replace(BIDI_CONTROLS, "");
}
