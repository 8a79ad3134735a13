// A picture of a local development page, opened apart from the shared
// browser and added to the chat.
import { useState } from "preact/hooks";
import { takeAnswer } from "../../state/answer";
import { ErrorText } from "../../ui/ErrorText";
import { useAction } from "../../ui/action";
import * as api from "./api";

export function LocalPreview(props: { chatId: string }) {
  const [preview, setPreview] = useState("");
  const [previewDone, setPreviewDone] = useState("");
  const previewing = useAction(async () => {
    const answer = await api.browserPreview(props.chatId, preview.trim());
    takeAnswer(answer);
    const { value } = answer;
    setPreviewDone(`Added a picture of ${value.title || value.url} to the chat.`);
  });
  return (
    <form
      class="browser-preview"
      onSubmit={(event) => {
        event.preventDefault();
        setPreviewDone("");
        if (preview.trim()) void previewing.run();
      }}
    >
      <h3>Picture of a local page</h3>
      <div class="browser-bar">
        <input
          class="grow"
          type="text"
          aria-label="Local page address"
          placeholder="http://localhost:5173/"
          spellcheck={false}
          value={preview}
          onInput={(event) => setPreview((event.target as HTMLInputElement).value)}
        />
        <button type="submit" disabled={previewing.busy || !preview.trim()}>
          {previewing.busy ? "Taking…" : "Add to chat"}
        </button>
      </div>
      <ErrorText text={previewing.error} />
      {previewDone && (
        <p class="muted" role="status">
          {previewDone}
        </p>
      )}
    </form>
  );
}
