// Names: owns the cache of user names (looked up in batches through
// profiles.lookup) and the version that makes the views showing names draw
// again when new ones arrive. Reads no other hook.

import { useCallback, useState } from "react";
import { callBridge } from "../lib/bridge";
import { NameCache, nameFor } from "../lib/nameCache";
import { profilesOf, type Profile } from "../lib/records";

function lookupProfiles(userIDs: string[]): Promise<Profile[]> {
  return callBridge("profiles.lookup", { user_ids: userIDs }).then(profilesOf);
}

export interface Names {
  /** Looks up the names of `userIDs` not known yet. */
  ensureNames: (userIDs: readonly string[]) => Promise<void>;
  /** A user's name as known now; a new function whenever names arrive. */
  getName: (userID: string) => string;
}

export function useNames(): Names {
  const [namesVersion, setNamesVersion] = useState(0);
  const [nameCache] = useState(() => new NameCache(lookupProfiles));

  const ensureNames = useCallback(
    async (userIDs: readonly string[]) => {
      if (await nameCache.ensure(userIDs)) setNamesVersion((version) => version + 1);
    },
    [nameCache],
  );
  // A new function whenever names arrive, so every view showing names redraws.
  // eslint-disable-next-line react-hooks/exhaustive-deps
  const getName = useCallback((userID: string) => nameFor(nameCache, userID), [nameCache, namesVersion]);

  return { ensureNames, getName };
}
