// The page's first module (src/main.tsx imports it before anything else, so
// it runs before the UI library and the frame are evaluated): it connects the
// desktop shell and sends the sign-in check, so that the bridge child starts
// and answers while the rest of the page's script is still evaluated.

import { startSignInCheck } from "./app/signInCheck";
import { connectShell } from "./shell/shell";
import { nativeTransport } from "./shell/transport";

connectShell(nativeTransport());
startSignInCheck();
