// Display names of users by id, looked up in batches and kept for the life of
// the page. An empty name records that the lookup found nothing, so the id is
// not asked for again.

import { SHORT_ID_LENGTH, UNKNOWN_USER } from "../constants";
import type { Profile } from "./records";

export type { Profile };

export type ProfileLookup = (userIDs: string[]) => Promise<Profile[]>;

export class NameCache {
  #names = new Map<string, string>();
  #pending = new Set<string>();
  #lookup: ProfileLookup;

  constructor(lookup: ProfileLookup) {
    this.#lookup = lookup;
  }

  get(userID: string): string | undefined {
    return this.#names.get(userID);
  }

  /**
   * Looks up the ids not yet known and not already being looked up. Resolves
   * true when the lookup returned at least one profile (the caller redraws
   * its names then); false when there was nothing to ask, nothing came back,
   * or the lookup failed. A failed lookup caches nothing, so a later call asks again.
   */
  async ensure(userIDs: readonly string[]): Promise<boolean> {
    const wanted = [...new Set(userIDs)].filter((id) => id !== "" && !this.#names.has(id) && !this.#pending.has(id));
    if (wanted.length === 0) return false;
    for (const id of wanted) this.#pending.add(id);
    try {
      const profiles = (await this.#lookup(wanted)) ?? [];
      for (const profile of profiles) {
        if (profile && typeof profile.id === "string") {
          this.#names.set(profile.id, typeof profile.display_name === "string" ? profile.display_name : "");
        }
      }
      for (const id of wanted) {
        if (!this.#names.has(id)) this.#names.set(id, "");
      }
      return profiles.length > 0;
    } catch {
      return false;
    } finally {
      for (const id of wanted) this.#pending.delete(id);
    }
  }
}

/** The text to show for a user: the known name, else the id's first characters. */
export function nameFor(cache: NameCache, userID: string): string {
  if (userID === "") return UNKNOWN_USER;
  const name = cache.get(userID);
  return name ? name : userID.slice(0, SHORT_ID_LENGTH);
}
