// Names: owns the cache of user names (looked up in batches through
// profiles.lookup) and the version that makes the views showing names draw
// again when new ones arrive. The user's own name is the account's (from
// useSignIn's auth.status), so a rename shows everywhere as soon as the
// account is read again.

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
  /** Looks up the names of `userIDs` again, known ones too (a member list loaded anew). */
  refreshNames: (userIDs: readonly string[]) => Promise<void>;
  /** A user's name as known now; a new function whenever names arrive. */
  getName: (userID: string) => string;
}

/** `own`: the signed-in user's id and display name as the account has them (empty when unknown). */
export function useNames(own: { id: string; name: string }): Names {
  const [namesVersion, setNamesVersion] = useState(0);
  const [nameCache] = useState(() => new NameCache(lookupProfiles));

  const ensureNames = useCallback(
    async (userIDs: readonly string[]) => {
      if (await nameCache.ensure(userIDs)) setNamesVersion((version) => version + 1);
    },
    [nameCache],
  );
  const refreshNames = useCallback(
    async (userIDs: readonly string[]) => {
      if (await nameCache.refresh(userIDs)) setNamesVersion((version) => version + 1);
    },
    [nameCache],
  );
  // A new function whenever names arrive or the account's own name changes,
  // so every view showing names redraws.
  const getName = useCallback(
    (userID: string) => (userID !== "" && userID === own.id && own.name !== "" ? own.name : nameFor(nameCache, userID)),
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [nameCache, namesVersion, own.id, own.name],
  );

  return { ensureNames, refreshNames, getName };
}
