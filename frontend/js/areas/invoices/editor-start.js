// What the editor of a new invoice starts from when it is not blank: a
// draft's payload (from the console program or a file) or the invoice that
// a correction corrects. Kept apart from the editor so that the invoice's
// actions can start one without loading the editor's module.
import { navigate } from '../../lib/router.js';

let pending = null;

// `start`: { payload, imported } or { correct: invoiceId }; false when the user stayed where they were.
export async function openEditorWith(start) {
  pending = start;
  const moved = await navigate('invoices/new');
  if (!moved) pending = null;
  return moved;
}

export function takeEditorStart() {
  const start = pending;
  pending = null;
  return start;
}

export const openCorrection = (invoiceId) => openEditorWith({ correct: invoiceId });
