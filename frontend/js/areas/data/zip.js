// Invoice documents for the accountant: the invoices of a period and side,
// ticked one by one or all, saved as one ZIP archive of their PDF, their XML
// from KSeF and their attachments, where the user chooses. A draft is no
// invoice: it starts unticked and goes in only when the user ticks it.
import { html, useState, useEffect, useMemo } from '../../lib/html.js';
import { invoke } from '../../bridge.js';
import { Select, Checkbox, DateRange } from '../../ui/fields.js';
import { DataTable, sortRows, useTableState, Clip } from '../../ui/table.js';
import { ProgressBar } from '../../ui/progress.js';
import { Failure } from '../../ui/failure.js';
import { Badge } from '../../ui/badge.js';
import { chooseSavePath, fileName } from '../../ui/files.js';
import { notify, notifyError } from '../../ui/notices.js';
import { formatDate, formatMoney, isoDate, plural } from '../../lib/format.js';
import { enumText, kindText } from '../../lib/vocabulary.js';

const sides = [['issued', 'Wystawione'], ['received', 'Otrzymane'], ['both', 'Wystawione i otrzymane']];
const periods = [['last-month', 'Poprzedni miesiąc'], ['this-month', 'Ten miesiąc'], ['this-year', 'Ten rok'], ['custom', 'Wybrane daty']];
const formats = [['pdf', 'PDF'], ['xml', 'XML z KSeF'], ['attachments', 'Załączniki']];
const invoices = (n) => `${n} ${plural(n, 'faktura', 'faktury', 'faktur')}`;
const drafts = (n) => `${n} ${plural(n, 'szkic', 'szkice', 'szkiców')}`;
const isDraft = (row) => enumText(row.ksef_status) === 'draft';

// What the archive holds of the invoice's XML: its stored FA(3) document, which
// only an invoice in KSeF has.
function xmlState(row, withXml) {
  if (!withXml) return '';
  if (withXml.has(row.id)) return 'jest';
  return html`<span class="quiet">${row.ksef_number ? 'brak dokumentu' : 'jeszcze nie w KSeF'}</span>`;
}

function range(period, from, to) {
  const now = new Date();
  const [y, m] = [now.getFullYear(), now.getMonth()];
  if (period === 'this-month') return [isoDate(new Date(y, m, 1)), isoDate(new Date(y, m + 1, 0))];
  if (period === 'last-month') return [isoDate(new Date(y, m - 1, 1)), isoDate(new Date(y, m, 0))];
  if (period === 'this-year') return [`${y}-01-01`, `${y}-12-31`];
  return [from || undefined, to || undefined];
}

export function ZipSection({ session, restores }) {
  const [side, setSide] = useState('both');
  const [period, setPeriod] = useState('last-month');
  const [from, setFrom] = useState('');
  const [to, setTo] = useState('');
  // What is wrong with the dates typed for the period: no invoice is listed until they hold.
  const [rangeProblem, setRangeProblem] = useState('');
  const rangeHolds = period !== 'custom' || !rangeProblem;
  const [rows, setRows] = useState(null);
  const [left, setLeft] = useState(new Set()); // ticked off; the drafts at first
  const [chosen, setChosen] = useState({ pdf: true, xml: true, attachments: true });
  const [withAttachments, setWithAttachments] = useState(0);
  const [withXml, setWithXml] = useState(null); // the ids the archive would give an XML for
  const [busy, setBusy] = useState(false);
  const [outcome, setOutcome] = useState(null);
  const [dateFrom, dateTo] = range(period, from, to);
  useEffect(() => {
    const args = { ...(dateFrom ? { dateFrom } : {}), ...(dateTo ? { dateTo } : {}) };
    const read = (direction) => invoke('list_invoices', { ...args, direction });
    const sidesRead = side === 'both' ? ['issued', 'received'] : [side];
    if (!rangeHolds) {
      setRows([]);
      setLeft(new Set());
      return;
    }
    setRows(null);
    Promise.all(sidesRead.map(read)).then((lists) => {
      const listed = lists.flat().filter((row) => enumText(row.document_kind) !== 'proforma');
      setRows(listed);
      setLeft(new Set(listed.filter(isDraft).map((row) => row.id)));
    }, (error) => { setRows([]); setOutcome({ error }); });
    // Read again after a restore, which replaces the company's invoices and documents, and when the session changes.
  }, [side, dateFrom, dateTo, session, restores, rangeHolds]);
  const selected = useMemo(() => (rows ?? []).filter((row) => !left.has(row.id)).map((row) => row.id), [rows, left]);
  const draftsIn = (rows ?? []).filter((row) => isDraft(row) && !left.has(row.id)).length;
  const draftsOut = (rows ?? []).filter((row) => isDraft(row) && left.has(row.id)).length;
  useEffect(() => {
    if (!selected.length) { setWithAttachments(0); return; }
    invoke('count_invoices_with_attachments', { invoiceIds: selected }).then(setWithAttachments, () => setWithAttachments(0));
  }, [selected.join(',')]);
  useEffect(() => {
    if (!rows?.length) { setWithXml(new Set()); return; }
    setWithXml(null);
    invoke('invoices_with_stored_xml', { invoiceIds: rows.map((row) => row.id) })
      .then((ids) => setWithXml(new Set(ids)), () => setWithXml(new Set()));
  }, [rows]);
  const toggle = (id) => setLeft((set) => { const next = new Set(set); if (next.has(id)) next.delete(id); else next.add(id); return next; });
  const allTicked = rows?.length && left.size === 0;
  const columns = [
    { key: 'pick', title: html`<input type="checkbox" id="zip-all" aria-label="Zaznacz wszystkie" checked=${allTicked}
        onChange=${() => setLeft(allTicked ? new Set(rows.map((r) => r.id)) : new Set())} />`, sortable: false,
      render: (row) => html`<input type="checkbox" aria-label=${`Zaznacz fakturę ${row.invoice_number}`} checked=${!left.has(row.id)}
        onChange=${() => toggle(row.id)} />` },
    { key: 'invoice_number', title: 'Numer', render: (row) => html`<b>${row.invoice_number || '(bez numeru)'}</b>
      ${isDraft(row) ? html` <${Badge} tone="warn">szkic<//>` : null}
      ${enumText(row.invoice_type) !== 'VAT' ? html`<div class="sub">${kindText(row.invoice_type)}</div>` : null}` },
    { key: 'direction', title: 'Rodzaj', value: (row) => enumText(row.direction),
      render: (row) => (enumText(row.direction) === 'issued' ? 'wystawiona' : 'otrzymana') },
    { key: 'contractor_name', title: 'Kontrahent', render: (row) => html`<${Clip} text=${row.contractor_name ?? ''} />` },
    { key: 'issue_date', title: 'Wystawiona', render: (row) => formatDate(row.issue_date), className: 'nowrap' },
    { key: 'gross_total', title: 'Brutto', align: 'right', className: 'nowrap amount', render: (row) => formatMoney(row.gross_total, row.currency_code) },
    { key: 'ksef_number', title: 'XML', sortable: false, render: (row) => xmlState(row, withXml) },
  ];
  const table = useTableState({ key: 'issue_date', dir: 'asc' }, [side, dateFrom, dateTo]);
  const sorted = useMemo(() => sortRows(rows ?? [], columns, table.sort), [rows, table.sort]);
  const picked = formats.filter(([key]) => chosen[key]).map(([key]) => key);
  const save = async () => {
    setOutcome(null);
    try {
      const name = await invoke('default_zip_archive_name');
      const path = await chooseSavePath(name);
      if (!path) return;
      setBusy(true);
      const report = await invoke('export_to_zip', { invoiceIds: selected, formats: picked, destPath: path });
      setOutcome({ report, path });
      notify(`Zapisano archiwum ${fileName(path)}.`);
    } catch (error) {
      setOutcome({ error });
    } finally {
      setBusy(false);
    }
  };
  const rowOf = (id) => rows.find((r) => r.id === id);
  const numbers = (ids) => ids.map((id) => rowOf(id)?.invoice_number ?? id).join(', ');
  // Why an invoice got no XML: not yet in KSeF, or in KSeF without a stored document.
  const missing = outcome?.report?.missing_xml_invoice_ids ?? [];
  const notInKsef = missing.filter((id) => !rowOf(id)?.ksef_number);
  const noDocument = missing.filter((id) => rowOf(id)?.ksef_number);
  const showFolder = (path) => invoke('open_file_in_viewer', { path: path.slice(0, path.lastIndexOf('/')) || '/' }).catch(notifyError);
  if (!session.company) return null;
  return html`<section class="panel" id="zip-export" aria-labelledby="zip-title">
    <h2 id="zip-title">Dokumenty faktur w archiwum ZIP</h2>
    <p class="quiet">Na przykład dla księgowości: PDF, XML z KSeF i załączniki wybranych faktur w jednym pliku.</p>
    <div class="filters">
      <${Select} id="zip-side" aria-label="Faktury" value=${side} onValue=${setSide} options=${sides} />
      <${Select} id="zip-period" aria-label="Okres" value=${period} onValue=${setPeriod} options=${periods} />
      ${period === 'custom' ? html`<${DateRange} id="zip-range" from=${from} to=${to}
        onRange=${(f, t, problem) => { setFrom(f); setTo(t); setRangeProblem(problem); }} />` : null}
    </div>
    ${rows === null ? html`<p class="quiet">Wczytywanie…</p>` : html`<${DataTable} id="zip-list" columns=${columns} rows=${sorted} ...${table}
      empty=${rangeHolds ? 'W tym okresie nie ma faktur.' : 'Popraw daty okresu powyżej.'} />`}
    ${draftsOut ? html`<p class="quiet" id="zip-drafts">Szkice nie są zaznaczone (${draftsOut}). Zaznacz je, jeśli mają trafić do archiwum.</p>` : null}
    <div class="zip-options">
      <div class="field" role="group" aria-labelledby="zip-formats-title">
        <span class="caption" id="zip-formats-title">Co zapisać</span>
        <div class="inline-checks" id="zip-formats">${formats.map(([key, title]) => html`<${Checkbox} id=${`zip-${key}`}
          label=${key === 'attachments' ? `${title} (mają je: ${invoices(withAttachments)})` : title}
          checked=${chosen[key]} onValue=${(on) => setChosen({ ...chosen, [key]: on })} />`)}</div>
      </div>
      <div class="actions">
        <button type="button" class="primary" id="zip-save" disabled=${busy || !selected.length || !picked.length} onClick=${save}>
          Zapisz archiwum ZIP (${invoices(selected.length)}${draftsIn ? `, w tym ${drafts(draftsIn)}` : ''})…</button>
      </div>
      ${!picked.length ? html`<p class="field-error">Wybierz co najmniej jeden rodzaj dokumentów.</p>` : null}
    </div>
    ${busy ? html`<${ProgressBar} id="zip-progress" label=${`Zapisywanie dokumentów: ${invoices(selected.length)}…`} />` : null}
    <div id="zip-outcome">
      ${outcome?.report ? html`<p class="ok-line">Zapisano ${fileName(outcome.path)}: PDF ${outcome.report.pdfs_written},
        XML ${outcome.report.xmls_written}, załączniki ${outcome.report.attachments_written}.${' '}
        <button type="button" class="link" onClick=${() => showFolder(outcome.path)}>Pokaż folder</button></p>
        ${notInKsef.length ? html`<p class="quiet" id="zip-not-in-ksef">Bez XML, bo faktury jeszcze nie trafiły do KSeF: ${numbers(notInKsef)}.</p>` : null}
        ${noDocument.length ? html`<p class="quiet" id="zip-no-document">Bez XML, bo program nie ma ich dokumentów z KSeF
          (można je pobrać ponownie: „Pobierz ponownie z KSeF…” na liście faktur): ${numbers(noDocument)}.</p>` : null}
        ${outcome.report.skipped_invoice_ids.length ? html`<p class="quiet">Pominięte: ${numbers(outcome.report.skipped_invoice_ids)}.</p>` : null}` : null}
      <${Failure} error=${outcome?.error} />
    </div>
  </section>`;
}
