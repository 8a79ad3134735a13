// A provider's install page, opened in the person's browser.
import { useAction } from "../action";
import { ErrorText } from "../ErrorText";
import { setupHelp } from "./api";

/** The kinds whose install page the engine knows. */
const GUIDES = new Set(["codex", "ollama", "zeredazad", "claude-code"]);

export function SetupHelp(props: { id: string; name: string }) {
  const open = useAction(() => setupHelp(props.id));
  if (!GUIDES.has(props.id)) return null;
  return (
    <>
      <button type="button" class="quiet" aria-label={`How to install ${props.name}`} disabled={open.busy} onClick={() => void open.run()}>
        How to install
      </button>
      <ErrorText text={open.error} />
    </>
  );
}
