// The model catalogue as the engine last sent it ("catalog-updated"): there is
// no way to ask for it, so it is kept from the moment this module listens.
// The catalogue's refresh also merges what it found into the providers'
// model lists, so each arrival reads the state again.
import { signal } from "@preact/signals";
import { hasBridge, onEngineEvent } from "../../api/engine";
import type { ModelInfo } from "../../api/types";
import { refresh } from "../../state/app";

/** One model as the catalogue describes it: the model's own members and what the catalogue adds. */
export type CatalogModel = ModelInfo & { description?: string; maxOutputTokens?: number | null; contextOverride?: unknown; [key: string]: unknown };

export interface Catalog {
  /** By provider id, by model id. */
  models: Map<string, Map<string, CatalogModel>>;
  info: unknown;
}

export const catalog = signal<Catalog | null>(null);

export function takeCatalog(event: { models?: unknown; catalogInfo?: unknown }): void {
  const models = new Map<string, Map<string, CatalogModel>>();
  for (const entry of Array.isArray(event.models) ? event.models : []) {
    if (!entry || typeof entry !== "object") continue;
    const { providerId, models: list } = entry as { providerId?: unknown; models?: unknown };
    if (typeof providerId !== "string" || !Array.isArray(list)) continue;
    const byId = new Map<string, CatalogModel>();
    for (const model of list) {
      if (model && typeof model === "object" && typeof (model as CatalogModel).id === "string") byId.set((model as CatalogModel).id, model as CatalogModel);
    }
    models.set(providerId, byId);
  }
  catalog.value = { models, info: event.catalogInfo ?? null };
}

let stop: (() => void) | null = null;

/** Starts keeping the catalogue (once); the main window may call it at its start so an early one is not missed. */
export function listenForCatalog(): void {
  if (stop || !hasBridge()) return;
  stop = onEngineEvent((event) => {
    if (event.type !== "catalog-updated") return;
    takeCatalog(event as { models?: unknown; catalogInfo?: unknown });
    void refresh().catch(() => undefined);
  });
}

/** Stops keeping it (tests). */
export function stopCatalog(): void {
  stop?.();
  stop = null;
  catalog.value = null;
}
