// The access a project grants the assistant, or a chat narrows it to: each
// level with a plain line on what it allows.
import { useId } from "preact/hooks";
import type { Access } from "../api/types";
import "./access.css";

interface Level<V extends string> {
  value: V;
  label: string;
  line: string;
}

export const ACCESS_LEVELS: Level<Access>[] = [
  { value: "read", label: "Read only", line: "Reads and searches the files; changes nothing and runs no command." },
  { value: "ask", label: "Ask before changes", line: "Asks you before each change to a file and each command." },
  { value: "workspace", label: "Change files in the folder", line: "Changes files in the folder on its own; asks before each command." },
  { value: "full", label: "Full access", line: "Changes files and runs commands without asking." },
];

const INHERIT: Level<"inherit"> = { value: "inherit", label: "As the project", line: "The project's level; a chat never goes beyond it." };

/** The levels as radios; `inherit` offers the project's own level first. */
export function AccessChoice<V extends string>(props: { value: V; onChange: (value: V) => void; inherit?: boolean }) {
  const id = useId();
  const levels = (props.inherit ? [INHERIT, ...ACCESS_LEVELS] : ACCESS_LEVELS) as Level<V>[];
  return (
    <fieldset class="access-choice" role="radiogroup" aria-labelledby={`${id}-legend`}>
      <legend id={`${id}-legend`}>Access</legend>
      {levels.map((level) => (
        <div key={level.value} class="access-level">
          <label class="row">
            <input
              type="radio"
              name={id}
              value={level.value}
              checked={props.value === level.value}
              aria-describedby={`${id}-${level.value}`}
              onChange={() => props.onChange(level.value)}
            />
            {level.label}
          </label>
          <p id={`${id}-${level.value}`} class="muted">
            {level.line}
          </p>
        </div>
      ))}
    </fieldset>
  );
}
