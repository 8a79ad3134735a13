// Git for the open project: its working files staged and committed, its
// branches, the remote, the log; and the hosting connections Git works
// through, with the author's identity and cloning.
import { useEffect, useState } from "preact/hooks";
import { ErrorText } from "../../ui/ErrorText";
import { useAction } from "../../ui/action";
import type { PanelProps } from "../../ui/panel/props";
import * as git from "./api";
import { gitBlock } from "./GitReadiness";
import { Hosting } from "./Hosting";
import { WorkingCopy } from "./WorkingCopy";

export function GitPanel(props: PanelProps) {
  const [state, setState] = useState<git.GitState | null>(null);
  const load = useAction(async () => setState(await git.gitState()));
  useEffect(() => {
    void load.run();
  }, []);
  const key = `${state?.enabled ?? ""}:${String(props.project.gitProviderId ?? "")}`;
  return (
    <>
      <ErrorText text={load.error} />
      {state && <WorkingCopy readAgain={key} project={props.project} blocked={gitBlock(state, props.project)} />}
      {state && <Hosting project={props.project} state={state} onState={setState} />}
    </>
  );
}
