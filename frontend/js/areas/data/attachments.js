// The folder that holds every file attached to an invoice: where it is, a
// look into it, and a move of the setting to another folder (asked about
// first: files already attached stay where they are).
import { html, useState, useEffect } from '../../lib/html.js';
import { invoke } from '../../bridge.js';
import { confirm } from '../../ui/dialog.js';
import { chooseFile } from '../../ui/files.js';
import { Failure } from '../../ui/failure.js';
import { notify, notifyError } from '../../ui/notices.js';

export function AttachmentsSection() {
  const [folder, setFolder] = useState(null);
  const [error, setError] = useState(null);
  const load = () => invoke('get_attachments_dir').then(setFolder, setError);
  useEffect(() => { load(); }, []);
  const change = async () => {
    const chosen = await chooseFile({ directory: true });
    if (!chosen || chosen === folder) return;
    const yes = await confirm({ title: 'Zmienić folder załączników?',
      text: `Nowe załączniki trafią do folderu ${chosen}. Program będzie tam szukał także załączników dodanych wcześniej, `
        + `więc przenieś do niego zawartość obecnego folderu ${folder}.`, confirmLabel: 'Zmień folder' });
    if (!yes) return;
    try {
      await invoke('set_attachments_dir', { dir: chosen });
      setError(null);
      notify('Zmieniono folder załączników.');
    } catch (failure) {
      setError(failure);
    }
    load();
  };
  return html`<section class="panel" id="attachments-folder" aria-labelledby="attachments-title">
    <h2 id="attachments-title">Folder załączników</h2>
    <p class="quiet">Pliki dołączone do faktur (PDF i obrazy). Dołączasz je, otwierasz i usuwasz na stronie faktury.</p>
    <p><span id="attachments-path" class="path">${folder ?? '…'}</span></p>
    <div class="actions">
      <button type="button" id="attachments-open" disabled=${!folder}
        onClick=${() => invoke('open_file_in_viewer', { path: folder }).catch(notifyError)}>Otwórz folder</button>
      <button type="button" id="attachments-change" onClick=${change}>Zmień folder…</button>
    </div>
    <${Failure} error=${error} />
  </section>`;
}
