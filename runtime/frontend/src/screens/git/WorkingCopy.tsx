// The open project's working copy, read whole (its status, both diffs, its
// branches and its log) and read again after each operation that changes it;
// the drafts typed into it are kept while Git cannot run.
import { useLayoutEffect, useState } from "preact/hooks";
import type { Project } from "../../api/types";
import { useAction, useLoader } from "../../ui/action";
import { joinedPatchFiles } from "../../ui/diff/diff-rows";
import * as git from "./api";
import { Changes, type Work } from "./Changes";
import { GitMissing, type GitBlock } from "./GitReadiness";
import { readBranches, readLog, readStatus } from "./parse";
import { Branches, Log, Remote } from "./Repository";

/** `readAgain` changes when Git is turned on or off or linked elsewhere: the copy is read again, its drafts kept. */
export function WorkingCopy(props: { project: Project; readAgain: string; blocked: GitBlock | null }) {
  const projectId = props.project.id;
  const [work, setWork] = useState<Work | null>(null);
  const [reply, setReply] = useState<git.GitReply | null>(null);
  const [message, setMessage] = useState("");
  const [branchName, setBranchName] = useState("");
  const [remoteUrl, setRemoteUrl] = useState("");
  const [branches, setBranches] = useState<{ current: string; branches: string[] } | null>(null);
  const [log, setLog] = useState<{ id: string; text: string }[] | null>(null);
  const read = useLoader(
    // Side by side: none of the five waits for another.
    async () => {
      const [status, unstaged, staged, branches, log] = await Promise.all([
        git.gitOperation(projectId, { action: "status" }),
        git.gitOperation(projectId, { action: "diff" }),
        git.gitOperation(projectId, { action: "diff", staged: true }),
        git.gitOperation(projectId, { action: "branches" }),
        git.gitOperation(projectId, { action: "log" }),
      ]);
      return { status, unstaged, staged, branches, log };
    },
    ({ status, unstaged, staged, branches, log }) => {
      setWork({
        status: readStatus(status.output, unstaged.output, staged.output),
        unstaged: joinedPatchFiles(unstaged.output),
        staged: joinedPatchFiles(staged.output),
      });
      setBranches(readBranches(branches.output));
      setLog(readLog(log.output));
    },
  );
  const run = useAction(async (operation: git.GitOperation) => {
    setReply(null);
    const answer = await git.gitOperation(projectId, operation);
    setReply(answer);
    if (operation.action === "commit") setMessage("");
    if (operation.action === "branch") setBranchName("");
    if (operation.action === "set_remote") setRemoteUrl("");
    if (operation.action !== "remote" && operation.action !== "fetch") await read.run();
  });
  // Started as the copy is drawn, not after the frame: the status shown
  // from before Git went off must not offer Commit for a frame and then take
  // it back under the person's click.
  useLayoutEffect(() => {
    if (!props.blocked) void read.run();
  }, [projectId, props.readAgain, props.blocked]);
  const busy = run.busy || read.busy;
  // Kept while Git cannot run, so a message typed is still there after.
  if (props.blocked) return <GitMissing block={props.blocked} />;
  return (
    <>
      <Changes
        work={work}
        busy={busy}
        onRun={(operation) => void run.run(operation)}
        onRead={() => void read.run()}
        readError={read.error}
        runError={run.error}
        reply={reply}
        message={message}
        onMessage={setMessage}
      />
      <Branches branches={branches} busy={busy} onRun={(operation) => void run.run(operation)} name={branchName} onName={setBranchName} />
      <Remote busy={busy} onRun={(operation) => void run.run(operation)} url={remoteUrl} onUrl={setRemoteUrl} />
      <Log log={log} />
    </>
  );
}
