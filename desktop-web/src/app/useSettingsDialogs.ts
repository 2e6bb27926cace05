// The settings and diagnostics dialogs: owns whether each is open; the
// diagnostics open from the settings, which close for them. Reads no other
// hook.

import { useState } from "react";

export interface SettingsDialogs {
  settingsOpen: boolean;
  diagnosticsOpen: boolean;
  openSettings: () => void;
  closeSettings: () => void;
  openDiagnostics: () => void;
  closeDiagnostics: () => void;
}

export function useSettingsDialogs(): SettingsDialogs {
  const [settingsOpen, setSettingsOpen] = useState(false);
  const [diagnosticsOpen, setDiagnosticsOpen] = useState(false);
  return {
    settingsOpen,
    diagnosticsOpen,
    openSettings: () => setSettingsOpen(true),
    closeSettings: () => setSettingsOpen(false),
    openDiagnostics: () => {
      setSettingsOpen(false);
      setDiagnosticsOpen(true);
    },
    closeDiagnostics: () => setDiagnosticsOpen(false),
  };
}
