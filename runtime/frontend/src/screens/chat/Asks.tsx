// What the assistant waits on a person for: approvals and questions.
import { useLayoutEffect, useRef, useState } from "preact/hooks";
import * as engine from "../../api/engine";
import { ENGINE_TEXTS } from "../../api/served";
import type { Approval, QuestionAnswer, QuestionRequest } from "../../api/types";
import { Name, withControlsShown } from "../../render";
import { addNotice, approvals, closeApproval, closeQuestion, questions } from "../../state/session";
import { useAction } from "../../ui/action";
import { keepComposerCursor } from "../../ui/composer-focus";
import { ErrorText } from "../../ui/ErrorText";

/**
 * Called as a card's answer starts; what it gives back is called once the
 * answer is taken. Whether the card held the focus is read at the start: its
 * buttons are disabled while the answer goes, which drops their focus.
 */
type OnAnswer = (card: HTMLElement | null) => () => void;

function ApprovalCard(props: { approval: Approval; onAnswer: OnAnswer }) {
  const { approval } = props;
  const card = useRef<HTMLElement>(null);
  const answer = useAction(async (accept: boolean) => {
    const answered = props.onAnswer(card.current);
    try {
      await engine.answerApproval(approval.id, accept);
    } catch (failure) {
      const text = (failure as Error).message;
      if (text !== ENGINE_TEXTS["approval-expired"]) throw failure;
      // The card goes, so its text is said where the chat's notices are.
      addNotice("approval", text, approval.chatId);
    }
    answered();
    closeApproval(approval.id);
  });
  return (
    <section ref={card} class="ask approval" role="group" aria-label={approval.title ? withControlsShown(approval.title) : "Approval"}>
      <h3>{approval.title ? <Name text={approval.title} /> : "Approve this step?"}</h3>
      <div class="ask-content" tabIndex={0} aria-label="What it asks">
        {approval.path && (
          <p class="ask-path">
            <Name text={approval.path} />
          </p>
        )}
        {approval.detail && (
          <pre class="ask-detail">
            <Name text={approval.detail} lines />
          </pre>
        )}
      </div>
      <div class="row ask-answer">
        <button type="button" class="primary" disabled={answer.busy} onMouseDown={keepComposerCursor} onClick={() => void answer.run(true)}>
          Allow
        </button>
        <button type="button" disabled={answer.busy} onMouseDown={keepComposerCursor} onClick={() => void answer.run(false)}>
          Deny
        </button>
      </div>
      <ErrorText text={answer.error} />
    </section>
  );
}

function QuestionCard(props: { request: QuestionRequest; onAnswer: OnAnswer }) {
  const { request } = props;
  const card = useRef<HTMLFormElement>(null);
  const [answers, setAnswers] = useState<QuestionAnswer[]>(() => request.questions.map(() => ({ selected: [], text: "" })));
  const send = useAction(async (cancel: boolean) => {
    const answered = props.onAnswer(card.current);
    await engine.answerQuestion(request.id, cancel ? [] : answers, cancel);
    answered();
    closeQuestion(request.id);
  });
  const set = (index: number, next: QuestionAnswer) => setAnswers((held) => held.map((entry, at) => (at === index ? next : entry)));
  return (
    <form
      ref={card}
      class="ask question"
      aria-label={request.title}
      onSubmit={(event) => {
        event.preventDefault();
        void send.run(false);
      }}
    >
      <h3>{request.title}</h3>
      <div class="ask-content">
        {request.details && <p class="ask-detail-text">{request.details}</p>}
        {request.questions.map((question, index) => {
          const answer = answers[index] ?? { selected: [], text: "" };
          const name = `q-${request.id}-${index}`;
          return (
            <fieldset key={index} class="ask-question">
              <legend>{question.header ? `${question.header}: ${question.question}` : question.question}</legend>
              {question.options.map((option) => (
                <label key={option.label} class="ask-option">
                  <input
                    type={question.multiSelect ? "checkbox" : "radio"}
                    name={name}
                    checked={answer.selected.includes(option.label)}
                    onChange={(event) => {
                      const on = event.currentTarget.checked;
                      const selected = question.multiSelect
                        ? on
                          ? [...answer.selected, option.label]
                          : answer.selected.filter((label) => label !== option.label)
                        : [option.label];
                      set(index, { ...answer, selected });
                    }}
                  />
                  <span>
                    {option.label}
                    {option.description && <span class="muted"> — {option.description}</span>}
                  </span>
                </label>
              ))}
              {(request.allowCustom || question.options.length === 0) && (
                <label class="field">
                  <span>Your answer</span>
                  <input value={answer.text} onInput={(event) => set(index, { ...answer, text: event.currentTarget.value })} />
                </label>
              )}
            </fieldset>
          );
        })}
      </div>
      <div class="row ask-answer">
        <button type="submit" class="primary" disabled={send.busy}>
          Answer
        </button>
        <button type="button" disabled={send.busy} onClick={() => void send.run(true)}>
          Skip
        </button>
      </div>
      <ErrorText text={send.error} />
    </form>
  );
}

/**
 * Where the focus goes once a card that held it closes: the next card's first
 * control (the one that took its place, else the last), else the composer,
 * so that answering by keyboard never drops a person's place to the page.
 */
function useFocusAfterAnswer(box: { current: HTMLDivElement | null }, count: number): OnAnswer {
  const closed = useRef<number | null>(null);
  const cards = () => [...(box.current?.querySelectorAll<HTMLElement>(".ask") ?? [])];
  const focusAt = (at: number) => {
    const shown = cards();
    const next = shown[Math.min(at, shown.length - 1)];
    const target = next?.querySelector<HTMLElement>("button:not(:disabled), input:not(:disabled)") ?? document.getElementById("composer-input");
    target?.focus();
  };
  useLayoutEffect(() => {
    const at = closed.current;
    if (at === null) return;
    closed.current = null;
    focusAt(at);
  }, [count]);
  return (card) => {
    const held = Boolean(card?.contains(document.activeElement));
    const at = Math.max(0, card ? cards().indexOf(card) : 0);
    return () => {
      if (!held) return;
      // The engine's "approval-closed" can take the card away before the
      // answer comes back: then the focus moves now, not when it goes.
      if (card?.isConnected) closed.current = at;
      else focusAt(at);
    };
  };
}

export function Asks(props: { chatId: string }) {
  const open = approvals.value.filter((approval) => approval.chatId === props.chatId);
  const asked = questions.value.filter((request) => request.chatId === props.chatId);
  const box = useRef<HTMLDivElement>(null);
  const onAnswer = useFocusAfterAnswer(box, open.length + asked.length);
  if (open.length === 0 && asked.length === 0) return null;
  return (
    <div class="asks" ref={box}>
      {open.map((approval) => (
        <ApprovalCard key={approval.id} approval={approval} onAnswer={onAnswer} />
      ))}
      {asked.map((request) => (
        <QuestionCard key={request.id} request={request} onAnswer={onAnswer} />
      ))}
    </div>
  );
}

/** Approvals and questions of chats other than the open one, as a pointer to them. */
export function ElsewhereAsks(props: { chatId: string | null; onOpen: (chatId: string) => void }) {
  const others = new Set(
    [...approvals.value.map((entry) => entry.chatId), ...questions.value.map((entry) => entry.chatId)].filter((id) => id && id !== props.chatId),
  );
  if (others.size === 0) return null;
  return (
    <div class="elsewhere" role="status">
      {[...others].map((chatId) => (
        <button key={chatId} type="button" onClick={() => props.onOpen(chatId)}>
          A chat waits for your answer
        </button>
      ))}
    </div>
  );
}
