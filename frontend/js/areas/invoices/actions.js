// What can be done with one invoice, by its status and direction: open,
// edit, copy, correct, delete, finalise (asking for the offline certificate when
// finalising needs it), return to draft, send, retry, the PDF shown or
// saved (also in English or German), paid or unpaid, the issue date, XML,
// UPO (also fetched from KSeF), the document again from KSeF, e-mail and a
// recurring schedule. The list's rows and the invoice's own page offer the
// same actions.
import { html, useState } from '../../lib/html.js';
import { invoke } from '../../bridge.js';
import { navigate } from '../../lib/router.js';
import { confirm, openDialog } from '../../ui/dialog.js';
import { Choices } from '../../ui/choices.js';
import { notify, notifyError } from '../../ui/notices.js';
import { errorText, errorDetails, reasonParts } from '../../lib/errors.js';
import { MenuButton } from '../../ui/menu.js';
import { chooseSavePath, writeTextFile, writeBase64File, fileName, fileActions } from '../../ui/files.js';
import { addDays, daysBetween, todayIso, formatDate, isoDate } from '../../lib/format.js';
import { enumText, emailLanguages } from '../../lib/vocabulary.js';
import { currentSession } from '../../lib/session.js';
import { uploadCertificate } from '../ksef/certificate.js';
import { ksefInvoiceActions } from '../ksef/invoice-actions.js';
import { recurringFromInvoice } from './recurring.js';
import { changeIssueDate } from './issue-date.js';
import { openCorrection } from './editor-start.js';
import { whileSending, useSending } from './sending.js';

const copyableKinds = ['VAT', 'ADVANCE', 'MARGIN', 'RR', 'SIMPLIFIED'];
// What a correction may correct: an invoice KSeF holds (or is taking), or one issued outside it.
const correctableKinds = ['VAT', 'ADVANCE', 'SETTLEMENT'];
const correctableStatuses = ['accepted', 'synced', 'pending', 'local'];
export const editableStatuses = ['draft', 'local', 'rejected'];
// An invoice's own page, under the list it belongs to.
export const invoicePath = (row) => `${enumText(row.direction) === 'received' ? 'received' : 'invoices'}/${row.id}`;
// Paid as the program decides it (the document's word or the user's mark), never worked out here.
export const isPaid = (row) => Boolean(row.paid);
const label = (row) => row.invoice_number || 'bez numeru';

// When the queue is sent without a click: with the automatic work of the
// company and its interval, or not at all.
async function whenSentByItself() {
  const company = currentSession().company;
  const [sync, states] = await Promise.all([invoke('get_sync_preferences').catch(() => null),
    invoke('list_background_states').catch(() => [])]);
  const state = states.find((s) => s.company_id === company?.id);
  if (!sync?.auto_sync || !state?.background_enabled || !state?.has_credentials || state?.credential_error)
    return 'Program nie wyśle jej sam (praca w tle tej firmy jest wyłączona albo nie ma dostępu do KSeF): wyślesz ją przyciskiem „Wyślij do KSeF”.';
  const interval = Number(sync.sync_interval_minutes);
  return interval > 0
    ? `Program wyśle ją sam przy najbliższej pracy w tle, najpóźniej za ok. ${interval} min; możesz też wysłać ją od razu przyciskiem „Wyślij do KSeF”.`
    : 'Program wyśle ją sam przy następnym uruchomieniu; możesz też wysłać ją od razu przyciskiem „Wyślij do KSeF”.';
}

async function finalise(row) {
  const production = currentSession().environment === 'production';
  const yes = await confirm({ title: `Zatwierdzić fakturę ${label(row)}?`,
    text: `Zatwierdzona faktura trafi do kolejki wysyłki do KSeF${production ? ' w środowisku produkcyjnym — do urzędu i nabywcy' : ''}. `
      + `${await whenSentByItself()} Do czasu wysyłki cofniesz ją do szkicu.`, confirmLabel: 'Zatwierdź' });
  if (!yes) return false;
  try {
    await invoke('finalize_invoice', { invoiceId: row.id });
  } catch (error) {
    // Finalising wants the company's offline certificate.
    if (error?.field !== 'certificate') throw error;
    const uploaded = await uploadCertificate({ type: 'offline',
      reason: 'Zatwierdzenie faktury wymaga aktywnego certyfikatu offline KSeF. Wgraj go, a faktura zostanie zatwierdzona.' });
    if (!uploaded) return false;
    await invoke('finalize_invoice', { invoiceId: row.id });
  }
  notify(`Zatwierdzono fakturę ${label(row)} do wysyłki.`);
  return true;
}

async function send(row, retry) {
  const production = currentSession().environment === 'production';
  const yes = await confirm({ title: retry ? 'Ponowić wysyłkę do KSeF?' : 'Wysłać fakturę do KSeF?',
    text: `Faktura ${label(row)} zostanie wysłana do KSeF${production ? ' w środowisku produkcyjnym — trafi do urzędu i nabywcy' : ''}.`,
    confirmLabel: retry ? 'Ponów wysyłkę' : 'Wyślij' });
  if (!yes) return false;
  let result;
  try {
    result = await whileSending(row.id, () => invoke(retry ? 'ksef_retry_send_invoice' : 'ksef_send_invoice', { invoiceId: row.id }));
  } catch (error) {
    // Sent from the queue, a failure to reach KSeF leaves it there, and the notice says so.
    const options = { service: 'KSeF', queued: !retry };
    notify(errorText(error, options), { error: true, details: errorDetails(error, options) });
    return true;
  }
  if (result?.error) {
    // What the send wrote is what is known: KSeF's refusal, a wait for it, or
    // an upload whose fate KSeF lost and that the next send settles.
    const { text, details } = reasonParts(result.error);
    notify(`Faktura ${label(row)}: ${text}`, { error: true, details });
  }
  else if (result?.ksef_number) notify(`KSeF przyjął fakturę ${label(row)}: numer ${result.ksef_number}.`);
  else notify(`Wysłano fakturę ${label(row)} do KSeF.`);
  return true;
}

// The e-mail goes to the address on the buyer's card in the contractors; the question names it.
async function sendByEmail(row) {
  const details = await invoke('get_invoice_details', { id: row.id });
  const contractor = details.contractor;
  if (!contractor) {
    notify(`Faktura ${label(row)} nie ma nabywcy z listy kontrahentów: e-mail idzie na adres z karty kontrahenta.`, { error: true });
    return false;
  }
  if (!contractor.email?.trim()) {
    notify(`Kontrahent ${contractor.name} nie ma adresu e-mail. Dodaj go na karcie kontrahenta.`, { error: true,
      actions: [{ label: 'Otwórz kartę kontrahenta', run: () => navigate(`contractors/${contractor.id}`) }] });
    return false;
  }
  // A mail server not set up, or sending switched off, is said before the question, with the way to the settings.
  const mail = await invoke('smtp_get_config');
  if (!mail?.enabled) {
    notify(mail ? 'Wysyłanie faktur e-mailem jest wyłączone: włącz je w ustawieniach poczty.'
      : 'Poczta nie jest ustawiona: żeby wysyłać faktury e-mailem, podaj serwer poczty wychodzącej (SMTP) w ustawieniach.',
    { error: true, key: 'smtp', actions: [{ label: 'Otwórz ustawienia poczty', run: () => navigate('settings/email') }] });
    return false;
  }
  const language = emailLanguages.find(([code]) => code === enumText(contractor.email_language))?.[1] ?? 'polski';
  if (!(await confirm({ title: 'Wysłać fakturę e-mailem?', confirmLabel: 'Wyślij',
    text: `Faktura ${label(row)} z PDF (język: ${language}) zostanie wysłana do ${contractor.name} na adres ${contractor.email.trim()}.` })))
    return false;
  try {
    const sent = await invoke('send_invoice_email', { invoiceId: row.id });
    notify(`Wysłano fakturę ${label(row)} e-mailem na adres ${sent?.recipient ?? contractor.email.trim()}.`, { key: 'smtp' });
  } catch (error) {
    notifyError(error, { key: 'smtp' });
  }
  return false;
}

// The file's contents are made only once the user chose where it goes.
async function saveFile(defaultName, contents, write) {
  const path = await chooseSavePath(defaultName);
  if (!path) return false;
  await write(path, await contents());
  notify(`Zapisano plik ${fileName(path)}.`, { actions: fileActions(path) });
  return true;
}
const saveText = (defaultName, contents) => saveFile(defaultName, contents, writeTextFile);
const baseName = (row) => label(row).replace(/[^\p{L}\p{N}_-]+/gu, '_');

const saveXml = (row) => saveText(`${baseName(row)}.xml`, async () => (await invoke('get_xml_content', { id: row.id }))
  ?? invoke('generate_invoice_xml', { id: row.id }));
const savePdf = (row, language = 'pl') => saveFile(`${baseName(row)}${language === 'pl' ? '' : `_${language}`}.pdf`,
  () => invoke('generate_invoice_pdf', { id: row.id, language }), writeBase64File);

// The PDF for a foreign buyer: the language asked first, then where it goes.
function PdfLanguageQuestion({ row, close }) {
  const [language, setLanguage] = useState('en');
  return html`<form class="confirm" id="pdf-language" onSubmit=${(e) => { e.preventDefault(); close(language); }}>
    <h2>PDF faktury ${label(row)} w innym języku</h2>
    <${Choices} name="pdf-language" label="Język dokumentu" value=${language} onValue=${setLanguage}
      options=${emailLanguages.filter(([code]) => code !== 'pl')} />
    <div class="actions">
      <button type="submit" class="primary" data-confirm="yes">Zapisz PDF…</button>
      <button type="button" data-confirm="no" onClick=${() => close(null)}>Anuluj</button>
    </div>
  </form>`;
}
async function savePdfInLanguage(row) {
  const language = await openDialog((close) => html`<${PdfLanguageQuestion} row=${row} close=${close} />`);
  return language ? savePdf(row, language) : false;
}

async function saveUpo(row) {
  const upo = await invoke('get_invoice_upo_file', { invoiceId: row.id });
  return saveText(upo.file_name, () => upo.xml);
}

// The receipt's facts as KSeF states them, read from its XML; [label, value] pairs.
const upoFacts = [['NazwaPodmiotuPrzyjmujacego', 'Przyjął'], ['NumerFaktury', 'Numer faktury'],
  ['DataWystawieniaFaktury', 'Data wystawienia'], ['NipSprzedawcy', 'NIP sprzedawcy'], ['NumerKSeFDokumentu', 'Numer KSeF'],
  ['DataPrzeslaniaDokumentu', 'Przesłano do KSeF'], ['DataNadaniaNumeruKSeF', 'Nadano numer KSeF'],
  ['SkrotDokumentu', 'Skrót dokumentu'], ['NumerReferencyjnySesji', 'Numer sesji'], ['TrybWysylki', 'Tryb wysyłki']];
const momentText = (text) => {
  if (/^\d{4}-\d{2}-\d{2}$/.test(text)) return formatDate(text);
  const at = new Date(text);
  if (!/T\d{2}:/.test(text) || Number.isNaN(at.getTime())) return text;
  const p2 = (n) => String(n).padStart(2, '0');
  return `${formatDate(isoDate(at))}, ${p2(at.getHours())}:${p2(at.getMinutes())}:${p2(at.getSeconds())}`;
};
export function readUpo(xml) {
  const document = new DOMParser().parseFromString(xml, 'application/xml');
  if (document.getElementsByTagName('parsererror').length) return [];
  return upoFacts.flatMap(([element, title]) => {
    const node = document.getElementsByTagNameNS('*', element)[0];
    return node ? [[title, momentText(node.textContent.trim())]] : [];
  });
}

async function showUpo(row) {
  const upo = await invoke('get_invoice_upo_file', { invoiceId: row.id });
  const facts = readUpo(upo.xml);
  const save = await openDialog((close) => html`<div class="confirm wide-dialog" id="upo-view">
    <h2>Urzędowe poświadczenie odbioru (UPO) faktury ${label(row)}</h2>
    ${facts.length ? html`<dl class="import-facts">${facts.map(([title, value]) => html`<dt>${title}</dt><dd>${value}</dd>`)}</dl>`
      : html`<p class="error">Nie udało się odczytać UPO. Zapisz plik i otwórz go w innym programie.</p>`}
    <div class="actions">
      <button type="button" data-confirm="yes" onClick=${() => close(true)}>Zapisz UPO (XML)…</button>
      <button type="button" class="primary" data-confirm="no" autofocus onClick=${() => close(false)}>Zamknij</button>
    </div>
  </div>`);
  return save ? saveText(upo.file_name, () => upo.xml) : false;
}

// The actions of a row: [{ id, label, run, danger }]; `run` resolves true when the list should reload.
export function invoiceActions(row, { opened = false } = {}) {
  const status = enumText(row.ksef_status);
  const kind = enumText(row.invoice_type);
  const issued = enumText(row.direction) === 'issued';
  const actions = [];
  const add = (id, text, run, extra = {}) => actions.push({ id, label: text, run, ...extra });
  if (!opened) add('open', 'Otwórz', async () => { await navigate(invoicePath(row)); return false; });
  if (issued && editableStatuses.includes(status))
    add('edit', 'Edytuj', async () => { await navigate(`invoices/${row.id}/edit`); return false; });
  if (issued && status === 'draft') add('finalise', 'Zatwierdź', () => finalise(row), { primary: true });
  if (status === 'ready_to_send') add('send', 'Wyślij do KSeF', () => send(row, false), { primary: true, service: 'KSeF' });
  if (issued && ['rejected', 'pending', 'sending'].includes(status))
    add('retry', 'Ponów wysyłkę', () => send(row, true), { service: 'KSeF' });
  add('pdf', 'Podgląd PDF', async () => {
    await invoke('preview_invoice_pdf', { id: row.id, language: 'pl' });
    return false;
  });
  add('save-pdf', 'Zapisz PDF…', () => savePdf(row));
  add('save-pdf-language', 'Zapisz PDF po angielsku lub niemiecku…', () => savePdfInLanguage(row));
  add('paid', isPaid(row) ? 'Oznacz jako niezapłaconą' : 'Oznacz jako zapłaconą', async () => {
    await invoke('set_invoice_paid', { id: row.id, isPaid: !isPaid(row) });
    notify(isPaid(row) ? `Faktura ${label(row)} jest niezapłacona.` : `Faktura ${label(row)} jest zapłacona.`);
    return true;
  });
  if (editableStatuses.includes(status)) add('issue-date', 'Zmień datę wystawienia…', () => changeIssueDate(row));
  if (status === 'ready_to_send') add('unfinalise', 'Cofnij do szkicu', async () => {
    await invoke('unfinalize_invoice', { invoiceId: row.id });
    notify(`Faktura ${label(row)} wróciła do szkiców.`);
    return true;
  });
  if (issued && copyableKinds.includes(kind)) add('copy', 'Kopiuj', async () => {
    // The copy is dated today and keeps the original's payment term.
    const term = daysBetween(row.issue_date, row.due_date);
    const dueDate = term !== null && term >= 0 ? addDays(todayIso(), term) : undefined;
    const copy = await invoke('copy_invoice', { invoiceId: row.id, dueDate });
    notify(`Utworzono kopię: szkic ${copy.invoice.invoice_number}.`);
    await navigate(`invoices/${copy.invoice.id}/edit`);
    return false;
  });
  if (issued && correctableKinds.includes(kind) && correctableStatuses.includes(status))
    add('correct', 'Wystaw korektę', async () => { await openCorrection(row.id); return false; });
  add('xml', 'Zapisz XML…', () => saveXml(row));
  if (row.has_upo_xml || status === 'accepted') {
    add('upo-show', 'Pokaż UPO', () => showUpo(row));
    add('upo', 'Zapisz UPO…', () => saveUpo(row));
  }
  ksefInvoiceActions(row, (id, text, run, extra = {}) => add(id, text, run, { service: 'KSeF', ...extra }));
  if (!opened) add('attachments', 'Załączniki', async () => { await navigate(invoicePath(row)); return false; });
  if (issued) add('email', 'Wyślij e-mailem', () => sendByEmail(row));
  if (issued && status !== 'draft') add('recurring', 'Faktura cykliczna…', async () => { await recurringFromInvoice(row); return false; });
  if (editableStatuses.includes(status)) add('delete', 'Usuń', async () => {
    const yes = await confirm({ title: 'Usunąć fakturę?', text: `Faktura ${label(row)} zostanie usunięta na stałe razem z załącznikami.`,
      confirmLabel: 'Usuń', danger: true });
    if (!yes) return false;
    await invoke('delete_invoice', { id: row.id });
    notify(`Usunięto fakturę ${label(row)}.`);
    // The invoice's own page leaves with it: nothing is read again for a page that is gone.
    if (!opened) return true;
    await navigate('invoices', { force: true });
    return false;
  }, { danger: true });
  return actions;
}

// Where the keyboard goes on the invoice's own page once it has drawn itself
// anew after a save or an action: the button that was used may be gone, so
// the focus goes to the invoice's next action (the first primary button of
// its bar, such as "Zatwierdź" or "Wyślij do KSeF", else the bar's first
// button) instead of falling to the page's top.
let focusOnArrival = false;
// The invoice's page that opens next starts with the focus on its next action.
export const focusNextActionOnArrival = () => { focusOnArrival = true; };
export const takeFocusOnArrival = () => { const wanted = focusOnArrival; focusOnArrival = false; return wanted; };
export function focusNextAction(page) {
  const next = page?.querySelector('.editor-head .row-actions > button.primary') ?? page?.querySelector('.editor-head .row-actions button');
  next?.focus();
  return Boolean(next);
}

// Runs an action; a failure becomes a notice, unless `place` shows it on the
// page beside what it is about (it answers true then).
export async function runAction(action, after, place) {
  try {
    if (await action.run()) await after?.();
  } catch (error) {
    if (!place?.(error)) notifyError(error, { service: action.service });
  }
}

// The first `inline` of the editing and status actions as buttons (in a
// list, where the number opens the invoice, "Otwórz" only when there is
// none of them), the rest behind "Więcej". `place` as for runAction.
export function ActionBar({ row, reload, inline = 2, opened = false, place }) {
  // While the invoice is being sent, its send is not offered again.
  const sendingNow = useSending().has(row.id);
  const actions = invoiceActions(row, { opened }).filter((a) => !sendingNow || !['send', 'retry'].includes(a.id));
  let shown = actions.filter((a) => a.primary || a.id === 'edit').slice(0, inline);
  if (!shown.length) shown = actions.filter((a) => a.id === 'open');
  const rest = actions.filter((a) => !shown.includes(a));
  return html`<span class="row-actions">
    ${shown.map((a) => html`<button type="button" class=${a.primary ? 'primary small' : 'small'} data-action=${a.id}
      onClick=${(e) => { e.stopPropagation(); runAction(a, reload, place); }}>${a.label}</button>`)}
    <${MenuButton} className="small" items=${rest.map((a) => ({ ...a, run: () => runAction(a, reload, place) }))} />
  </span>`;
}
