// A diff drawn as rows, its label naming the file; a line's control
// characters (direction controls above all) show as marks.
import type { DiffRow } from "./diff-rows";
import { Name } from "../../render";
import "./diff.css";

export function DiffView(props: { label: string; rows: DiffRow[]; note?: string }) {
  return (
    <pre class="side-diff" aria-label={props.label} tabIndex={0}>
      {props.rows.map((row, index) => (
        <div key={index} class={`side-diff-${row.kind}`}>
          {row.text ? <Name text={row.text} lines /> : " "}
        </div>
      ))}
      {props.rows.length === 0 && <div class="muted">No line changed.</div>}
      {props.note && <div class="muted">{props.note}</div>}
    </pre>
  );
}
