// A cost report row for tests: one request of the project "Site" on a day.
import type { CostRow } from "./api";

export const costRow = (date: string, totalTokens: number, amountUsd: number | null, extra: Partial<CostRow> = {}): CostRow => ({
  date,
  projectId: "p1",
  projectName: "Site",
  providerId: "o",
  providerName: "Ollama",
  modelId: "m1",
  modelName: null,
  protocol: "ollama",
  inputTokens: totalTokens,
  outputTokens: 0,
  totalTokens,
  requests: 1,
  pricedRequests: amountUsd === null ? 0 : 1,
  estimatedTokenRequests: 0,
  amountUsd,
  basis: amountUsd === null ? "historical rate unavailable" : "provider-reported",
  inputPerMillion: null,
  outputPerMillion: null,
  rateDate: null,
  conditional: false,
  referenceOnly: false,
  ...extra,
});
