// What the about panel reads: the machine the desktop program runs on, and
// how much memory the program, the machine and a local model take.
import { call } from "../../api/bridge";

/** The desktop program's account of its machine (the shell's start-up probe). */
export interface HostInfo {
  os?: string;
  version?: string;
  architecture?: string;
  shell?: string;
  tools?: string[];
  [key: string]: unknown;
}

export interface ModelMemory {
  bytes: number;
  vram: number | null;
  contextWindow: number | null;
}

export interface Metrics {
  appBytes: number | null;
  memoryLabel: string;
  memoryScope: string;
  hostTotal: number | null;
  hostUsed: number | null;
  modelMemory: ModelMemory | null;
  usageSummary: unknown;
}

export const hostInfo = () => call<HostInfo>("host-info");
export const metrics = () => call<Metrics>("metrics");
