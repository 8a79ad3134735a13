// The composer's "Attach from cloud": opens the picker (loaded when first
// asked for), and once a staged Reference leaves the composer, sent or taken
// out, its temporary copy is let go (the engine fetches the file again when
// the chat reads it).
import type { ComponentType } from "preact";
import { useEffect, useState } from "preact/hooks";
import { call } from "../../api/bridge";
import { pending } from "../../state/attachments";
import { AttachWords } from "../../ui/AttachWords";
import { loadable, LoadingState, useLoadable } from "../../ui/lazy";

interface PickerProps {
  chatId: string;
  onStaged: (references: string[]) => void;
  onClose: () => void;
}

const pickerCode = loadable<ComponentType<PickerProps>>(() => import("../cloud/CloudPicker").then((module) => module.CloudPicker));

/** The staged References of each chat still waiting in its composer. */
const waiting = new Map<string, Set<string>>();

export function AttachFromCloud(props: { chatId: string }) {
  const { chatId } = props;
  const [open, setOpen] = useState(false);
  const loading = useLoadable(pickerCode, open);
  const Picker = open ? loading.value : null;
  const ids = (pending.value[chatId] ?? []).map((entry) => entry.id).join("\n");
  useEffect(() => {
    const held = waiting.get(chatId);
    if (!held || held.size === 0) return;
    const still = new Set(ids.split("\n"));
    const gone = [...held].filter((id) => !still.has(id));
    if (gone.length === 0) return;
    for (const id of gone) held.delete(id);
    void call("cloud-discard-temp", { chatId, ids: gone }).catch(() => undefined);
  }, [chatId, ids]);
  return (
    <>
      <button
        type="button"
        class="quiet"
        aria-haspopup="dialog"
        aria-label="Attach from cloud"
        onClick={() => (loading.error ? loading.retry() : setOpen(true))}
      >
        <AttachWords what="from cloud" />
      </button>
      {open && <LoadingState loading={loading} quiet />}
      {Picker && (
        <Picker
          chatId={chatId}
          onStaged={(references) => {
            const held = waiting.get(chatId) ?? new Set<string>();
            for (const id of references) held.add(id);
            waiting.set(chatId, held);
          }}
          onClose={() => setOpen(false)}
        />
      )}
    </>
  );
}
