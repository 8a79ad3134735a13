// A setting's checkbox: it shows the person's choice while the engine takes
// it, then what the engine says; the engine's refusal shows below it.
import { useState } from "preact/hooks";
import { ErrorText } from "../ErrorText";
import { useAction } from "../action";

export function SettingBox(props: { label: string; checked: boolean | null; onChange: (on: boolean) => Promise<unknown> }) {
  const [asked, setAsked] = useState<boolean | null>(null);
  const change = useAction(async (on: boolean) => {
    setAsked(on);
    try {
      await props.onChange(on);
    } finally {
      setAsked(null);
    }
  });
  return (
    <>
      <label class="row">
        <input
          type="checkbox"
          checked={asked ?? props.checked ?? false}
          disabled={props.checked === null || change.busy}
          onChange={(event) => void change.run(event.currentTarget.checked)}
        />
        <span>{props.label}</span>
      </label>
      <ErrorText text={change.error} />
    </>
  );
}
