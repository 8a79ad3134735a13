// The project's memory: whether it learns from the chats, its records a
// page at a time, a search over them and the earlier chats, and each record
// edited or removed at the revision it was read. It reads again whenever
// the project's memory changes.
import { useEffect, useRef, useState } from "preact/hooks";
import { ErrorText } from "../../ui/ErrorText";
import { useAction, useLoader } from "../../ui/action";
import { useFocusReturn } from "../../ui/row-focus";
import { InlineForm } from "../../ui/form/InlineForm";
import { SettingBox } from "../../ui/form/SettingBox";
import type { PanelProps } from "../../ui/panel/props";
import { usePaged } from "../../ui/panel/paged";
import { Choice, named, PagedRows, PanelForm, useOnChange, useProjectChanges } from "../../ui/panel/parts";
import { DeleteButton } from "../../ui/Removal";
import * as memory from "./api";

const clip = (text: string, most = 60) => (text.length > most ? `${text.slice(0, most - 1)}…` : text);

/** A record's form; an edit is sent at the revision the record was read at. */
function MemoryForm(props: { projectId: string; record?: memory.MemoryRecord; others: memory.MemoryRecord[]; onDone: () => void }) {
  const { record } = props;
  const [draft, setDraft] = useState<memory.MemoryDraft>(() => ({
    text: record?.text ?? "",
    topic: record?.topic ?? "",
    kind: record?.kind ?? "fact",
    status: record?.status ?? "active",
    supersedesId: "",
  }));
  const revision = useRef(record?.revision).current;
  const set = (key: keyof memory.MemoryDraft) => (value: string) => setDraft((known) => ({ ...known, [key]: value }));
  const save = useAction(async () => {
    await memory.memorySave(props.projectId, draft, record?.id, revision);
    props.onDone();
  });
  const candidates = props.others.filter((other) => other.id !== record?.id && other.status === "active");
  return (
    <PanelForm label={record ? "Edit memory" : "New memory"} submit={record ? "Save" : "Add memory"} save={save} onCancel={props.onDone}>
      <label class="field">
        <span>Text</span>
        <textarea rows={3} value={draft.text} maxLength={4000} onInput={(event) => set("text")(event.currentTarget.value)} />
      </label>
      <label class="field">
        <span>Topic</span>
        <input value={draft.topic} maxLength={120} onInput={(event) => set("topic")(event.currentTarget.value)} />
      </label>
      <div class="work-choices">
        <Choice label="Kind" value={draft.kind} options={named(memory.MEMORY_KINDS)} onChange={set("kind")} />
        {record && <Choice label="Status" value={draft.status ?? "active"} options={named(memory.MEMORY_STATUSES)} onChange={set("status")} />}
      </div>
      {candidates.length > 0 && (
        <Choice
          label="Supersedes"
          value={draft.supersedesId ?? ""}
          options={[{ value: "", label: "Nothing" }, ...candidates.map((other) => ({ value: other.id, label: clip(other.text) }))]}
          onChange={set("supersedesId")}
        />
      )}
    </PanelForm>
  );
}

function MemoryRow(props: { projectId: string; record: memory.MemoryRecord; others: memory.MemoryRecord[] }) {
  const { record } = props;
  const [editing, setEditing] = useState(false);
  const edit = useRef<HTMLButtonElement>(null);
  useFocusReturn(editing, () => edit.current);
  const remove = useAction(() => memory.memoryDelete(props.projectId, record.id, record.revision));
  const name = clip(record.text, 40);
  return (
    <li class="side-item">
      {editing ? (
        <MemoryForm projectId={props.projectId} record={record} others={props.others} onDone={() => setEditing(false)} />
      ) : (
        <>
          <p class="work-text">{record.text}</p>
          <p class="muted">
            {[
              record.topic,
              record.kind,
              record.status,
              record.origin === "learned" && (record.source?.chatTitle ? `learned from ${record.source.chatTitle}` : "learned"),
            ]
              .filter(Boolean)
              .join(" · ")}
          </p>
          <div class="row">
            <button type="button" class="quiet" ref={edit} aria-label={`Edit ${name}`} onClick={() => setEditing(true)}>
              Edit
            </button>
            <DeleteButton
              name={`Delete ${name}`}
              title="Delete this memory?"
              text={`"${clip(record.text, 120)}" is forgotten and will not be learned again.`}
              disabled={remove.busy}
              onConfirm={() => void remove.run()}
            />
          </div>
        </>
      )}
      <ErrorText text={remove.error} />
    </li>
  );
}

function Search(props: { projectId: string; changes: number; others: memory.MemoryRecord[]; onClear: () => void; query: string }) {
  const [matches, setMatches] = useState<memory.MemoryMatch[] | null>(null);
  const search = useLoader(
    () => memory.memorySearch(props.projectId, props.query),
    (answer) => setMatches(answer.matches),
  );
  useEffect(() => {
    void search.run();
  }, [props.query, props.changes]);
  return (
    <section class="side-section" aria-labelledby="memory-results">
      <div class="side-item-head">
        <h3 id="memory-results" class="grow">
          Found for “{props.query}”
        </h3>
        <button type="button" class="quiet" onClick={props.onClear}>
          Clear search
        </button>
      </div>
      <ErrorText text={search.error} />
      {matches && matches.length === 0 && <p class="muted">Nothing found.</p>}
      <ul class="side-list" aria-label="Search results">
        {(matches ?? []).map((match) =>
          match.type === "project-memory" ? (
            <MemoryRow key={match.id} projectId={props.projectId} record={match} others={props.others} />
          ) : (
            <li key={`${match.chatId}:${match.messageId}:${match.content.slice(0, 20)}`} class="side-item">
              <p class="muted">From the chat {match.chatTitle}</p>
              <p class="work-text">{match.content}</p>
            </li>
          ),
        )}
      </ul>
    </section>
  );
}

export function MemoryPanel(props: PanelProps) {
  const projectId = props.project.id;
  const changes = useProjectChanges("project-memory-changed", projectId);
  const [learning, setLearning] = useState<boolean | null>(null);
  const [adding, setAdding] = useState(false);
  const opener = useRef<HTMLButtonElement>(null);
  useFocusReturn(adding, () => opener.current);
  const [draft, setDraft] = useState("");
  const [query, setQuery] = useState("");
  // Clear search takes its results away: the focus goes back to the search field.
  const records = useRef<HTMLElement>(null);
  useFocusReturn(query !== "", () => records.current?.querySelector<HTMLInputElement>(".side-inline input"));
  // The setting comes with the list's first page. Reading it by itself would
  // announce a change of the memory, which reads the list again: it is only
  // written here. A page read that began before a change of the setting
  // finished may carry the old value: the change's own answer holds.
  const writes = useRef(0);
  const learn = async (on: boolean) => {
    writes.current += 1;
    try {
      setLearning((await memory.memoryLearning(projectId, on)).learning);
    } finally {
      writes.current += 1;
    }
  };
  const list = usePaged(
    async (offset) => {
      const seen = writes.current;
      const page = await memory.memoryList(projectId, offset);
      if (offset === 0 && seen === writes.current) setLearning(page.settings.learning);
      return { rows: page.records, nextOffset: page.nextOffset, total: page.total };
    },
    (record: memory.MemoryRecord) => record.id,
    // The engine decides how many records a page holds.
    1,
    [projectId],
  );
  useOnChange(changes, () => void list.reload());
  return (
    <>
      <section class="side-section" aria-labelledby="memory-learning">
        <h3 id="memory-learning">Learning</h3>
        <SettingBox label="Learn from this project's chats" checked={learning} onChange={learn} />
      </section>
      <section class="side-section" aria-labelledby="memory-records" ref={records}>
        <div class="side-item-head">
          <h3 id="memory-records" class="grow">
            Records
          </h3>
          <button type="button" ref={opener} aria-expanded={adding} onClick={() => setAdding(!adding)}>
            New memory
          </button>
        </div>
        {adding && <MemoryForm projectId={projectId} others={list.rows} onDone={() => setAdding(false)} />}
        <InlineForm label="Search memory" value={draft} onInput={setDraft} maxLength={500} action="Search" onSubmit={() => setQuery(draft.trim())} />
      </section>
      {query ? (
        <Search
          projectId={projectId}
          query={query}
          changes={changes}
          others={list.rows}
          onClear={() => {
            setQuery("");
            setDraft("");
          }}
        />
      ) : (
        <section class="side-section" aria-label="All records">
          <PagedRows list={list} label="Memory records" noun="records" empty="Nothing remembered yet.">
            {(record) => <MemoryRow key={record.id} projectId={projectId} record={record} others={list.rows} />}
          </PagedRows>
        </section>
      )}
    </>
  );
}
