// The system's default handlers for a launch's home: one logging script
// registered for every scheme the opener tests use (and for plain text
// files), so that whatever the shell lets through is written to a log.

import { existsSync, mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import type { AppDirs } from "./app";

const HANDLED = ["https", "http", "mailto", "tel", "ftp", "file", "holvane", "javascript", "https-evil"]
  .map((scheme) => `x-scheme-handler/${scheme}`)
  .concat(["text/plain"]);

/** Registers the logging handler in `dirs` (before the launch); gives what it was handed so far, in order. */
export function logDefaultHandlers(dirs: AppDirs): () => string[] {
  const log = join(dirs.root, "opened.log");
  const script = join(dirs.root, "open.sh");
  writeFileSync(script, `#!/bin/sh\nprintf '%s\\n' "$1" >> '${log}'\n`, { mode: 0o755 });
  const applications = join(dirs.env.XDG_DATA_HOME, "applications");
  mkdirSync(applications, { recursive: true });
  writeFileSync(
    join(applications, "holvane-test-opener.desktop"),
    `[Desktop Entry]\nType=Application\nName=Test opener\nExec=${script} %u\nNoDisplay=true\nMimeType=${HANDLED.join(";")};\n`,
  );
  writeFileSync(
    join(dirs.env.XDG_CONFIG_HOME, "mimeapps.list"),
    `[Default Applications]\n${HANDLED.map((type) => `${type}=holvane-test-opener.desktop`).join("\n")}\n`,
  );
  return () =>
    existsSync(log)
      ? readFileSync(log, "utf8")
          .split("\n")
          .filter((line) => line !== "")
      : [];
}
