// About Wrenhollow: its version, the machine it runs on, and the memory the
// program and the local model take, read when the panel opens and on Refresh.
import { useEffect, useState } from "preact/hooks";
import { view } from "../../state/workspace";
import { ErrorText } from "../../ui/ErrorText";
import { useAction } from "../../ui/action";
import { bytesText, tokensText } from "./figures";
import { hostInfo, metrics, type HostInfo, type Metrics } from "./api";
import "./about.css";

/** The host's figures as label and text, in a fixed order; what it does not say is left out. */
export function hostRows(host: HostInfo): [string, string][] {
  const rows: [string, string][] = [];
  const text = (value: unknown) => (typeof value === "string" && value.trim() ? value : null);
  const system = [text(host.os), text(host.version)].filter(Boolean).join(" ");
  if (system) rows.push(["System", system]);
  if (text(host.architecture)) rows.push(["Architecture", host.architecture!]);
  if (text(host.shell)) rows.push(["Shell", host.shell!]);
  if (Array.isArray(host.tools)) {
    const tools = host.tools.filter((tool): tool is string => typeof tool === "string");
    rows.push(["Tools found", tools.length ? tools.join(", ") : "None"]);
  }
  return rows;
}

/** The memory figures as label and text. */
export function memoryRows(figures: Metrics): [string, string][] {
  const rows: [string, string][] = [[`Wrenhollow (${figures.memoryLabel})`, bytesText(figures.appBytes)]];
  if (typeof figures.hostTotal === "number") {
    const total = bytesText(figures.hostTotal);
    rows.push(["This computer", typeof figures.hostUsed === "number" ? `${bytesText(figures.hostUsed)} of ${total} in use` : `${total} in all`]);
  }
  const model = figures.modelMemory;
  if (model) {
    rows.push(["Local model", bytesText(model.bytes)]);
    if (model.vram !== null) rows.push(["Local model on the graphics card", bytesText(model.vram)]);
    if (model.contextWindow !== null) rows.push(["Local model's context window", `${tokensText(model.contextWindow)} tokens`]);
  } else rows.push(["Local model", "None loaded"]);
  return rows;
}

function Figures(props: { label: string; rows: [string, string][] }) {
  return (
    <dl class="about-figures" aria-label={props.label}>
      {props.rows.map(([term, value]) => (
        <div key={term}>
          <dt>{term}</dt>
          <dd>{value}</dd>
        </div>
      ))}
    </dl>
  );
}

export function AboutPanel() {
  const [host, setHost] = useState<HostInfo | null>(null);
  const [figures, setFigures] = useState<Metrics | null>(null);
  const read = useAction(async () => {
    const [machine, memory] = await Promise.all([hostInfo(), metrics()]);
    setHost(machine);
    setFigures(memory);
  });
  useEffect(() => {
    void read.run();
  }, []);
  const version = view.value?.appVersion;
  return (
    <section class="about-panel" aria-labelledby="about-title">
      <h3 id="about-title">About Wrenhollow</h3>
      <Figures label="Version" rows={[["Version", version || "Unknown"]]} />
      <ErrorText text={read.error} />
      {!host && !read.error && <p class="muted">Reading…</p>}
      {host && (
        <>
          <h4>This computer</h4>
          <Figures label="Host" rows={hostRows(host)} />
        </>
      )}
      {figures && (
        <>
          <h4>Memory</h4>
          <Figures label="Memory" rows={memoryRows(figures)} />
          <p class="muted">{figures.memoryScope}</p>
        </>
      )}
      <div class="dialog-actions">
        <button type="button" disabled={read.busy} onClick={() => void read.run()}>
          {read.busy ? "Reading…" : "Refresh figures"}
        </button>
      </div>
    </section>
  );
}
