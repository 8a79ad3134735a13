// The sections of the settings, in the order the list shows them. Each is
// loaded when the settings first open, so none of them weighs on the start.
import type { ComponentType } from "preact";
import type { SectionProps } from "./section-props";

export type { SectionProps };

export interface SettingsSection {
  id: string;
  label: string;
  load: () => Promise<ComponentType<SectionProps>>;
}

export const SECTIONS: SettingsSection[] = [
  { id: "appearance", label: "Appearance", load: () => import("./Appearance").then((m) => m.AppearanceSettings) },
  { id: "profiles", label: "Profiles", load: () => import("./Profiles").then((m) => m.ProfileSettings) },
  { id: "lock", label: "App lock", load: () => import("../lock/Lock").then((m) => m.LockSettings) },
  { id: "pets", label: "Pets", load: () => import("../pets/PetSettings").then((m) => m.PetSettings) },
  { id: "limits", label: "Account limits", load: () => import("./Appearance").then((m) => m.AccountLimitsLink) },
  { id: "context", label: "Context", load: () => import("./groups/Context").then((m) => m.ContextSection) },
  { id: "execution", label: "Execution", load: () => import("./groups/Groups").then((m) => m.ExecutionSection) },
  { id: "subagents", label: "Subagents", load: () => import("./groups/Groups").then((m) => m.SubagentSection) },
  { id: "usage-limits", label: "Usage limits", load: () => import("./groups/Groups").then((m) => m.UsageLimitSection) },
  { id: "browser", label: "Browser", load: () => import("./groups/Groups").then((m) => m.BrowserSection) },
  { id: "sidebar", label: "Sidebar", load: () => import("./groups/Groups").then((m) => m.SidebarSection) },
  { id: "provider-programs", label: "Native sessions", load: () => import("./groups/Groups").then((m) => m.ProviderProgramSection) },
  { id: "updates", label: "Updates", load: () => import("../updates/UpdateSection").then((m) => m.UpdateSection) },
  { id: "skills", label: "Skills", load: () => import("./Skills").then((m) => m.SkillSettings) },
  { id: "specifics", label: "Memory specifics", load: () => import("./Specifics").then((m) => m.SpecificSettings) },
  { id: "providers", label: "Providers and models", load: () => import("../providers/ProvidersSection").then((m) => m.ProvidersSection) },
  { id: "vault", label: "Saved connections", load: () => import("../vault/VaultSection").then((m) => m.VaultSection) },
  { id: "mcp", label: "MCP servers", load: () => import("../mcp/McpSection").then((m) => m.McpSection) },
  { id: "cloud", label: "Cloud storage", load: () => import("../cloud/CloudSection").then((m) => m.CloudSection) },
  { id: "remote", label: "Remote access", load: () => import("../remote/RemoteSection").then((m) => m.RemoteSection) },
];
