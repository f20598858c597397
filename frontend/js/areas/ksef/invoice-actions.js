// What KSeF can still do for one invoice that it holds: hand over its
// official receipt (UPO) when the program has none, and give its document
// again in place of what the program stored (asked about first).
import { invoke } from '../../bridge.js';
import { confirm } from '../../ui/dialog.js';
import { notify } from '../../ui/notices.js';
import { enumText } from '../../lib/vocabulary.js';
import { refreshKsefBanner } from './banners.js';

const label = (row) => row.invoice_number || 'bez numeru';

async function fetchUpo(row) {
  try {
    const result = await invoke('ksef_fetch_missing_upo', { invoiceId: row.id });
    notify(`Pobrano UPO faktury ${label(row)}.${result?.warning ? ` ${result.warning}.` : ''}`);
    return true;
  } finally {
    refreshKsefBanner();
  }
}

async function refetch(row) {
  const yes = await confirm({ title: 'Zastąpić fakturę wersją z KSeF?',
    text: `Pozycje, kwoty, daty i rachunki faktury ${label(row)} zostaną zastąpione tym, co zapisał KSeF. Uwagi, zapłata i załączniki zostają.`,
    confirmLabel: 'Pobierz i zastąp', danger: true });
  if (!yes) return false;
  try {
    await invoke('ksef_refetch_invoice', { invoiceId: row.id });
    notify(`Pobrano fakturę ${label(row)} z KSeF.`);
    return true;
  } finally {
    refreshKsefBanner();
  }
}

// Adds the actions through `add(id, label, run)`.
export function ksefInvoiceActions(row, add) {
  const status = enumText(row.ksef_status);
  if (!row.ksef_number || !['accepted', 'synced'].includes(status) || enumText(row.document_kind) === 'proforma') return;
  if (enumText(row.direction) === 'issued' && (row.upo_timestamp === null || row.upo_timestamp === undefined))
    add('fetch-upo', 'Pobierz UPO z KSeF', () => fetchUpo(row));
  add('refetch', 'Pobierz ponownie z KSeF…', () => refetch(row));
}
