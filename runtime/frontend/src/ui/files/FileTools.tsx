// The small controls where the chat shows a file: an output the assistant
// changed (open it with a program, show it in the file manager) and an
// attached text (open its copy with a program; an Edit copy from cloud
// storage is published back from here).
import type { ComponentType } from "preact";
import { useEffect, useRef, useState } from "preact/hooks";
import { call } from "../../api/bridge";
import type { FileChange, FileRecord } from "../../api/types";
import { withControlsShown } from "../../render";
import { useAction } from "../action";
import { ErrorText } from "../ErrorText";
import { loadable, LoadingState, useLoadable } from "../lazy";
import type { OpenTarget } from "./api";
import "./files.css";

interface MenuProps {
  target: OpenTarget;
  name: string;
  onDone: (text: string) => void;
  onClose: () => void;
}

const menuCode = loadable<ComponentType<MenuProps>>(() => import("./OpenWithMenu").then((module) => module.OpenWithMenu));

/** A control's name with the file it acts on: what it shows, then the file. */
const named = (text: string, name: string) => `${text} (${name})`;

function OpenWith(props: { target: OpenTarget; name: string; onDone: (text: string) => void }) {
  const [open, setOpen] = useState(false);
  const loading = useLoadable(menuCode, open);
  const Menu = open ? loading.value : null;
  const opener = useRef<HTMLButtonElement>(null);
  // The menu's buttons leave with it: the focus goes back to the button that opened it.
  const close = () => {
    setOpen(false);
    opener.current?.focus();
  };
  const toggle = () => (loading.error ? loading.retry() : setOpen(!open));
  return (
    <span class="open-with">
      <button type="button" ref={opener} class="quiet" aria-expanded={Menu !== null} aria-label={named("Open with…", props.name)} onClick={toggle}>
        Open with…
      </button>
      {Menu && <Menu target={props.target} name={props.name} onDone={props.onDone} onClose={close} />}
      {open && <LoadingState loading={loading} quiet />}
    </span>
  );
}

/** Beside a changed file: open it with a program, or show it in the file manager. */
export function OutputTools(props: { chatId: string; change: FileChange }) {
  const { change } = props;
  const [said, setSaid] = useState("");
  const name = change.path ? withControlsShown(change.path) : "the file";
  const reveal = useAction(async () => {
    await call("output-reveal", { chatId: props.chatId, changeId: String(change.id) });
    setSaid(`${name} is shown in the file manager.`);
  });
  if (change.id == null || change.status === "deleted") return null;
  return (
    <span class="file-tools">
      <OpenWith target={{ chatId: props.chatId, changeId: String(change.id) }} name={name} onDone={setSaid} />
      <button type="button" class="quiet" aria-label={named("Show in folder", name)} disabled={reveal.busy} onClick={() => void reveal.run()}>
        Show in folder
      </button>
      {said && (
        <span class="muted" role="status">
          {said}
        </span>
      )}
      <ErrorText text={reveal.error} />
    </span>
  );
}

interface CloudMember {
  connectionId?: string;
  linkId?: string;
  mode?: string;
}

/** An Edit copy from cloud storage: when it was last published, and publishing it again. */
function Publish(props: { chatId: string; id: string; name: string }) {
  const [publishedAt, setPublishedAt] = useState<string | null>(null);
  const [gone, setGone] = useState("");
  const [said, setSaid] = useState("");
  useEffect(() => {
    let live = true;
    call<{ publishedAt: string | null }>("cloud-link-lookup", { chatId: props.chatId, id: props.id }).then(
      (link) => live && setPublishedAt(link.publishedAt),
      (failure) => live && setGone((failure as Error).message),
    );
    return () => {
      live = false;
    };
  }, [props.chatId, props.id]);
  const publish = useAction(async () => {
    setSaid("");
    const answer = await call<{ published: boolean; name: string }>("cloud-publish", { chatId: props.chatId, id: props.id });
    setSaid(`${withControlsShown(answer.name)} published.`);
    const link = await call<{ publishedAt: string | null }>("cloud-link-lookup", { chatId: props.chatId, id: props.id });
    setPublishedAt(link.publishedAt);
  });
  if (gone) return <span class="muted">{gone}</span>;
  const label = publish.busy ? "Publishing…" : "Publish";
  return (
    <>
      <button type="button" class="quiet" aria-label={named(label, props.name)} disabled={publish.busy} onClick={() => void publish.run()}>
        {label}
      </button>
      {(said || publishedAt) && (
        <span class="muted" role="status">
          {said || `Published ${new Date(publishedAt!).toLocaleString()}`}
        </span>
      )}
      <ErrorText text={publish.error} />
    </>
  );
}

/** Beside an attached text: open its copy with a program; an Edit copy from cloud storage publishes back. */
export function AttachmentTools(props: { chatId: string; record: FileRecord; name: string }) {
  const { record } = props;
  const [said, setSaid] = useState("");
  const cloud = record.cloud as CloudMember | undefined;
  const edit = cloud?.mode === "edit";
  return (
    <span class="file-tools">
      {!cloud && <OpenWith target={{ chatId: props.chatId, attachmentId: record.id }} name={props.name} onDone={setSaid} />}
      {edit && <Publish chatId={props.chatId} id={record.id} name={props.name} />}
      {said && (
        <span class="muted" role="status">
          {said}
        </span>
      )}
    </span>
  );
}
