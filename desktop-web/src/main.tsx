import { StrictMode } from "react";
import { flushSync } from "react-dom";
import { createRoot } from "react-dom/client";
import { App } from "./App";
import { DialogProvider } from "./components/Dialog";
import { installLinkOpener } from "./shell/linkOpener";
import { connectShell } from "./shell/shell";
import { nativeTransport } from "./shell/transport";
import "./styles.css";

connectShell(nativeTransport());
installLinkOpener();

// The first render runs at once, with its effects: the page's first calls
// (the sign-in check among them, which starts the bridge) leave before the
// web view lays out and paints the splash, and the bridge starts while it
// does. A plain render would wait for the scheduler's next task and run the
// effects only after that paint.
const root = createRoot(document.getElementById("root")!);
flushSync(() =>
  root.render(
    <StrictMode>
      <DialogProvider>
        <App />
      </DialogProvider>
    </StrictMode>,
  ),
);
