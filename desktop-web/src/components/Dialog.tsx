// The page's one modal for confirmations and prompts. `DialogProvider` wraps
// the whole page and holds the open request; `useDialog` asks for one and
// waits for the user's answer.

import { createContext, useCallback, useContext, useEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { joinClasses } from "../lib/classes";
import { ModalLayer } from "./Modal";

export interface ConfirmOptions {
  /** Text, or text with outside names isolated in it. */
  title: ReactNode;
  /** Shown with its line breaks. */
  message?: ReactNode;
  confirmLabel?: string;
  danger?: boolean;
}

export interface PromptField {
  name: string;
  label: string;
  placeholder?: string;
  initial?: string;
  required?: boolean;
  maxLength?: number;
}

export interface PromptOptions {
  title: string;
  fields: PromptField[];
  confirmLabel?: string;
}

/** The options of the single field of `promptText` (its name is always "value"). */
export type PromptTextField = Omit<PromptField, "name">;

export interface DialogApi {
  confirm(options: ConfirmOptions): Promise<boolean>;
  prompt(options: PromptOptions): Promise<Record<string, string> | null>;
  promptText(title: string, field: PromptTextField): Promise<string | null>;
}

export type DialogRequest =
  | { kind: "confirm"; options: ConfirmOptions; settle: (confirmed: boolean) => void }
  | { kind: "prompt"; options: PromptOptions; settle: (values: Record<string, string> | null) => void };

const DialogContext = createContext<DialogApi | null>(null);

export function DialogProvider({ children }: { children: ReactNode }) {
  const [request, setRequest] = useState<DialogRequest | null>(null);
  const current = useRef<DialogRequest | null>(null);

  // One dialog is open at a time. A request that replaces an open one ends
  // the older wait as cancelled, so no caller waits forever.
  const open = useCallback((next: DialogRequest) => {
    const previous = current.current;
    current.current = next;
    setRequest(next);
    if (previous) cancelRequest(previous);
  }, []);

  const close = useCallback((settled: DialogRequest) => {
    if (current.current !== settled) return;
    current.current = null;
    setRequest(null);
  }, []);

  const api = useMemo<DialogApi>(() => {
    const confirm = (options: ConfirmOptions) =>
      new Promise<boolean>((resolve) => {
        const req: DialogRequest = {
          kind: "confirm",
          options,
          settle: (confirmed) => {
            close(req);
            resolve(confirmed);
          },
        };
        open(req);
      });
    const prompt = (options: PromptOptions) =>
      new Promise<Record<string, string> | null>((resolve) => {
        const req: DialogRequest = {
          kind: "prompt",
          options,
          settle: (values) => {
            close(req);
            resolve(values);
          },
        };
        open(req);
      });
    const promptText = async (title: string, field: PromptTextField) => {
      const values = await prompt({ title, fields: [{ ...field, name: "value" }] });
      return values ? values.value : null;
    };
    return { confirm, prompt, promptText };
  }, [open, close]);

  return (
    <DialogContext.Provider value={api}>
      {children}
      {request && <DialogModal key={keyOf(request)} request={request} />}
    </DialogContext.Provider>
  );
}

function cancelRequest(request: DialogRequest): void {
  if (request.kind === "confirm") request.settle(false);
  else request.settle(null);
}

// A fresh modal (fresh field texts, fresh focus) for every request.
const requestKeys = new WeakMap<DialogRequest, number>();
let nextRequestKey = 1;
function keyOf(request: DialogRequest): number {
  let key = requestKeys.get(request);
  if (key === undefined) requestKeys.set(request, (key = nextRequestKey++));
  return key;
}

export function useDialog(): DialogApi {
  const api = useContext(DialogContext);
  if (!api) throw new Error("useDialog must be used within a DialogProvider");
  return api;
}

function initialValues(fields: PromptField[]): Record<string, string> {
  return Object.fromEntries(fields.map((field) => [field.name, field.initial ?? ""]));
}

function trimmed(values: Record<string, string>): Record<string, string> {
  return Object.fromEntries(Object.entries(values).map(([name, text]) => [name, text.trim()]));
}

export function DialogModal({ request }: { request: DialogRequest }) {
  const fields = request.kind === "prompt" ? request.options.fields : [];
  const [values, setValues] = useState<Record<string, string>>(() => initialValues(fields));
  const firstInput = useRef<HTMLInputElement>(null);

  const cancel = useCallback(() => cancelRequest(request), [request]);

  useEffect(() => {
    const input = firstInput.current;
    if (input) {
      input.focus();
      input.select();
    }
  }, []);

  const missingRequired = fields.some((field) => field.required && (values[field.name] ?? "").trim() === "");
  const danger = request.kind === "confirm" && request.options.danger;
  const titleID = "dialog-title";

  const submit = () => {
    if (request.kind === "confirm") request.settle(true);
    else if (!missingRequired) request.settle(trimmed(values));
  };

  return (
    <ModalLayer labelledBy={titleID} onCancel={cancel}>
      <div className="modal-box">
        <h3 id={titleID} className="text-lg font-semibold">
          {request.options.title}
        </h3>
        {request.kind === "confirm" && request.options.message && (
          <p className="mt-3 whitespace-pre-line text-sm opacity-60">{request.options.message}</p>
        )}
        <form
          onSubmit={(event) => {
            event.preventDefault();
            submit();
          }}
        >
          {fields.map((field, index) => (
            <fieldset key={field.name} className="fieldset mt-3">
              <legend className="fieldset-legend">{field.label}</legend>
              <input
                ref={index === 0 ? firstInput : undefined}
                className="input w-full"
                type="text"
                name={field.name}
                value={values[field.name] ?? ""}
                placeholder={field.placeholder}
                maxLength={field.maxLength}
                onChange={(event) => {
                  const text = event.target.value;
                  setValues((old) => ({ ...old, [field.name]: text }));
                }}
              />
            </fieldset>
          ))}
          <div className="modal-action">
            <button type="button" className="btn btn-ghost" onClick={cancel}>
              取消
            </button>
            <button
              type="submit"
              className={joinClasses("btn", danger ? "btn-error" : "btn-primary")}
              disabled={request.kind === "prompt" && missingRequired}
            >
              {request.options.confirmLabel ?? "确定"}
            </button>
          </div>
        </form>
      </div>
    </ModalLayer>
  );
}
