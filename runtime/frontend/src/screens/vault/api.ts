// The project's saved connections: listed, saved, deleted, tested and their
// host keys trusted. The engine never gives a password back; an entry says
// only whether it has one.
import { call } from "../../api/bridge";

export type VaultType = "https" | "ftps" | "sftp" | "ssh";

export interface VaultEntry {
  id: string;
  projectId?: string;
  tag: string;
  type: VaultType;
  host: string;
  port: number;
  basePath: string;
  username: string;
  authType: string;
  actions: string;
  hostFingerprint: string;
  createdAt?: string;
  updatedAt?: string;
  passwordConfigured: boolean;
}

export interface VaultListing {
  entries: VaultEntry[];
  storage: { encrypted: boolean; locked: boolean; message: string };
}

/** What "vault-save" takes: absent members keep what the entry holds; "password" absent keeps the saved one. */
export interface VaultInput {
  id?: string;
  tag: string;
  type: VaultType;
  host: string;
  port?: number | string;
  basePath?: string;
  username?: string;
  password?: string;
  authType?: string;
  actions?: string;
}

/** A connection test's answer: "ok", or a host key the entry does not trust yet. */
export interface VaultTest {
  ok?: boolean;
  trustRequired?: boolean;
  fingerprint?: string;
  trustedFingerprint?: string;
  mismatch?: boolean;
  message?: string;
  [key: string]: unknown;
}

const scoped = (projectId: string, args: Record<string, unknown> = {}) => ({ projectId, ...args });

export const vaultList = (projectId: string) => call<VaultListing>("vault-list", scoped(projectId));
export const vaultSave = (projectId: string, entry: VaultInput) => call<VaultEntry>("vault-save", scoped(projectId, { ...entry }));
export const vaultDelete = (projectId: string, id: string) => call<{ deleted: boolean }>("vault-delete", scoped(projectId, { id }));
export const vaultTest = (projectId: string, id: string) => call<VaultTest>("vault-test", scoped(projectId, { id }));
export const vaultTrust = (projectId: string, id: string, fingerprint: string) => call<VaultEntry>("vault-trust", scoped(projectId, { id, fingerprint }));
