// Display names of users by id, looked up in batches. An empty name records
// that the lookup found nothing, so `ensure` does not ask for the id again;
// `refresh` asks again for ids already known (the members of a lobby, each
// time their list is loaded), so that a name changed elsewhere shows then.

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
    const answer = await this.#lookUp(userIDs, (id) => !this.#names.has(id));
    return answer !== null && answer.profiles > 0;
  }

  /**
   * Looks up the ids again, known ones too (not those being looked up).
   * Resolves true when a name that shows changed; a known id that the
   * lookup leaves out keeps its name, and a failed lookup changes nothing.
   */
  async refresh(userIDs: readonly string[]): Promise<boolean> {
    const answer = await this.#lookUp(userIDs, () => true);
    return answer !== null && answer.changed;
  }

  /** One lookup of the distinct non-empty ids that `wanted` keeps; null when it failed or asked nothing. */
  async #lookUp(
    userIDs: readonly string[],
    wanted: (id: string) => boolean,
  ): Promise<{ profiles: number; changed: boolean } | null> {
    const ids = [...new Set(userIDs)].filter((id) => id !== "" && !this.#pending.has(id) && wanted(id));
    if (ids.length === 0) return null;
    for (const id of ids) this.#pending.add(id);
    try {
      const profiles = (await this.#lookup(ids)) ?? [];
      let changed = false;
      for (const profile of profiles) {
        if (profile && typeof profile.id === "string") {
          const name = typeof profile.display_name === "string" ? profile.display_name : "";
          changed ||= (this.#names.get(profile.id) ?? "") !== name;
          this.#names.set(profile.id, name);
        }
      }
      for (const id of ids) {
        if (!this.#names.has(id)) this.#names.set(id, "");
      }
      return { profiles: profiles.length, changed };
    } catch {
      return null;
    } finally {
      for (const id of ids) this.#pending.delete(id);
    }
  }
}

/** The text to show for a user: the known name, else the id's first characters. */
export function nameFor(cache: NameCache, userID: string): string {
  if (userID === "") return UNKNOWN_USER;
  const name = cache.get(userID);
  return name ? name : userID.slice(0, SHORT_ID_LENGTH);
}
