// The open-with menu: the editors installed on this computer, the system's
// own picker, and a fresh look for editors installed since. Loaded when the
// person first opens one.
import { useEffect, useRef, useState } from "preact/hooks";
import { useAction } from "../action";
import { ErrorText } from "../ErrorText";
import * as api from "./api";

export function OpenWithMenu(props: { target: api.OpenTarget; name: string; onDone: (text: string) => void; onClose: () => void }) {
  const [applications, setApplications] = useState<api.ListedApplication[] | null>(null);
  const menu = useRef<HTMLDivElement>(null);
  const list = useAction(async (refresh: boolean) => {
    setApplications((await api.openWithList(refresh)).applications);
  });
  const open = useAction(async (applicationId: string) => {
    const answer = await api.openWithOpen(props.target, applicationId);
    props.onDone(api.openedText(answer, props.name));
    props.onClose();
  });
  // The engine keeps its own listing, so asking each time costs no scan.
  useEffect(() => void list.run(false), []);
  useEffect(() => {
    menu.current?.querySelector<HTMLButtonElement>("button")?.focus();
  }, [applications === null]);
  return (
    <div
      ref={menu}
      class="open-with-menu"
      role="group"
      aria-label={`Open ${props.name} with`}
      onKeyDown={(event) => {
        if (event.key === "Escape") {
          event.stopPropagation();
          props.onClose();
        }
      }}
    >
      {list.busy && (
        <p class="muted" role="status">
          Looking for editors…
        </p>
      )}
      {applications && applications.length === 0 && <p class="muted">No editor found on this computer.</p>}
      {applications?.map((application) => (
        <button key={application.id} type="button" class="quiet" disabled={open.busy} onClick={() => void open.run(application.id)}>
          {application.icon.startsWith("data:image/") && <img src={application.icon} alt="" width={16} height={16} />}
          {application.name}
        </button>
      ))}
      <button type="button" class="quiet" disabled={open.busy} onClick={() => void open.run(api.DIFFERENT)}>
        Another application…
      </button>
      <button type="button" class="quiet" disabled={list.busy} onClick={() => void list.run(true)}>
        Look again for editors
      </button>
      <ErrorText text={list.error || open.error} />
    </div>
  );
}
