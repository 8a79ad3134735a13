// Git in the project's folder and the hosting connections behind it.
import { call } from "../../api/bridge";

export interface GitConnection {
  id: string;
  kind: string;
  name: string;
  email?: string;
  username?: string;
  organization?: string;
  workspace?: string;
  account?: string;
  verifiedAt?: string | null;
  hasKey?: boolean;
}

export interface ProviderChoice {
  id: string;
  name: string;
  host: string;
  guide: string;
}

export interface GitState {
  enabled: boolean;
  identity: { name: string; email: string };
  providers: GitConnection[];
  gitVersion?: string | null;
  keyStorage?: string;
  choices: ProviderChoice[];
}

export interface GitReply {
  action: string;
  output: string;
  details: string;
}

export interface Repository {
  name: string;
  url: string;
  webUrl: string | null;
}

export type GitAction =
  | "status"
  | "diff"
  | "log"
  | "branches"
  | "remote"
  | "init"
  | "set_remote"
  | "branch"
  | "checkout"
  | "stage"
  | "unstage"
  | "commit"
  | "fetch"
  | "pull"
  | "push";

export interface GitOperation {
  action: GitAction;
  paths?: string[];
  url?: string;
  branch?: string;
  message?: string;
  staged?: boolean;
}

export const gitState = () => call<GitState>("git-state");
export const gitOperation = (projectId: string, operation: GitOperation) => call<GitReply>("git-operation", { projectId, ...operation });

export interface ConnectionDraft {
  kind: string;
  token: string;
  name?: string;
  email?: string;
  username?: string;
  organization?: string;
  workspace?: string;
}

export const gitConnect = (draft: ConnectionDraft) => call<GitState>("git-connect", draft);
export const gitRemove = (id: string) => call<GitState>("git-remove", { id });
export const gitEnabled = (enabled: boolean) => call<GitState>("git-enabled", { enabled });
export const gitIdentity = (name: string, email: string) => call<{ saved: boolean }>("git-identity", { name, email });
export const gitLink = (projectId: string, providerId: string) => call<null>("git-link", { projectId, providerId });
export const gitRepositories = (providerId: string) => call<{ repositories: Repository[]; limit: number }>("git-repositories", { providerId });
export const gitClone = (providerId: string, url: string, name: string) =>
  call<{ cancelled?: boolean; path?: string; name?: string; gitProviderId?: string }>("git-clone", { providerId, url, name });
export const gitGuide = (kind: string) => call<{ opened: boolean }>("git-guide", { kind });
export const gitInstallHelp = () => call<{ opened: boolean }>("git-install-help");
