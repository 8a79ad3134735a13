// One connection's folders as the engine lists them: folders open, files are
// chosen with a box. Only what a listing showed can be opened or chosen, so
// the way back up is the trail of folders opened to get here.
import type { ComponentChildren } from "preact";
import { useEffect, useLayoutEffect, useRef, useState } from "preact/hooks";
import { Name, withControlsShown } from "../../render";
import { useLoader } from "../../ui/action";
import { ErrorText } from "../../ui/ErrorText";
import { focusDropped } from "../../ui/row-focus";
import * as api from "./api";

interface Place {
  /** The folder's id as the engine gives it; none for the connection's root. */
  folder?: string;
  name: string;
}

export interface BrowserView {
  /** The folder shown, as the engine named it when it listed it. */
  folder: string | null;
  /** Lists the folder shown again. */
  reload: () => Promise<void>;
  selected: api.CloudEntry[];
  clear: () => void;
}

export function CloudBrowser(props: {
  connection: api.CloudConnection;
  /** The most files that may be chosen at once. */
  limit: number;
  /** The actions on the chosen files and on the folder shown. */
  actions: (view: BrowserView) => ComponentChildren;
}) {
  const { connection } = props;
  const [trail, setTrail] = useState<Place[]>([{ name: connection.name }]);
  const [listing, setListing] = useState<api.CloudListing | null>(null);
  const [chosen, setChosen] = useState<Map<string, api.CloudEntry>>(new Map());
  const here = trail[trail.length - 1]!;
  // The folder shown now, for a listing asked after an upload or a deletion that began in another.
  const shown = useRef(here);
  shown.current = here;
  // A folder opened while another still lists: the newest listing is the one kept.
  const load = useLoader(() => api.cloudList(connection.id, shown.current.folder), setListing);
  useEffect(() => {
    setChosen(new Map());
    setListing(null);
    void load.run();
  }, [connection.id, here.folder]);

  // Opening a folder, or going back up, takes away the control pressed: the focus goes to the folder's name.
  const current = useRef<HTMLSpanElement>(null);
  const moved = useRef(false);
  useLayoutEffect(() => {
    if (!moved.current || !focusDropped()) return;
    moved.current = false;
    current.current?.focus();
  }, [here, listing]);
  const go = (next: Place[]) => {
    moved.current = true;
    setTrail(next);
  };
  const open = (entry: api.CloudEntry) => go([...trail, { folder: entry.id, name: entry.name }]);
  const toggle = (entry: api.CloudEntry, on: boolean) => {
    const next = new Map(chosen);
    if (on) next.set(entry.id, entry);
    else next.delete(entry.id);
    setChosen(next);
  };
  const view: BrowserView = {
    folder: listing?.folder ?? null,
    reload: async () => {
      setChosen(new Map());
      await load.run();
    },
    selected: [...chosen.values()],
    clear: () => setChosen(new Map()),
  };
  const full = chosen.size >= props.limit;
  const folders = listing?.entries.filter((entry) => entry.folder) ?? [];
  const files = listing?.entries.filter((entry) => !entry.folder) ?? [];
  return (
    <div class="cloud-browser" role="group" aria-label={`Files of ${connection.name}`}>
      <nav class="cloud-trail" aria-label="Folders opened">
        {trail.map((place, index) =>
          index === trail.length - 1 ? (
            <span key={index} aria-current="location" tabIndex={-1} ref={current}>
              <Name text={place.name} />
            </span>
          ) : (
            <button key={index} type="button" class="quiet" onClick={() => go(trail.slice(0, index + 1))}>
              <Name text={place.name} />
            </button>
          ),
        )}
      </nav>
      <ErrorText text={load.error} />
      {load.busy && (
        <p class="muted" role="status">
          Listing…
        </p>
      )}
      {listing && listing.entries.length === 0 && <p class="muted">This folder is empty.</p>}
      {listing && listing.entries.length > 0 && (
        <ul class="cloud-entries" aria-label={`In ${withControlsShown(here.name)}`}>
          {folders.map((entry) => (
            <li key={entry.id} class="cloud-folder">
              <button type="button" class="quiet" aria-label={`Open ${withControlsShown(entry.name)}`} onClick={() => open(entry)}>
                <span aria-hidden="true">▸ </span>
                <Name text={entry.name} />
              </button>
            </li>
          ))}
          {files.map((entry) => (
            <li key={entry.id} class="cloud-file">
              <label>
                <input
                  type="checkbox"
                  checked={chosen.has(entry.id)}
                  disabled={full && !chosen.has(entry.id)}
                  onChange={(event) => toggle(entry, event.currentTarget.checked)}
                />
                <span class="cloud-name">
                  <Name text={entry.name} />
                </span>
                <span class="muted">{api.sizeText(entry.size)}</span>
              </label>
            </li>
          ))}
        </ul>
      )}
      {full && props.limit > 1 && <p class="muted">Up to {props.limit} files at a time.</p>}
      {props.actions(view)}
    </div>
  );
}
