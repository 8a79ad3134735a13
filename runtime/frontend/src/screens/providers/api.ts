// What the providers section asks of the engine: the provider and model
// operations, the provider programs' sign-in, the sign-in browsers and the
// OpenRouter account pages.
import { call } from "../../api/bridge";
import type { Mutations } from "../../api/engine";
import type { ModelInfo, Provider } from "../../api/types";
import { operate } from "../../state/answer";

/** A provider as the settings edit it; `apiKey` null forgets the saved key, absent keeps it. */
export type ProviderSubmission = Mutations["provider-save"];

export const saveProvider = (value: ProviderSubmission) => operate("provider-save", { ...value });
export const deleteProvider = (id: string) => operate("provider-delete", id);
/** The person's context window for one model; null gives the model's own back. */
export const setCapacity = (providerId: string, modelId: string, tokens: number | null) => operate("model-capacity", { providerId, modelId, tokens });

export const discoverModels = (draft: Record<string, unknown>) => call<ModelInfo[]>("discover", draft);

export interface Browser {
  id: string;
  name: string;
  icon?: string | null;
}
export const loginBrowsers = (refresh = false) => call<Browser[]>("login-browsers", { refresh });

export const codexLogin = (draft: Provider) => call<{ started: boolean; attemptId: string }>("codex-login", draft);
export const codexLoginOpen = (attemptId: string, browserId: string) => call<{ opened?: boolean }>("codex-login-open", { attemptId, browserId });
export const codexLoginCopy = (attemptId: string) => call<{ copied: boolean }>("codex-login-copy", { attemptId });

export type OpenRouterPage = "credits" | "management-keys";
export const openRouterPage = (page: OpenRouterPage, browserId: string) => call<{ opened: boolean }>("openrouter-credits-open", { page, browserId });
