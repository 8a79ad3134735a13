// Remote access from the main window: the server's settings and state,
// pairing a device, a token for scripts and revoking either.
import { call } from "../../api/bridge";

export interface RemoteSettings {
  enabled: boolean;
  lan: boolean;
  address: string;
  port: number;
}

export interface RemoteCredential {
  id: string;
  name: string;
  scopes: string[];
  projectIds: string[];
  /** Whole seconds since 1970. */
  expiresAt: number;
}

export interface RemoteState {
  settings: RemoteSettings;
  running: boolean;
  url: string | null;
  error: string | null;
  credentials: RemoteCredential[];
}

export interface RemoteGrant {
  name?: string;
  projectIds: string[];
  scopes: string[];
}

export interface Pairing {
  id: string;
  code: string;
  expiresIn: number;
}

export interface IssuedToken {
  id: string;
  token: string;
  expiresIn: number;
}

/** What a paired device may do, in the order the server writes them, each with its plain label. */
export const SCOPES: { scope: string; label: string }[] = [
  { scope: "projects:read", label: "See the projects" },
  { scope: "models:read", label: "See the models" },
  { scope: "chats:read", label: "Read the chats" },
  { scope: "chats:create", label: "Start new chats" },
  { scope: "messages:send", label: "Send messages" },
  { scope: "chats:steer", label: "Steer a running chat" },
  { scope: "chats:stop", label: "Stop a running chat" },
  { scope: "usage:read", label: "See the usage" },
  { scope: "pet:read", label: "See the pet" },
];

export const scopeLabel = (scope: string) => SCOPES.find((entry) => entry.scope === scope)?.label ?? scope;

export const remoteState = () => call<RemoteState>("remote-state");
export const remoteConfigure = (settings: RemoteSettings) => call<{ enabled: boolean }>("remote-configure", settings);
export const remotePair = (grant: RemoteGrant) => call<Pairing>("remote-pair", grant);
export const remoteToken = (grant: RemoteGrant) => call<IssuedToken>("remote-token", grant);
export const remoteRevoke = (id: string) => call<{ revoked: boolean }>("remote-revoke", { id });
