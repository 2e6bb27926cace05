import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { App } from "./App";
import { DialogProvider } from "./components/Dialog";
import { installLinkOpener } from "./shell/linkOpener";
import { connectShell } from "./shell/shell";
import { nativeTransport } from "./shell/transport";
import "./styles.css";

connectShell(nativeTransport());
installLinkOpener();

createRoot(document.getElementById("root")!).render(
  <StrictMode>
    <DialogProvider>
      <App />
    </DialogProvider>
  </StrictMode>,
);
