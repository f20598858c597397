// The company's backup: an archive written where the user chooses, and a
// restore from an archive the user opens (read and checked first, then
// asked about: it replaces the company's data, and says when the archive's
// company writes its own name, NIP or address over the company's), each
// with its progress from the progress events while it runs (the bar goes
// when the work ends: the outcome says how it ended) and,
// after a restore, what came back, what the copy never carries (the KSeF
// token and certificates) with the way to the KSeF page, and the notes on
// what was read leniently or came without its documents.
import { html, useState, useEffect } from '../../lib/html.js';
import { invoke, onEvent } from '../../bridge.js';
import { refreshSession, environmentIn, companyAddress } from '../../lib/session.js';
import { confirm } from '../../ui/dialog.js';
import { chooseFile, chooseSavePath, fileName } from '../../ui/files.js';
import { ProgressBar } from '../../ui/progress.js';
import { Failure } from '../../ui/failure.js';
import { notify } from '../../ui/notices.js';
import { todayIso, plural } from '../../lib/format.js';
import { navigate } from '../../lib/router.js';
import { exportSteps, importSteps, progressOf } from './progress.js';

const letters = { ą: 'a', ć: 'c', ę: 'e', ł: 'l', ń: 'n', ó: 'o', ś: 's', ź: 'z', ż: 'z' };

// "Alfa sp. z o.o." → "kopia-alfa-sp-z-o-o-2026-12-19.tgz"
export function backupName(companyName) {
  const short = String(companyName ?? '').toLowerCase().replace(/[ąćęłńóśźż]/g, (c) => letters[c])
    .replace(/[^a-z0-9]+/g, '-').replace(/^-+|-+$/g, '').slice(0, 24).replace(/-+$/, '');
  return `kopia-${short ? `${short}-` : ''}${todayIso()}.tgz`;
}

const counted = (n, one, few, many) => `${n} ${plural(n, one, few, many)}`;

// "Przywrócono dane firmy Alfa z kopii kopia.tgz: 1 faktura, 2 kontrahenci, 5 produktów."
export function restoredText(restored, file) {
  return `Przywrócono dane firmy ${restored.company_name} z kopii ${file}: `
    + `${counted(restored.invoices, 'faktura', 'faktury', 'faktur')}, `
    + `${counted(restored.contractors, 'kontrahent', 'kontrahenci', 'kontrahentów')}, `
    + `${counted(restored.products, 'produkt', 'produkty', 'produktów')}.`;
}

// "Alfa (NIP 5260250274)"
const partyName = (c) => `${c.company_name}${c.nip ? ` (NIP ${c.nip})` : ''}`;

// What of the company's own data the restore writes over: the archive's
// name, NIP, address and invoice numbering take the place of the company's.
export function replacedIdentity(current, archived) {
  const changes = [
    ['nazwa firmy', current.company_name, archived.company_name],
    ['NIP', current.nip, archived.nip],
    ['adres', companyAddress(current), companyAddress(archived)],
    ['numeracja faktur', current.invoice_number_pattern, archived.invoice_number_pattern],
  ];
  return changes.filter(([, from, to]) => (from ?? '') !== (to ?? ''))
    .map(([what, from, to]) => `${what} zmieni się z „${from || 'brak'}” na „${to || 'brak'}”`);
}

// The copy carries no KSeF token or certificate: the question says so before a restore, and what the company
// lacks after it is added on the KSeF page.
const accessStaysBehind = 'Kopia nie przenosi tokenu KSeF ani certyfikatów KSeF: zostają w firmie, z której ją utworzono.';
const missingAccess = (access) => !access.token || !access.authentication_certificate || !access.offline_certificate;

export function BackupSection({ session, onRestored }) {
  // { kind: 'export' | 'import', progress } while one runs.
  const [work, setWork] = useState(null);
  const [outcome, setOutcome] = useState(null);
  useEffect(() => {
    const follow = (kind, order) => (event) => setWork((w) => (w?.kind === kind ? { ...w, progress: progressOf(order, event) } : w));
    const offs = [onEvent('backup:export-progress', follow('export', exportSteps)),
      onEvent('backup:import-progress', follow('import', importSteps))];
    return () => offs.forEach((off) => off());
  }, []);
  const environment = environmentIn[session.environment] ?? session.environment;
  const exportBackup = async () => {
    const path = await chooseSavePath(backupName(session.company?.company_name));
    if (!path) return;
    setOutcome(null);
    setWork({ kind: 'export', progress: { value: 0, label: 'Przygotowanie…' } });
    try {
      await invoke('export_data', { destination: path });
      setOutcome({ text: `Zapisano kopię zapasową w pliku ${fileName(path)}.`, path });
      notify(`Zapisano kopię zapasową ${fileName(path)}.`);
    } catch (error) {
      setOutcome({ error });
    }
    setWork(null);
  };
  const restore = async () => {
    const path = await chooseFile();
    if (!path) return;
    const company = session.company;
    // The archive is read and checked first, so the question can say whose data come in.
    setOutcome(null);
    setWork({ kind: 'import', progress: { value: 0, label: 'Sprawdzanie kopii…' } });
    let summary;
    try {
      summary = await invoke('read_backup_summary', { path });
    } catch (error) {
      setOutcome({ error });
      setWork(null);
      return;
    }
    const yes = await confirm(company
      ? { title: `Przywrócić kopię do firmy ${company.company_name}?`,
        text: `Dane firmy ${company.company_name} w środowisku ${environment} (kontrahenci, konta, faktury, produkty, szablony i faktury cykliczne) `
          + `zostaną zastąpione danymi z kopii ${fileName(path)}. Tej zmiany nie da się cofnąć, więc w razie wątpliwości najpierw utwórz kopię obecnych danych. `
          + accessStaysBehind,
        details: { lead: `Kopia pochodzi z firmy ${partyName(summary.company)}, więc zmienią się też dane samej firmy:`,
          items: replacedIdentity(company, summary.company) },
        confirmLabel: 'Zastąp dane firmy', danger: true }
      : { title: 'Przywrócić kopię?',
        text: `Kopia ${fileName(path)} utworzy w środowisku ${environment} nową firmę ${partyName(summary.company)} z jej danymi. `
          + `${accessStaysBehind} Nowej firmie dodasz je na stronie KSeF.`,
        confirmLabel: 'Przywróć kopię' });
    if (!yes) {
      setWork(null);
      return;
    }
    setWork({ kind: 'import', progress: { value: 0, label: 'Przygotowanie…' } });
    try {
      const { restored, notes, ksef_access: access } = await invoke('import_data', { path });
      setOutcome({ text: restoredText(restored, fileName(path)), notes, access });
      notify(`Przywrócono dane firmy ${restored.company_name} z kopii ${fileName(path)}.`);
      onRestored?.();
    } catch (error) {
      setOutcome({ error });
    }
    setWork(null);
    await refreshSession();
  };
  return html`<section class="panel" id="backup" aria-labelledby="backup-title">
    <h2 id="backup-title">Kopia zapasowa</h2>
    <p class="quiet">Kopia obejmuje wszystkie dane firmy w środowisku ${environment}: faktury z pozycjami, UPO i załącznikami,
      kontrahentów, konta bankowe, produkty, szablony i faktury cykliczne.</p>
    <div class="actions">
      <button type="button" class="primary" id="backup-export" disabled=${Boolean(work) || !session.company}
        onClick=${exportBackup}>Utwórz kopię zapasową…</button>
      <button type="button" id="backup-import" disabled=${Boolean(work)} onClick=${restore}>Przywróć z kopii…</button>
    </div>
    ${work ? html`<${ProgressBar} id="backup-progress" value=${work.progress.value}
      label=${`${work.kind === 'export' ? 'Tworzenie kopii' : 'Przywracanie kopii'}: ${work.progress.label}`} />` : null}
    <div id="backup-outcome">
      ${outcome?.text ? html`<p class="ok-line">${outcome.text}</p>` : null}
      ${outcome?.access ? html`<p class="notice-line" id="backup-ksef-access"><span class="ksef-access-text">${outcome.access.note}</span>
        ${missingAccess(outcome.access) ? html` <button type="button" class="small" data-action="open-ksef"
          onClick=${() => navigate('ksef')}>Przejdź do ustawień KSeF</button>` : null}</p>` : null}
      ${outcome?.notes?.length ? html`<div class="notes"><p>Uwagi do przywróconych danych:</p>
        <ul id="backup-notes">${outcome.notes.map((note) => html`<li>${note}</li>`)}</ul></div>` : null}
      <${Failure} error=${outcome?.error} />
    </div>
  </section>`;
}
