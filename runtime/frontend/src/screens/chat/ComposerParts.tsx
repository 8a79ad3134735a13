// What the composer shows around its box: the attachments, the long pastes
// held beside it, how long the message is near the engine's limit, and why
// a draft is not kept across starts.
import { limitText, removePending, type Pending } from "../../state/attachments";
import { Name, withControlsShown } from "../../render";
import { MESSAGE_LIMIT, NEAR_LIMIT } from "./send";

export function Attachments(props: { chatId: string; list: Pending[] }) {
  return (
    <div class="composer-attachments">
      <ul class="attachment-list" aria-label="Attachments">
        {props.list.map((entry) => (
          <li key={entry.id} class={`attachment attachment-${entry.kind}`}>
            {entry.kind === "image" ? (
              entry.preview ? (
                <img src={entry.preview} alt={entry.name} />
              ) : (
                <span class="attachment-thumb" aria-hidden="true" />
              )
            ) : (
              <span class="attachment-icon" aria-hidden="true">
                TXT
              </span>
            )}
            <span class="attachment-name">
              <Name text={entry.name} />
            </span>
            <button
              type="button"
              class="quiet attachment-remove"
              aria-label={`Remove ${withControlsShown(entry.name)}`}
              onClick={() => removePending(props.chatId, entry.id)}
            >
              ×
            </button>
          </li>
        ))}
      </ul>
      <p class="muted attachment-limits">{limitText(props.list)} · images up to 15 MB, text files up to 2 MB</p>
    </div>
  );
}

const count = (value: number) => value.toLocaleString("en-US");

/** Pastes longer than a message can hold: each kept whole, with its size, and a way to drop it. */
export function PastedTexts(props: { list: string[]; onRemove: (at: number) => void }) {
  if (props.list.length === 0) return null;
  return (
    <ul class="composer-pasted" aria-label="Pasted texts">
      {props.list.map((text, at) => (
        <li key={at} class="attachment">
          <span class="attachment-icon" aria-hidden="true">
            TXT
          </span>
          <span class="attachment-name" title={`Pasted text, ${count(text.length)} characters`}>
            Pasted text, {count(text.length)} characters
          </span>
          <button type="button" class="quiet attachment-remove" aria-label={`Remove pasted text ${at + 1}`} onClick={() => props.onRemove(at)}>
            ×
          </button>
        </li>
      ))}
    </ul>
  );
}

export const LIMIT_ID = "composer-limit";

/** The message's length once it comes near the limit; past it, that it cannot be sent. */
export function LengthLine(props: { length: number }) {
  if (props.length <= NEAR_LIMIT) return null;
  const over = props.length > MESSAGE_LIMIT;
  return (
    <p id={LIMIT_ID} class={over ? "composer-limit error-text" : "composer-limit muted"}>
      {over
        ? `Too long to send: ${count(props.length)} of ${count(MESSAGE_LIMIT)} characters.`
        : `${count(props.length)} of ${count(MESSAGE_LIMIT)} characters.`}
    </p>
  );
}
