// Open approvals, as the engine says them: it lists those waiting
// ("pending-approvals") and announces each new one ("approval") and each
// that ends ("approval-closed"); see waits.ts.
import type { Approval } from "../api/types";
import { Waits } from "./waits";

const waiting = new Waits<Approval>();

export const approvals = waiting.open;
export const addApproval = (approval: Approval): void => waiting.add(approval);
export const closeApproval = (id: string): void => waiting.close(id);
export const forgetApprovals = (): void => waiting.forget();
export const readApprovals = (list: () => Promise<Approval[]>): Promise<void> => waiting.read(list);
