// The Git panel beside the chat, on the real engine and the real git: a
// hosting connection verified against a scripted HTTPS stand-in of the
// provider's API, Git turned on, the author named, the project linked; then
// a file changed by the test is seen, diffed, staged, unstaged, staged again
// and committed from the panel, a branch is made and left again, the
// engine's refusals show as they come, and the branch is pushed, fetched and
// pulled through git's own HTTP backend, which the provider's listed
// repository is then cloned from.
import { spawn, spawnSync } from "node:child_process";
import { chmodSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import type { Locator, Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, test } from "vitest";
import { REPOSITORY } from "../support/ui-dev";
import { GitRemote } from "./git-remote";
import { oneProjectWorkspace } from "./history-support";
import { axeInEachPalette, FakeModel, NO_FINDINGS, openMain, shot, waitFor, type Watched } from "./support";

const any = (path: string, json: unknown) => ({ expect: { method: "GET", path }, reply: { status: 200, headers: {}, json }, repeat: "any" });

function git(folder: string, ...args: string[]): string {
  const done = spawnSync("git", args, { cwd: folder, encoding: "utf8" });
  if (done.status !== 0) throw new Error(`git ${args.join(" ")}: ${done.stderr}`);
  return done.stdout;
}

/** git run without holding the test's own event loop, which serves the remote; `ca` its trusted CA. */
function gitAway(ca: string, folder: string, ...args: string[]): Promise<void> {
  return new Promise((done, fail) => {
    const child = spawn("git", args, { cwd: folder, env: { ...process.env, GIT_SSL_CAINFO: ca }, stdio: ["ignore", "ignore", "pipe"] });
    let errors = "";
    child.stderr.on("data", (chunk) => (errors += chunk));
    child.on("close", (code) => (code === 0 ? done() : fail(new Error(`git ${args.join(" ")}: ${errors}`))));
  });
}

function makeRepository(folder: string): string {
  const repo = join(folder, "site");
  mkdirSync(repo, { recursive: true });
  git(repo, "init", "-q", "-b", "main");
  writeFileSync(join(repo, "README.md"), "# Site\n");
  git(repo, "add", "README.md");
  git(repo, "-c", "user.name=Setup", "-c", "user.email=setup@example.invalid", "commit", "-q", "-m", "First page");
  return repo;
}

/** An xdg-open that writes down what it was asked to open. */
function fakeOpener(folder: string): { bin: string; log: string } {
  const bin = join(folder, "bin");
  mkdirSync(bin, { recursive: true });
  const log = join(folder, "opened.txt");
  writeFileSync(join(bin, "xdg-open"), `#!/bin/sh\nprintf '%s\\n' "$1" >> '${log}'\n`);
  chmodSync(join(bin, "xdg-open"), 0o755);
  return { bin, log };
}

/** The engine's refusal of `method`, asked directly: what the panel must show as it comes. */
async function refusal(watched: Watched, method: string, args: unknown): Promise<string> {
  const answer = await watched.session.call(method, args);
  const envelope = answer.value as { ok: boolean; error?: string } | undefined;
  if (answer.error || !envelope || envelope.ok || !envelope.error) throw new Error(`${method} was not refused: ${JSON.stringify(answer)}`);
  return envelope.error;
}

describe("the Git panel", () => {
  let watched: Watched;
  let hosting: FakeModel;
  let remote: GitRemote;
  let bare: string;
  let folder: string;
  let repo: string;
  let page: Page;
  let panel: Locator;
  let opener: { bin: string; log: string };

  const opened = () => (existsSync(opener.log) ? readFileSync(opener.log, "utf8").split("\n").filter(Boolean) : []);
  const changedFiles = () => panel.getByRole("list", { name: "Changed files" });
  const fileRow = (path: string) => changedFiles().getByRole("listitem").filter({ hasText: path });

  beforeAll(async () => {
    folder = mkdtempSync(join(tmpdir(), "main-ui-git-"));
    repo = makeRepository(folder);
    mkdirSync(join(folder, "clones"));
    opener = fakeOpener(folder);
    const certs = join(folder, "certs");
    const made = spawnSync("python3", [join(REPOSITORY, "tests/fakes/make_test_certs.py"), certs], { encoding: "utf8" });
    if (made.status !== 0) throw new Error(`no test certificates: ${made.stderr}`);
    remote = await GitRemote.start(join(folder, "remote"), certs);
    bare = remote.bare("ada/demo.git");
    hosting = await FakeModel.start(
      [
        any("/user", { login: "ada" }),
        any("/user/repos?per_page=100&sort=updated", [
          { full_name: "ada/demo", clone_url: "https://localhost/ada/demo.git", html_url: "https://localhost/ada/demo" },
        ]),
      ],
      "match",
      ["--tls", certs],
    );
    watched = await openMain({
      prepare: (data) => oneProjectWorkspace(data, "Site", repo),
      dialogAnswers: [join(folder, "clones")],
      env: {
        SSL_CERT_FILE: join(certs, "ca.pem"),
        BRACKMOOR_GIT_EXECUTABLE: remote.wrapper(folder, "localhost", certs),
        BRACKMOOR_GIT_HOSTING: JSON.stringify({ github: { web: "localhost", api: hosting.baseUrl } }),
        PATH: `${opener.bin}:${process.env.PATH ?? ""}`,
      },
    });
    page = watched.session.page;
    await page.setViewportSize({ width: 1280, height: 800 });
    await page.getByRole("heading", { level: 1, name: "Morning" }).waitFor();
  });
  afterAll(async () => {
    await watched?.session.close();
    await hosting?.stop();
    await remote?.stop();
    rmSync(folder, { recursive: true, force: true });
  });

  test("opens from the chat's header and from the project in the sidebar, and Esc closes it", async () => {
    const button = page.getByRole("button", { name: "Git", exact: true });
    await button.click();
    panel = page.getByRole("complementary", { name: /^Git/ });
    await panel.getByRole("heading", { name: "Git providers" }).waitFor();
    await waitFor(() => page.evaluate(() => document.activeElement?.id === "side-panel-title"), "the panel's heading to take the focus");
    await page.keyboard.press("Escape");
    await panel.waitFor({ state: "detached" });
    expect(await button.evaluate((element) => element === document.activeElement)).toBe(true);

    await page.getByRole("button", { name: "Actions for Site" }).click();
    await page.getByRole("menuitem", { name: "Git" }).click();
    await panel.getByRole("heading", { name: "Git providers" }).waitFor();
    // The same button closes it; the History button puts the other panel in its place.
    await page.getByRole("button", { name: "History", exact: true }).click();
    await page.getByRole("complementary", { name: /^History/ }).waitFor();
    expect(await panel.count()).toBe(0);
    await page.getByRole("button", { name: "Git", exact: true }).click();
    await panel.getByRole("heading", { name: "Git providers" }).waitFor();
  });

  test("before a connection the panel says what Git needs and leads there, and the guides open their pages", async () => {
    // Nothing the engine would refuse is offered: the working copy says what is missing.
    const changes = panel.getByRole("region", { name: "Changes" });
    await changes.getByText("Git works through a verified connection to a Git provider.").waitFor();
    for (const action of ["Fetch", "Pull", "Push", "Make this folder a repository"])
      expect(await panel.getByRole("button", { name: action, exact: true }).count()).toBe(0);
    // "Use Git" waits for one, saying so beside it.
    expect(await panel.getByRole("checkbox", { name: "Use Git" }).isDisabled()).toBe(true);
    await panel.getByText("Connect and verify a Git provider first.").waitFor();
    await changes.getByRole("button", { name: "Connect a Git provider" }).click();
    await waitFor(
      () => panel.getByRole("combobox", { name: "Provider" }).evaluate((element) => element === document.activeElement),
      "the connect form to take the focus",
    );
    await panel.getByText(git(repo, "--version").trim(), { exact: true }).waitFor();

    await panel.getByRole("button", { name: "How to make a token" }).click();
    await waitFor(() => opened().includes("https://github.com/settings/personal-access-tokens"), "the token guide to open");
    await panel.getByRole("button", { name: "How to install Git" }).click();
    await waitFor(() => opened().length === 2, "the install page to open");
    expect(opened()[1]).toMatch(/^https:\/\//);
    await shot(page, "git-off");
    expect(await axeInEachPalette(page)).toEqual(NO_FINDINGS);
  });

  test("a connection is verified, Git turned on, the author named and the project linked", async () => {
    await panel.getByRole("textbox", { name: "Connection name" }).fill("Work GitHub");
    await panel.getByLabel("Access token").fill("ghp_PageTestToken42");
    await panel.getByRole("button", { name: "Connect", exact: true }).click();
    const connection = panel.getByRole("list", { name: "Git providers" }).getByRole("listitem").filter({ hasText: "Work GitHub" });
    await connection.getByText("ada", { exact: false }).waitFor();
    expect(await connection.textContent()).toContain("verified");
    expect(await panel.getByLabel("Access token").inputValue()).toBe("");
    expect(hosting.requests().some((request) => request.path === "/user")).toBe(true);

    await panel.getByRole("checkbox", { name: "Use Git" }).check();
    await waitFor(() => panel.getByRole("checkbox", { name: "Use Git" }).isChecked(), "Git to be on");
    // Its repositories, listed by the provider's API once Git is on.
    await connection.getByRole("button", { name: "Repositories of Work GitHub" }).click();
    await connection.getByRole("list", { name: "Repositories of Work GitHub" }).getByText("ada/demo").waitFor();
    // Not linked yet: the panel says so.
    await panel.getByText("This project is not linked to a Git provider.", { exact: true }).waitFor();

    // A bad address is the engine's to refuse; then the real identity.
    await panel.getByRole("textbox", { name: "Author name" }).fill("Ada");
    await panel.getByRole("textbox", { name: "Author email" }).fill("not an address");
    await panel.getByRole("button", { name: "Save identity" }).click();
    const refused = await refusal(watched, "git-identity", { name: "Ada", email: "not an address" });
    await panel.getByText(refused, { exact: true }).waitFor();
    await panel.getByRole("textbox", { name: "Author email" }).fill("ada@example.invalid");
    await panel.getByRole("button", { name: "Save identity" }).click();
    await panel.getByText("Identity saved.").waitFor();

    await panel.getByRole("combobox", { name: "Connection for this project" }).selectOption({ label: "Work GitHub" });
    await panel.getByRole("button", { name: "Link", exact: true }).click();
    await panel.getByText("On branch").waitFor();
    await panel.getByText("Nothing to commit.").waitFor();
    await panel.getByRole("list", { name: "Commits" }).getByText("First page").waitFor();
  });

  test("a changed file is seen, diffed, staged, unstaged, staged again and committed", async () => {
    writeFileSync(join(repo, "README.md"), "# Site\nA line from the test.\n");
    writeFileSync(join(repo, "notes.txt"), "new notes\n");
    await panel.getByRole("button", { name: "Refresh status" }).click();
    await fileRow("README.md").getByText("changed").waitFor();
    await fileRow("notes.txt").getByText("new").waitFor();

    await fileRow("README.md").getByRole("button", { name: "Diff of README.md" }).click();
    const diff = fileRow("README.md").getByLabel("Changes to README.md");
    await diff.waitFor();
    expect(await diff.locator(".side-diff-add").allTextContents()).toEqual(["+A line from the test."]);

    const steps: [string, string, string][] = [
      ["Stage README.md", "staged", "Unstage README.md"],
      ["Unstage README.md", "changed", "Stage README.md"],
      ["Stage README.md", "staged", "Unstage README.md"],
    ];
    for (const [press, shown, next] of steps) {
      await fileRow("README.md").getByRole("button", { name: press, exact: true }).click();
      await fileRow("README.md").getByRole("button", { name: next, exact: true }).waitFor();
      expect(await fileRow("README.md").textContent()).toContain(shown);
      const cached = git(repo, "diff", "--cached", "--name-only").trim();
      expect(cached).toBe(shown === "staged" ? "README.md" : "");
    }
    await panel.getByText("1 file staged").waitFor();
    await shot(page, "git-staged");
    expect(await axeInEachPalette(page)).toEqual(NO_FINDINGS);

    await panel.getByRole("textbox", { name: "Commit message" }).fill("Say more in the readme");
    // Git turned off and on again reads the copy again and keeps the message typed.
    const useGit = panel.getByRole("checkbox", { name: "Use Git" });
    await useGit.uncheck();
    await panel.getByText("Git is off.", { exact: true }).waitFor();
    await useGit.check();
    await panel.getByText("Git is off.", { exact: true }).waitFor({ state: "detached" });
    expect(await panel.getByRole("textbox", { name: "Commit message" }).inputValue()).toBe("Say more in the readme");
    await panel.getByRole("button", { name: "Commit", exact: true }).click();
    await panel.getByRole("list", { name: "Commits" }).getByText("Say more in the readme").waitFor();
    expect(git(repo, "log", "-1", "--format=%s|%an|%ae").trim()).toBe("Say more in the readme|Ada|ada@example.invalid");
    // Only the staged file went in; the new one stays untracked.
    expect(git(repo, "show", "--name-only", "--format=", "HEAD").trim()).toBe("README.md");
    await fileRow("notes.txt").getByText("new").waitFor();
    expect(await changedFiles().getByRole("listitem").count()).toBe(1);
  });

  test("a branch is made, then the first one checked out again", async () => {
    await panel.getByRole("textbox", { name: "New branch" }).fill("feature");
    await panel.getByRole("button", { name: "Create branch" }).click();
    const branches = panel.getByRole("list", { name: "Branches" });
    await branches.getByRole("button", { name: "Check out main" }).waitFor();
    expect(git(repo, "branch", "--show-current").trim()).toBe("feature");
    await branches.getByRole("button", { name: "Check out main" }).click();
    await branches.getByRole("button", { name: "Check out feature" }).waitFor();
    expect(git(repo, "branch", "--show-current").trim()).toBe("main");
  });

  test("without a remote the engine's refusals of fetch, pull, push and a foreign address show as they come; a remote is listed", async () => {
    for (const action of ["fetch", "pull", "push"] as const) {
      const direct = await refusal(watched, "git-operation", { projectId: "p1", action });
      await panel.getByRole("button", { name: action[0]!.toUpperCase() + action.slice(1), exact: true }).click();
      await panel.getByText(direct, { exact: true }).waitFor();
    }
    await panel.getByRole("textbox", { name: "Remote address" }).fill("https://example.invalid/ada/demo.git");
    await panel.getByRole("button", { name: "Set remote" }).click();
    const foreign = await refusal(watched, "git-operation", { projectId: "p1", action: "set_remote", url: "https://example.invalid/ada/demo.git" });
    await panel.getByText(foreign, { exact: true }).waitFor();
    // Making a repository of a folder that is one already.
    await panel.getByRole("button", { name: "Make this folder a repository" }).click();
    const again = await refusal(watched, "git-operation", { projectId: "p1", action: "init" });
    await panel.getByText(again, { exact: true }).waitFor();

    // A remote added outside the window is listed as git says it, its line breaks joined.
    git(repo, "remote", "add", "origin", "https://localhost/ada/demo.git");
    await panel.getByRole("button", { name: "Show remotes" }).click();
    const listed = panel.getByRole("status", { name: "Git remote" });
    await listed.waitFor();
    expect(await listed.textContent()).toBe("origin https://localhost/ada/demo.git (fetch) origin https://localhost/ada/demo.git (push)");
  });

  test("the branch is pushed, fetched and pulled through the remote, and the repository cloned from the provider's list", async () => {
    await panel.getByRole("button", { name: "Push", exact: true }).click();
    await waitFor(
      () => spawnSync("git", ["--git-dir", bare, "log", "-1", "--format=%s", "main"], { encoding: "utf8" }).stdout.trim() === "Say more in the readme",
      "the push to reach the remote",
    );
    await waitFor(() => panel.getByRole("button", { name: "Push", exact: true }).isEnabled(), "the push to end");
    expect(await panel.getByRole("alert").count()).toBe(0);
    expect(git(repo, "rev-parse", "--abbrev-ref", "main@{upstream}").trim()).toBe("origin/main");

    // Another clone moves the remote on; fetch sees it, pull brings it in.
    const other = join(folder, "other");
    const toRemote = ["-c", `url.https://127.0.0.1:${remote.port}/.insteadOf=https://localhost/`];
    const ca = join(folder, "certs", "ca.pem");
    await gitAway(ca, folder, ...toRemote, "clone", "-q", "https://localhost/ada/demo.git", other);
    writeFileSync(join(other, "later.txt"), "later\n");
    git(other, "add", "later.txt");
    git(other, "-c", "user.name=Bo", "-c", "user.email=bo@example.invalid", "commit", "-q", "-m", "Later work");
    await gitAway(ca, other, ...toRemote, "push", "-q", "origin", "main");
    await panel.getByRole("button", { name: "Fetch", exact: true }).click();
    await waitFor(() => git(repo, "rev-parse", "origin/main").trim() === git(other, "rev-parse", "HEAD").trim(), "the fetch to bring the remote's branch");
    await panel.getByText("On branch").waitFor();
    await waitFor(() => panel.getByRole("button", { name: "Pull", exact: true }).isEnabled(), "the fetch to end");
    await panel.getByRole("button", { name: "Pull", exact: true }).click();
    await panel.getByRole("list", { name: "Commits" }).getByText("Later work").waitFor();
    expect(git(repo, "log", "-1", "--format=%s").trim()).toBe("Later work");

    const connection = panel.getByRole("list", { name: "Git providers" }).getByRole("listitem").filter({ hasText: "Work GitHub" });
    await connection.getByRole("button", { name: "Clone ada/demo" }).click();
    // The clone becomes a project of its own, open in the panel.
    await page.getByRole("heading", { level: 2, name: "Git · demo" }).waitFor();
    await page.getByRole("button", { name: "demo", exact: true }).waitFor();
    expect(readFileSync(join(folder, "clones", "demo", "later.txt"), "utf8")).toBe("later\n");
    await panel.getByRole("list", { name: "Commits" }).getByText("Later work").waitFor();
    // Back to the first project for what follows.
    await page.getByRole("button", { name: "Site", exact: true }).click();
    await page.getByRole("heading", { level: 2, name: "Git · Site" }).waitFor();
  });

  test("a connection is removed, and the working copy says what is missing", async () => {
    const connection = panel.getByRole("list", { name: "Git providers" }).getByRole("listitem").filter({ hasText: "Work GitHub" });
    await connection.getByRole("button", { name: "Remove Work GitHub" }).click();
    await panel.getByText("No Git provider connected.").waitFor();
    // The engine would refuse the working copy now; the panel says why before asking.
    expect(await refusal(watched, "git-operation", { projectId: "p1", action: "status" })).not.toBe("");
    await panel.getByRole("region", { name: "Changes" }).getByText("Git works through a verified connection to a Git provider.").waitFor();
    expect(await panel.getByRole("button", { name: "Refresh status" }).count()).toBe(0);
    expect(watched.problems).toEqual([]);
  });
});
