// Cloud storage: the saved connections, their folders and the files staged
// from them into a chat. The engine never gives a password or a token back;
// a connection says only whether it has one.
import { call } from "../../api/bridge";
import type { WorkspaceView } from "../../api/types";

export type CloudKind = "sftp" | "ftp" | "dropbox" | "box" | "gdrive" | "onedrive";

export interface CloudConnection {
  id: string;
  type: CloudKind | string;
  name: string;
  root: string;
  host: string;
  username: string;
  port: number;
  secure: boolean;
  fingerprint: string;
  credentialConfigured: boolean;
}

export interface CloudStatus {
  providers: CloudConnection[];
  credentialStorageAvailable: boolean;
  connectionsUnavailable: boolean | null;
}

/** What "cloud-save" takes: a credential left out keeps the saved one. */
export interface CloudInput {
  id?: string;
  type: string;
  name: string;
  root?: string;
  host?: string;
  username?: string;
  port?: string;
  secure?: boolean;
  password?: string;
  token?: string;
}

export interface CloudTest {
  ok: boolean;
  needsTrust?: boolean;
  fingerprint?: string;
}

export interface CloudEntry {
  id: string;
  name: string;
  folder: boolean;
  size: number;
  revision?: string;
  modified?: string;
  parent?: string;
}

export interface CloudListing {
  folder: string;
  entries: CloudEntry[];
}

export interface DeletePlan {
  token: string;
  names: string[];
  provider: string;
}

export interface DeleteResult {
  name: string;
  deleted: boolean;
  error?: string;
}

export interface UploadResult {
  name: string;
  uploaded: boolean;
  skipped?: boolean;
  error?: string;
}

export type StageMode = "reference" | "edit";

/** One file staged into a chat: its id is the attachment's id and the link's. */
export interface StagedRecord {
  [key: string]: unknown;
  id: string;
  kind: "file";
  name: string;
  chatId: string;
  cloud: { connectionId: string; linkId: string; mode: StageMode };
  readOnly: boolean;
  workingPath?: string;
}

export interface CloudLink {
  id: string;
  connectionId: string;
  file: CloudEntry;
  workingPath: string | null;
  chatId: string;
  projectId: string;
  projectPath: string;
  mode: StageMode;
  name: string;
  publishedAt: string | null;
}

export const cloudStatus = () => call<CloudStatus>("cloud-status");
export const cloudSave = (input: CloudInput) => call<WorkspaceView>("cloud-save", { ...input });
export const cloudRemove = (id: string) => call<WorkspaceView>("cloud-remove", { id });
export const cloudTest = (id: string) => call<CloudTest>("cloud-test", { id });
export const cloudTrust = (id: string, fingerprint: string) => call<{ ok: boolean }>("cloud-trust", { id, fingerprint });
export const cloudList = (id: string, folder?: string) => call<CloudListing>("cloud-list", folder === undefined ? { id } : { id, folder });
export const cloudUpload = (id: string, folder?: string) => call<UploadResult[]>("cloud-upload", folder === undefined ? { id } : { id, folder });
export const cloudDeletePlan = (id: string, fileIds: string[]) => call<DeletePlan>("cloud-delete-plan", { id, fileIds });
export const cloudDelete = (token: string) => call<DeleteResult[]>("cloud-delete", { token });
export const cloudStage = (chatId: string, mode: StageMode, id: string, fileIds: string[]) =>
  call<{ records: StagedRecord[]; state: WorkspaceView }>("cloud-stage", { chatId, mode, id, fileIds });
export const cloudPublish = (chatId: string, id: string) => call<{ published: boolean; name: string }>("cloud-publish", { chatId, id });
export const cloudLinkLookup = (chatId: string, id: string) => call<CloudLink>("cloud-link-lookup", { chatId, id });
/** Removes the temporary reference copies of these links (none given: nothing to do). */
export const cloudDiscardTemp = (chatId: string, ids: string[]) => call<boolean>("cloud-discard-temp", { chatId, ids });

/** The most files one staging takes. */
export const STAGE_LIMIT = 8;

export const KINDS: { type: CloudKind; label: string; port: number; server: boolean }[] = [
  { type: "sftp", label: "SFTP", port: 22, server: true },
  { type: "ftp", label: "FTP", port: 21, server: true },
  { type: "dropbox", label: "Dropbox", port: 0, server: false },
  { type: "box", label: "Box", port: 0, server: false },
  { type: "gdrive", label: "Google Drive", port: 0, server: false },
  { type: "onedrive", label: "OneDrive", port: 0, server: false },
];
export const kindLabel = (type: string) => KINDS.find((kind) => kind.type === type)?.label ?? type;

/** "12 KB": a size as a person reads it. */
export function sizeText(bytes: number): string {
  if (!Number.isFinite(bytes) || bytes < 0) return "";
  if (bytes < 1024) return `${bytes} B`;
  if (bytes < 1024 * 1024) return `${Math.round(bytes / 1024)} KB`;
  return `${(bytes / (1024 * 1024)).toFixed(1)} MB`;
}
