// First: it sends the sign-in check before the rest is evaluated.
import "./startup";
import { StrictMode } from "react";
import { flushSync } from "react-dom";
import { createRoot } from "react-dom/client";
import { App } from "./App";
import { DialogProvider } from "./components/Dialog";
import { installLinkOpener } from "./shell/linkOpener";
import { signInSettled } from "./app/signInCheck";
import { FIRST_SCREEN_WAIT_MS } from "./constants";
import "./styles.css";

installLinkOpener();

// The first render waits for the sign-in check's answer, which usually comes
// before the page is ready to draw: the web view then lays out and paints
// the screen that the answer chooses, once, and does not hold the answer
// back behind the splash's layout and paint. A check that takes longer than
// FIRST_SCREEN_WAIT_MS gets the splash. The render runs with its effects at
// once, so that the page's other first calls leave before that paint.
const root = createRoot(document.getElementById("root")!);
void signInSettled(FIRST_SCREEN_WAIT_MS).then(() =>
  flushSync(() =>
    root.render(
      <StrictMode>
        <DialogProvider>
          <App />
        </DialogProvider>
      </StrictMode>,
    ),
  ),
);
