// The project's work board: its Action Items listed by status, searched and
// paged, each opened, edited and deleted at the revision it was read; and
// the review reports that filed them, closed or reopened, exported and
// deleted. Both lists read again when the board changes.
import { useEffect, useRef, useState } from "preact/hooks";
import { Name } from "../../render";
import { ErrorText } from "../../ui/ErrorText";
import { useAction, useLoader } from "../../ui/action";
import { useFocusReturn } from "../../ui/row-focus";
import { InlineForm } from "../../ui/form/InlineForm";
import type { PanelProps } from "../../ui/panel/props";
import * as work from "./api";
import { usePaged } from "../../ui/panel/paged";
import { Choice, named, PagedRows, PanelForm, useOnChange, useProjectChanges } from "../../ui/panel/parts";
import { DeleteButton } from "../../ui/Removal";
import "./work.css";

const PAGE = 20;

const FILTERS = [{ value: "active", label: "Active" }, { value: "all", label: "All" }, ...named(work.ITEM_STATUSES, work.statusLabel)];

function Tags(props: { entry: { severity: string; status: string; kind: string } }) {
  return (
    <span class="work-tags">
      <span class="work-tag">{props.entry.severity}</span>
      <span class="work-tag">{work.statusLabel(props.entry.status)}</span>
      <span class="work-tag">{props.entry.kind}</span>
    </span>
  );
}

function Text(props: { label: string; value: string; onInput: (value: string) => void; long?: boolean; maxLength: number }) {
  return (
    <label class="field">
      <span>{props.label}</span>
      {props.long ? (
        <textarea rows={3} value={props.value} maxLength={props.maxLength} onInput={(event) => props.onInput(event.currentTarget.value)} />
      ) : (
        <input value={props.value} maxLength={props.maxLength} onInput={(event) => props.onInput(event.currentTarget.value)} />
      )}
    </label>
  );
}

type Draft = Required<
  Pick<work.ItemPatch, "title" | "kind" | "category" | "severity" | "details" | "suggestedFix" | "acceptance" | "status" | "resolution" | "note">
>;

const draftOf = (item: work.Item): Draft => ({
  title: item.title,
  kind: item.kind,
  category: item.category,
  severity: item.severity,
  details: item.details,
  suggestedFix: item.suggestedFix,
  acceptance: item.acceptance,
  status: item.status,
  resolution: item.resolution,
  note: "",
});

/** What the draft changes of `item`: only those fields go to the engine. */
export function itemPatch(item: work.Item, draft: Draft): work.ItemPatch {
  const patch: work.ItemPatch = {};
  const before = draftOf(item);
  for (const key of Object.keys(draft) as (keyof Draft)[]) {
    if (draft[key] !== before[key]) patch[key] = key === "title" ? draft[key].trim() : draft[key];
  }
  return patch;
}

/** The item's form, kept at the revision it was opened at: a change made meanwhile is refused by the engine. */
function ItemForm(props: { projectId: string; item: work.Item; onDone: () => void }) {
  const { item } = props;
  const [draft, setDraft] = useState<Draft>(() => draftOf(item));
  const revision = useRef(item.revision).current;
  const set = (key: keyof Draft) => (value: string) => setDraft((known) => ({ ...known, [key]: value }));
  const save = useAction(async () => {
    await work.workUpdate(props.projectId, item.ref, revision, itemPatch(item, draft));
    props.onDone();
  });
  return (
    <PanelForm label={`Edit ${item.ref}`} submit="Save" save={save} onCancel={props.onDone}>
      <Text label="Title" value={draft.title} onInput={set("title")} maxLength={180} />
      <div class="work-choices">
        <Choice label="Status" value={draft.status} options={named(work.ITEM_STATUSES, work.statusLabel)} onChange={set("status")} />
        <Choice label="Kind" value={draft.kind} options={named(work.ITEM_KINDS)} onChange={set("kind")} />
        <Choice label="Severity" value={draft.severity} options={named(work.SEVERITIES)} onChange={set("severity")} />
      </div>
      <Text label="Category" value={draft.category} onInput={set("category")} maxLength={80} />
      <Text label="Details" value={draft.details} onInput={set("details")} long maxLength={6000} />
      <Text label="Acceptance checks" value={draft.acceptance} onInput={set("acceptance")} long maxLength={4000} />
      <Text label="Suggested fix" value={draft.suggestedFix} onInput={set("suggestedFix")} long maxLength={4000} />
      <Text label="Resolution" value={draft.resolution} onInput={set("resolution")} long maxLength={4000} />
      <Text label="Note for the history" value={draft.note} onInput={set("note")} maxLength={4000} />
    </PanelForm>
  );
}

function Section(props: { title: string; text: string }) {
  if (!props.text) return null;
  return (
    <>
      <h4 class="work-label">{props.title}</h4>
      <p class="work-text">{props.text}</p>
    </>
  );
}

function ItemDetail(props: { projectId: string; entry: work.ItemEntry; changes: number }) {
  const { entry } = props;
  const [item, setItem] = useState<work.Item | null>(null);
  const [editing, setEditing] = useState(false);
  const edit = useRef<HTMLButtonElement>(null);
  useFocusReturn(editing, () => edit.current);
  const load = useLoader(() => work.workGet(props.projectId, entry.ref), setItem);
  const remove = useAction(async () => {
    if (item) await work.workDelete(props.projectId, item.ref, item.revision);
  });
  useEffect(() => {
    void load.run();
  }, [props.changes]);
  if (!item) return load.error ? <ErrorText text={load.error} /> : <p class="muted">Loading…</p>;
  return (
    <div class="work-detail" role="region" aria-label={`Details of ${item.ref}`}>
      <ErrorText text={load.error || remove.error} />
      {editing ? (
        <ItemForm
          projectId={props.projectId}
          item={item}
          onDone={() => {
            setEditing(false);
            void load.run();
          }}
        />
      ) : (
        <>
          <p class="muted">
            {item.category} · revision {item.revision} · updated {new Date(item.updatedAt).toLocaleString()}
          </p>
          <Section title="Details" text={item.details} />
          <Section title="Acceptance checks" text={item.acceptance} />
          <Section title="Suggested fix" text={item.suggestedFix} />
          <Section title="Resolution" text={item.resolution} />
          {item.evidence.length > 0 && (
            <>
              <h4 class="work-label">Evidence</h4>
              <ul class="work-evidence">
                {item.evidence.map((each, index) => (
                  <li key={index} class="side-code">
                    <Name
                      text={[each.path ?? each.source, each.line && (each.endLine ? `${each.line}–${each.endLine}` : each.line)].filter(Boolean).join(":")}
                    />
                    {each.quote && <span class="muted"> {each.quote}</span>}
                  </li>
                ))}
              </ul>
            </>
          )}
          {item.history && item.history.length > 0 && (
            <details>
              <summary>History ({item.history.length})</summary>
              <ul class="work-evidence" aria-label={`History of ${item.ref}`}>
                {item.history.map((each) => (
                  <li key={each.id}>
                    <span class="muted">{new Date(each.at).toLocaleString()}</span> {each.actor}: {each.kind.replace(/_/g, " ")}
                    {each.note && ` — ${each.note}`}
                  </li>
                ))}
              </ul>
            </details>
          )}
          <div class="row">
            <button type="button" ref={edit} aria-label={`Edit ${item.ref}`} onClick={() => setEditing(true)}>
              Edit
            </button>
            <DeleteButton
              class="danger"
              name={`Delete ${item.ref}`}
              title={`Delete ${item.ref}?`}
              text={`"${item.title}" and its history leave the board.`}
              disabled={remove.busy}
              onConfirm={() => void remove.run()}
            />
          </div>
        </>
      )}
    </div>
  );
}

function ItemRow(props: { projectId: string; entry: work.ItemEntry; changes: number }) {
  const { entry } = props;
  const [open, setOpen] = useState(false);
  return (
    <li class="side-item">
      <div class="side-item-head">
        <button type="button" class="quiet grow" aria-expanded={open} onClick={() => setOpen(!open)}>
          <span class="side-code">{entry.ref}</span> {entry.title}
        </button>
        <Tags entry={entry} />
      </div>
      {!open && entry.preview && <p class="muted work-preview">{entry.preview}</p>}
      {open && <ItemDetail projectId={props.projectId} entry={entry} changes={props.changes} />}
    </li>
  );
}

function NewItem(props: { projectId: string; onAdded: (ref: string) => void; onClose: () => void }) {
  const [title, setTitle] = useState("");
  const [kind, setKind] = useState("task");
  const [severity, setSeverity] = useState("P2");
  const [details, setDetails] = useState("");
  const add = useAction(async () => {
    const item = await work.workSave(props.projectId, { title: title.trim(), kind, severity, details });
    props.onAdded(item.ref);
  });
  return (
    <PanelForm label="New item" submit="Add item" save={add} onCancel={props.onClose}>
      <Text label="Title" value={title} onInput={setTitle} maxLength={180} />
      <div class="work-choices">
        <Choice label="Kind" value={kind} options={named(work.ITEM_KINDS)} onChange={setKind} />
        <Choice label="Severity" value={severity} options={named(work.SEVERITIES)} onChange={setSeverity} />
      </div>
      <Text label="Details" value={details} onInput={setDetails} long maxLength={6000} />
    </PanelForm>
  );
}

function Items(props: { projectId: string; changes: number }) {
  const { projectId } = props;
  const [status, setStatus] = useState<work.StatusFilter>("active");
  const [draft, setDraft] = useState("");
  const [query, setQuery] = useState("");
  const [adding, setAdding] = useState(false);
  const opener = useRef<HTMLButtonElement>(null);
  useFocusReturn(adding, () => opener.current);
  const [said, setSaid] = useState("");
  const list = usePaged(
    async (offset, count) => {
      const page = await work.workList(projectId, query, status, offset, Math.max(count, PAGE));
      return { rows: page.items, nextOffset: page.nextOffset, total: page.total };
    },
    (entry: work.ItemEntry) => entry.ref,
    PAGE,
    [projectId, query, status],
  );
  useOnChange(props.changes, () => void list.reload());
  return (
    <section class="side-section" aria-labelledby="work-items">
      <div class="side-item-head">
        <h3 id="work-items" class="grow">
          Action Items
        </h3>
        <button type="button" ref={opener} aria-expanded={adding} onClick={() => setAdding(!adding)}>
          New item
        </button>
      </div>
      {adding && (
        <NewItem
          projectId={projectId}
          onClose={() => setAdding(false)}
          onAdded={(ref) => {
            setAdding(false);
            setSaid(`Added ${ref}.`);
          }}
        />
      )}
      {said && (
        <p role="status" class="muted">
          {said}
        </p>
      )}
      <div class="work-choices">
        <Choice label="Show" value={status} options={FILTERS} onChange={(value) => setStatus(value as work.StatusFilter)} />
      </div>
      <InlineForm label="Search items" value={draft} onInput={setDraft} maxLength={500} action="Search" onSubmit={() => setQuery(draft.trim())} />
      <PagedRows list={list} label="Action Items" noun="items" empty={query ? "No item matches." : "No items."}>
        {(entry) => <ItemRow key={entry.ref} projectId={projectId} entry={entry} changes={props.changes} />}
      </PagedRows>
    </section>
  );
}

function ReportDetail(props: { projectId: string; report: work.Report; changes: number }) {
  const [items, setItems] = useState<work.Item[] | null>(null);
  const load = useLoader(
    () => work.workReport(props.projectId, props.report.id),
    (answer) => setItems(answer.items),
  );
  useEffect(() => {
    void load.run();
  }, [props.changes]);
  return (
    <div class="work-detail" role="region" aria-label={`Details of ${props.report.ref}`}>
      <ErrorText text={load.error} />
      <p class="work-text">{props.report.summary}</p>
      {items && (
        <ul class="work-evidence" aria-label={`Items of ${props.report.ref}`}>
          {items.map((item) => (
            <li key={item.ref}>
              <span class="side-code">{item.ref}</span> {item.title} <span class="muted">({work.statusLabel(item.status)})</span>
            </li>
          ))}
        </ul>
      )}
      {items?.length === 0 && <p class="muted">No findings.</p>}
    </div>
  );
}

function ReportRow(props: { projectId: string; report: work.Report; changes: number }) {
  const { report } = props;
  const [open, setOpen] = useState(false);
  const [said, setSaid] = useState("");
  const act = useAction(async (what: "status" | "export" | "delete", status?: "open" | "closed") => {
    setSaid("");
    if (what === "status" && status) await work.workReportStatus(props.projectId, report.id, status);
    if (what === "delete") await work.workReportDelete(props.projectId, report.id);
    if (what === "export") {
      const answer = await work.workExport(props.projectId, report.id);
      if (answer.saved) setSaid("Saved.");
    }
  });
  return (
    <li class="side-item">
      <div class="side-item-head">
        <button type="button" class="quiet grow" aria-expanded={open} onClick={() => setOpen(!open)}>
          <span class="side-code">{report.ref}</span> {report.title}
        </button>
        <select
          aria-label={`Status of ${report.ref}`}
          value={report.status}
          disabled={act.busy}
          onChange={(event) => void act.run("status", event.currentTarget.value as "open" | "closed")}
        >
          <option value="open">Open</option>
          <option value="closed">Closed</option>
        </select>
      </div>
      <p class="muted">{new Date(report.createdAt).toLocaleString()}</p>
      {open && <ReportDetail projectId={props.projectId} report={report} changes={props.changes} />}
      <div class="row">
        <button type="button" class="quiet" aria-label={`Export ${report.ref}`} disabled={act.busy} onClick={() => void act.run("export")}>
          Export
        </button>
        <DeleteButton
          name={`Delete ${report.ref}`}
          title={`Delete ${report.ref}?`}
          text={`The report "${report.title}" leaves the board; its items stay.`}
          disabled={act.busy}
          onConfirm={() => void act.run("delete")}
        />
        {said && (
          <span role="status" class="muted">
            {said}
          </span>
        )}
      </div>
      <ErrorText text={act.error} />
    </li>
  );
}

function Reports(props: { projectId: string; changes: number }) {
  const { projectId } = props;
  const [draft, setDraft] = useState("");
  const [query, setQuery] = useState("");
  const list = usePaged(
    async (offset, count) => {
      const page = await work.workReports(projectId, query, offset, Math.max(count, PAGE));
      return { rows: page.reports, nextOffset: page.nextOffset, total: page.total };
    },
    (report: work.Report) => report.id,
    PAGE,
    [projectId, query],
  );
  useOnChange(props.changes, () => void list.reload());
  return (
    <section class="side-section" aria-labelledby="work-reports">
      <h3 id="work-reports">Reports</h3>
      <InlineForm label="Search reports" value={draft} onInput={setDraft} maxLength={500} action="Search" onSubmit={() => setQuery(draft.trim())} />
      <PagedRows list={list} label="Reports" noun="reports" empty={query ? "No report matches." : "No reports."}>
        {(report) => <ReportRow key={report.id} projectId={projectId} report={report} changes={props.changes} />}
      </PagedRows>
    </section>
  );
}

export function WorkPanel(props: PanelProps) {
  const changes = useProjectChanges("project-work-updated", props.project.id);
  return (
    <>
      <Items projectId={props.project.id} changes={changes} />
      <Reports projectId={props.project.id} changes={changes} />
    </>
  );
}
