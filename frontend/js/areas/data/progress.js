// The steps of a backup's export and restore as their progress events name
// them, with what the user reads for each and its share of the whole bar.
const steps = {
  reading: ['Wczytywanie kopii', 1], validating: ['Sprawdzanie kopii', 1], wiping: ['Przygotowanie bazy danych', 1],
  company: ['Dane firmy', 1], contractors: ['Kontrahenci', 1], bank_accounts: ['Konta bankowe', 1], invoices: ['Faktury', 6],
  invoice_links: ['Powiązania faktur', 1], products: ['Produkty', 1], templates: ['Szablony faktur', 1],
  recurring: ['Faktury cykliczne', 1], upo_data: ['Potwierdzenia UPO', 1], sync_state: ['Stan synchronizacji z KSeF', 1],
  archive: ['Zapisywanie archiwum', 1], attachments: ['Załączniki', 3], done: ['Gotowe', 0],
};
export const exportSteps = ['company', 'contractors', 'bank_accounts', 'invoices', 'invoice_links', 'products', 'templates',
  'recurring', 'upo_data', 'sync_state', 'archive', 'attachments', 'done'];
export const importSteps = ['reading', 'validating', 'wiping', 'company', 'contractors', 'bank_accounts', 'invoices',
  'products', 'templates', 'recurring', 'upo_data', 'sync_state', 'attachments', 'done'];

// A progress event ({step, current, total}) as the bar shows it: { value, label }.
export function progressOf(order, event) {
  const at = order.indexOf(event?.step);
  if (at < 0) return { value: null, label: 'Przygotowanie…' };
  const weight = (step) => steps[step][1];
  const whole = order.reduce((sum, step) => sum + weight(step), 0);
  const before = order.slice(0, at).reduce((sum, step) => sum + weight(step), 0);
  const share = event.total > 0 ? Math.min(1, event.current / event.total) : 0;
  const [label] = steps[event.step];
  const count = event.total > 1 ? `: ${event.current} z ${event.total}` : '';
  return { value: event.step === 'done' ? 1 : (before + weight(event.step) * share) / whole, label: `${label}${count}` };
}
