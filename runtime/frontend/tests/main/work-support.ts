// What the Board and Memory panels' page tests share: the engine's answer to
// a method for the project "p1", unwrapped.
import type { UiDevSession } from "../support/ui-dev";

/** The engine's answer to `method` for the project, or its refusal's text. */
export async function projectCall<T>(session: UiDevSession, method: string, args: { [key: string]: unknown }): Promise<{ value?: T; error?: string }> {
  const answer = await session.call(method, { projectId: "p1", ...args });
  const reply = answer.value as { ok: boolean; value?: T; error?: string } | undefined;
  return reply ? (reply.ok ? { value: reply.value as T } : { error: reply.error }) : { error: answer.error };
}
