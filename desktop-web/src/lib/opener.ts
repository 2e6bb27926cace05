import { openUrl } from "../shell/shell";

/**
 * Opens a URL with the system's default handler (the browser for web pages).
 * It takes no program to open it with: the page never names one, and a page
 * that could would be able to start any program.
 */
export function openExternal(url: string): Promise<void> {
  return openUrl(url);
}
