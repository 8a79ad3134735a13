// The search box of the sidebar and its results: chats whose title or
// messages hold the text, grouped by chat; choosing one opens the chat at
// the hit.
import type { ComponentChildren } from "preact";
import { useEffect, useMemo, useRef, useState } from "preact/hooks";
import { operate } from "../../state/answer";
import { revealMessage } from "../../state/reveal";
import { chosenChatId, view } from "../../state/workspace";
import { ErrorText } from "../../ui/ErrorText";
import { useAction } from "../../ui/action";
import { ChatSearch, MAX_CHATS, normalQuery, type Excerpt, type SearchResult } from "./search";

const DEBOUNCE_MS = 150;

/** One result a person can choose: a chat (by its title) or one message of it. */
interface Choice {
  key: string;
  chatId: string;
  projectId: string;
  messageId: string | null;
}

function ExcerptText(props: { excerpt: Excerpt }) {
  const { excerpt } = props;
  return (
    <span class="search-excerpt">
      {excerpt.cutStart && "…"}
      {excerpt.before}
      <mark>{excerpt.match}</mark>
      {excerpt.after}
      {excerpt.cutEnd && "…"}
    </span>
  );
}

/** Selects the chat's project and the chat, then asks the transcript to show the message. */
export async function openHit(choice: { chatId: string; projectId: string; messageId: string | null }, query: string): Promise<void> {
  if (view.value?.activeProjectId !== choice.projectId) await operate("project-select", choice.projectId);
  if (view.value?.activeChatId !== choice.chatId) await operate("chat-select", choice.chatId);
  // A hit chosen after this one, while this one's answers were on their way, has the last word.
  const chosen = chosenChatId.value ?? view.value?.activeChatId;
  if (choice.messageId && chosen === choice.chatId) revealMessage({ chatId: choice.chatId, messageId: choice.messageId, query: query.trim() });
}

// One result: chosen by a click without taking the focus from the box.
function Option(props: { id: string; chosen: boolean; onChoose: () => void; children: ComponentChildren }) {
  return (
    <div
      id={props.id}
      role="option"
      aria-selected={props.chosen ? "true" : "false"}
      class={props.chosen ? "search-hit active" : "search-hit"}
      onMouseDown={(event) => event.preventDefault()}
      onClick={props.onChoose}
    >
      {props.children}
    </div>
  );
}

export function SearchChats(props: { onActive: (searching: boolean) => void }) {
  const [query, setQuery] = useState("");
  const [result, setResult] = useState<SearchResult | null>(null);
  const [, setActiveState] = useState(0);
  // The chosen row as of now: the page draws once a frame, and the next key
  // (an arrow, Enter) may come before the frame that draws this one.
  const activeNow = useRef(0);
  const setActive = (next: number | ((at: number) => number)) => {
    activeNow.current = typeof next === "function" ? next(activeNow.current) : next;
    setActiveState(activeNow.current);
  };
  const search = useMemo(() => new ChatSearch(), []);
  const input = useRef<HTMLInputElement>(null);
  // A hit chosen while the last one's answers are still on their way opens
  // too: the keys stay live, and the later choice wins.
  const open = useAction(openHit, { overlap: true });
  const state = view.value;
  const searching = normalQuery(query) !== "";

  useEffect(() => props.onActive(searching), [searching]);

  // The search runs a moment after the last key, and again when a new view arrives.
  useEffect(() => {
    if (!searching || !state) {
      search.cancel();
      setResult(null);
      return;
    }
    const timer = setTimeout(() => {
      search.run(state, query, (found) => {
        setResult(found);
        setActive((at) => Math.min(at, Math.max(0, countChoices(found) - 1)));
      });
    }, DEBOUNCE_MS);
    return () => {
      clearTimeout(timer);
      search.cancel();
    };
  }, [query, state, searching]);

  useEffect(() => () => search.cancel(), []);

  const choices: Choice[] = [];
  for (const group of result?.groups ?? []) {
    if (group.titleHit || group.hits.length === 0) {
      choices.push({ key: `${group.chatId}:title`, chatId: group.chatId, projectId: group.projectId, messageId: null });
    }
    for (const hit of group.hits) {
      choices.push({ key: `${group.chatId}:${hit.messageId}`, chatId: group.chatId, projectId: group.projectId, messageId: hit.messageId });
    }
  }
  const currentNow = () => (result && result.query === query ? choices[Math.min(activeNow.current, choices.length - 1)] : undefined);
  const current = currentNow();
  const optionId = (key: string) => `chat-search-${key.replace(/[^A-Za-z0-9_-]/g, "_")}`;

  const choose = (choice: Choice | undefined) => {
    if (!choice) return;
    setActive(choices.indexOf(choice));
    void open.run(choice, query);
  };

  const clear = () => {
    setQuery("");
    setResult(null);
    setActive(0);
    open.setError("");
  };

  const onKey = (event: KeyboardEvent) => {
    if (event.key === "Escape") {
      if (!query) return;
      event.preventDefault();
      event.stopPropagation();
      clear();
      return;
    }
    if (!choices.length) return;
    if (event.key === "ArrowDown" || event.key === "ArrowUp") {
      event.preventDefault();
      const by = event.key === "ArrowDown" ? 1 : -1;
      const at = Math.min(activeNow.current, choices.length - 1);
      const next = (at + by + choices.length) % choices.length;
      setActive(next);
      document.getElementById(optionId(choices[next]!.key))?.scrollIntoView({ block: "nearest" });
    } else if (event.key === "Enter") {
      event.preventDefault();
      choose(currentNow());
    }
  };

  const pending = searching && (!result || result.query !== query);
  let status = "";
  if (searching && result && !pending) {
    const chats = result.groups.length;
    status =
      chats === 0 ? "No chat holds this text." : result.capped ? `The first ${MAX_CHATS} chats that hold it.` : `${chats} ${chats === 1 ? "chat" : "chats"}.`;
  }
  let position = 0;
  return (
    <div class="chat-search" role="search">
      <input
        ref={input}
        type="search"
        class="chat-search-input"
        aria-label="Search chats"
        placeholder="Search chats"
        role="combobox"
        aria-autocomplete="list"
        aria-expanded={searching && choices.length > 0 ? "true" : "false"}
        aria-controls="chat-search-results"
        aria-activedescendant={current ? optionId(current.key) : undefined}
        value={query}
        onInput={(event) => {
          setQuery(event.currentTarget.value);
          setActive(0);
        }}
        onKeyDown={onKey}
      />
      {searching && (
        <div class="chat-search-results">
          <p class="muted search-status" role="status">
            {pending ? "Searching…" : status}
          </p>
          <ErrorText text={open.error || (!pending && result?.error) || ""} />
          <div id="chat-search-results" role="listbox" aria-label="Chats that hold the text">
            {result?.groups.map((group) => (
              <div key={group.chatId} role="group" aria-label={group.more ? `${group.title}, more in this chat` : group.title} class="search-group">
                <div class="search-group-head" aria-hidden="true" title={group.projectName ? `${group.title} · ${group.projectName}` : group.title}>
                  <span class="search-chat-title">{group.title}</span>
                  {group.projectName && <span class="muted search-project">{group.projectName}</span>}
                </div>
                {(group.titleHit || group.hits.length === 0) &&
                  (() => {
                    const choice = choices[position++]!;
                    return (
                      <Option id={optionId(choice.key)} chosen={choice === current} onChoose={() => choose(choice)}>
                        <span class="visually-hidden">Title: </span>
                        {group.titleHit ? <ExcerptText excerpt={group.titleHit} /> : group.title}
                      </Option>
                    );
                  })()}
                {group.hits.map((hit) => {
                  const choice = choices[position++]!;
                  return (
                    <Option key={hit.messageId} id={optionId(choice.key)} chosen={choice === current} onChoose={() => choose(choice)}>
                      <span class="search-role muted">{hit.role === "user" ? "You" : "Reply"}</span>
                      <ExcerptText excerpt={hit.excerpt} />
                    </Option>
                  );
                })}
                {group.more && (
                  <p class="muted search-more" aria-hidden="true">
                    More in this chat
                  </p>
                )}
              </div>
            ))}
          </div>
        </div>
      )}
    </div>
  );
}

function countChoices(result: SearchResult): number {
  let count = 0;
  for (const group of result.groups) count += (group.titleHit || group.hits.length === 0 ? 1 : 0) + group.hits.length;
  return count;
}
