// The projects and their chats.
import { useCallback, useRef, useState } from "preact/hooks";
import * as engine from "../../api/engine";
import type { Access, Project } from "../../api/types";
import { operate } from "../../state/answer";
import { activeChat, running, view, visibleChats } from "../../state/workspace";
import { AccessChoice } from "../../ui/AccessChoice";
import { Dialog, FormActions } from "../../ui/Dialog";
import { useRemoval } from "../../ui/Removal";
import { ErrorText } from "../../ui/ErrorText";
import { useAction } from "../../ui/action";
import { setDraft } from "../../state/drafts";
import { MenuButton } from "../../ui/Menu";
import { toggleSidePanel } from "../../ui/panel/side-panel";
import { cancelFocus, focusComposer, holdKeys } from "../../ui/composer-focus";
import { ChatList } from "./ChatList";
import { FoldHead, foldsOf, SkillsFold } from "./Folds";
import { SearchChats } from "./SearchChats";
import { UsageButton } from "./UsageButton";
import "./sidebar.css";

function folderName(path: string): string {
  const parts = path.split(/[\\/]/).filter(Boolean);
  return parts[parts.length - 1] ?? path;
}

function ProjectForm(props: { project: Partial<Project> & { path: string }; onClose: () => void }) {
  const [name, setName] = useState(props.project.name ?? folderName(props.project.path));
  const [access, setAccess] = useState<Access>(props.project.access ?? "workspace");
  const save = useAction(async () => {
    const value: engine.Mutations["project"] = { path: props.project.path, name: name.trim(), access };
    if (props.project.id) value.id = props.project.id;
    await operate("project", value);
    props.onClose();
  });
  return (
    <Dialog title={props.project.id ? "Edit project" : "Add project"} onClose={props.onClose}>
      <form
        onSubmit={(event) => {
          event.preventDefault();
          void save.run();
        }}
      >
        <p class="muted project-path">{props.project.path}</p>
        <label class="field">
          <span>Name</span>
          <input value={name} maxLength={100} autoFocus onInput={(event) => setName(event.currentTarget.value)} />
        </label>
        <AccessChoice value={access} onChange={setAccess} />
        <ErrorText text={save.error} />
        <FormActions onCancel={props.onClose} disabled={save.busy || !name.trim()} />
      </form>
    </Dialog>
  );
}

/** A new chat in the project, chosen. */
/**
 * Makes a chat and opens it. What is typed while it is made goes to its
 * composer, which then takes the focus (a space would press "New chat" again).
 */
export async function startChat(projectId: string | null): Promise<void> {
  holdKeys();
  try {
    const value: engine.Mutations["chat-create"] = {};
    if (projectId) value.projectId = projectId;
    const answer = await operate("chat-create", value);
    const id = answer.createdChatId ?? answer.activeChatId;
    if (id && answer.activeChatId !== id) await operate("chat-select", id);
    if (id) focusComposer(id);
  } finally {
    cancelFocus();
  }
}

export function Sidebar(props: { onSettings: () => void; onLimits: () => void }) {
  const state = view.value;
  const [form, setForm] = useState<(Partial<Project> & { path: string }) | null>(null);
  const [searching, setSearching] = useState(false);
  const act = useAction(async (run: () => Promise<unknown>) => run(), { overlap: true });
  // One function for every row's click, so that a row left as it was is skipped.
  const acting = useRef(act);
  acting.current = act;
  // The chosen chat's composer takes the focus as it is drawn, at once.
  const openChat = useCallback((id: string) => {
    focusComposer(id);
    void acting.current.run(() =>
      operate("chat-select", id).catch((failure) => {
        cancelFocus(id);
        throw failure;
      }),
    );
  }, []);
  const removal = useRemoval(
    (project: Project) => ({ title: "Remove project", text: `Remove “${project.name}” from Wrenhollow? Its folder stays as it is.`, action: "Remove" }),
    async (project: Project) => {
      const before = (view.peek()?.chats ?? []).map((chat) => chat.id);
      const answer = await operate("project-delete", project.id);
      // The drafts of the chats that went with it go too: none of their text stays behind.
      if (!Array.isArray(answer.chats)) return;
      const left = new Set(answer.chats.map((chat) => chat.id));
      for (const id of before) if (!left.has(id)) setDraft(id, { text: "", pasted: [] });
    },
  );
  // One chat at a time: the rows' shared action lets its runs overlap.
  const making = useAction(() => startChat(view.peek()?.activeProjectId ?? null));
  if (!state) return null;
  const activeProject = state.projects.find((project) => project.id === state.activeProjectId) ?? null;
  const chats = visibleChats(state, state.activeProjectId).slice().reverse();

  const addProject = () =>
    act.run(async () => {
      const path = await engine.pickDirectory();
      if (path) setForm({ path });
    });

  const newChat = () => making.run();

  return (
    <nav class="sidebar" aria-label="Projects and chats">
      <SearchChats onActive={setSearching} />
      {!searching && (
        <>
          <FoldHead fold="projectsExpanded" title="Projects">
            {state.projects.length > 0 && (
              <button type="button" onClick={() => void addProject()}>
                Add project
              </button>
            )}
          </FoldHead>
          {foldsOf(state.sidebar).projectsExpanded && state.projects.length > 0 && (
            <ul class="project-list">
              {state.projects.map((project) => {
                const active = project.id === state.activeProjectId;
                return (
                  <li key={project.id} class={active ? "project active" : "project"}>
                    <button
                      type="button"
                      class="project-open quiet"
                      aria-current={active ? "true" : undefined}
                      title={`${project.name}\n${project.path}`}
                      onClick={() => void act.run(() => operate("project-select", project.id))}
                    >
                      <span class="project-name">{project.name}</span>
                    </button>
                    {active && (
                      <MenuButton
                        label={`Actions for ${project.name}`}
                        items={[
                          { label: "History", run: () => toggleSidePanel("history") },
                          { label: "Git", run: () => toggleSidePanel("git") },
                          { label: "Edit…", run: () => setForm(project) },
                          { label: "Remove…", run: () => removal.ask(project) },
                        ]}
                      />
                    )}
                  </li>
                );
              })}
            </ul>
          )}
          {state.projects.length === 0 && (
            // No project: the next step stands where the chats would be.
            <div class="sidebar-start">
              <p class="muted sidebar-empty">Add a project folder to start.</p>
              <button type="button" class="primary" onClick={() => void addProject()}>
                Add project
              </button>
            </div>
          )}
          <ErrorText text={act.error || making.error} />
          {activeProject && (
            <>
              <div class="sidebar-head">
                <h2>Chats</h2>
                {/* With no chat open the main area holds the one "New chat". */}
                {activeChat.value && (
                  <button type="button" class="primary" onClick={() => void newChat()}>
                    New chat
                  </button>
                )}
              </div>
              <ChatList
                label={`Chats of ${activeProject.name}`}
                chats={chats}
                activeChatId={activeChat.value?.id ?? state.activeChatId}
                running={running.value}
                onOpen={openChat}
                empty="No chats yet."
              />
            </>
          )}
          <SkillsFold />
        </>
      )}
      <div class="sidebar-foot">
        <button type="button" onClick={props.onSettings}>
          Settings
        </button>
        <button type="button" onClick={props.onLimits}>
          Account limits
        </button>
        <UsageButton />
      </div>
      {form && <ProjectForm project={form} onClose={() => setForm(null)} />}
      {removal.shown}
    </nav>
  );
}
