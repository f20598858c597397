// A company's configuration carried to another environment or computer:
// its data, active bank accounts, contractors and the receipts (UPO) of its
// invoices saved to a file the user names, and such a file read back into
// the active company after a question.
import { html, useState } from '../../lib/html.js';
import { invoke } from '../../bridge.js';
import { confirm } from '../../ui/dialog.js';
import { notify } from '../../ui/notices.js';
import { chooseFile, chooseSavePath, readTextFile, writeTextFile, fileName } from '../../ui/files.js';
import { refreshSession } from '../../lib/session.js';
import { errorText } from '../../lib/errors.js';
import { todayIso } from '../../lib/format.js';

export function ConfigTransfer({ company }) {
  const [outcome, setOutcome] = useState(null);
  const [busy, setBusy] = useState(false);
  const work = async (fn) => {
    setBusy(true);
    try {
      await fn();
    } catch (error) {
      setOutcome({ error: true, text: errorText(error) });
    }
    setBusy(false);
  };
  const exportConfig = () => work(async () => {
    const path = await chooseSavePath(`konfiguracja-${company.nip || 'firmy'}-${todayIso()}.json`);
    if (!path) return;
    await writeTextFile(path, await invoke('export_config'));
    setOutcome({ text: `Zapisano konfigurację firmy do pliku ${fileName(path)}.` });
  });
  const importConfig = () => work(async () => {
    const path = await chooseFile();
    if (!path) return;
    const text = await readTextFile(path);
    if (!(await confirm({ title: 'Wczytać konfigurację do tej firmy?', text: `Dane firmy „${company.company_name}” zostaną zastąpione `
      + `danymi z pliku ${fileName(path)}; konta bankowe z pliku zostaną dodane lub zaktualizowane, a kontrahenci z pliku dodani `
      + '(także ci, których firma już ma).', confirmLabel: 'Wczytaj', danger: true }))) return;
    const result = await invoke('import_config', { json: text });
    await refreshSession();
    setOutcome({ text: `Wczytano konfigurację do firmy „${result.config.company_name}”.`, warnings: result.warnings });
    notify('Wczytano konfigurację.');
  });
  return html`<div class="transfer" id="config-transfer">
    <section><h2>Eksport konfiguracji</h2>
      <p class="quiet">Plik JSON z danymi firmy „${company.company_name}”, jej aktywnymi kontami bankowymi, kontrahentami
        i potwierdzeniami odbioru (UPO) faktur — do przeniesienia firmy do innego środowiska KSeF albo na inny komputer.</p>
      <button type="button" id="config-export" disabled=${busy} onClick=${exportConfig}>Eksportuj do pliku…</button>
    </section>
    <section><h2>Import konfiguracji</h2>
      <p class="quiet">Wczytuje plik eksportu do aktywnej firmy, niezależnie od tego, z której firmy pochodzi.</p>
      <button type="button" id="config-import" disabled=${busy} onClick=${importConfig}>Wczytaj z pliku…</button>
    </section>
    ${outcome ? html`<div id="config-outcome" class=${outcome.error ? 'error form-error' : 'done'} role="status">
      <p>${outcome.text}</p>
      ${outcome.warnings?.length ? html`<p>Uwagi do wczytanych danych:</p><ul>${outcome.warnings.map((w) => html`<li>${w}</li>`)}</ul>` : null}
    </div>` : null}
  </div>`;
}
