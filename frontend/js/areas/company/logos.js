// A company's two logos: the one its invoices print and the one the side
// menu shows. Each is picked with the file chooser, shown as it is stored
// (with a notice beside it when the stored file no longer draws), and
// removed after a question.
import { html, useState } from '../../lib/html.js';
import { invoke } from '../../bridge.js';
import { confirm } from '../../ui/dialog.js';
import { notify } from '../../ui/notices.js';
import { chooseFile } from '../../ui/files.js';
import { useLoad } from '../../lib/load.js';
import { errorText } from '../../lib/errors.js';

const kinds = [
  { id: 'invoice', title: 'Logo na fakturze', size: 'PNG o wymiarach dokładnie 800 × 300 pikseli albo SVG',
    read: 'get_company_logo_data_url', upload: 'upload_company_logo', remove: 'remove_company_logo' },
  { id: 'sidebar', title: 'Logo w menu bocznym', size: 'PNG o wymiarach dokładnie 128 × 128 pikseli albo SVG',
    read: 'get_sidebar_logo_data_url', upload: 'upload_sidebar_logo', remove: 'remove_sidebar_logo' },
];

function LogoCard({ company, kind, saved }) {
  const { data, reload } = useLoad(() => invoke(kind.read, { companyId: company.id }), [company.id]);
  const [problem, setProblem] = useState('');
  const [busy, setBusy] = useState(false);
  const run = async (work) => {
    setBusy(true);
    setProblem('');
    try {
      await work();
      await reload();
      await saved();
    } catch (error) {
      setProblem(errorText(error));
    }
    setBusy(false);
  };
  const pick = () => run(async () => {
    const path = await chooseFile();
    if (!path) return;
    await invoke(kind.upload, { companyId: company.id, sourcePath: path });
    notify(`Zapisano: ${kind.title.toLowerCase()}.`);
  });
  const remove = async () => {
    if (!(await confirm({ title: `Usunąć ${kind.title.toLowerCase()}?`, text: 'Plik logo zostanie usunięty z programu.',
      confirmLabel: 'Usuń logo', danger: true }))) return;
    await run(async () => {
      await invoke(kind.remove, { companyId: company.id });
      notify(`Usunięto: ${kind.title.toLowerCase()}.`);
    });
  };
  return html`<section class=${`logo-card for-${kind.id}`} id=${`logo-${kind.id}`}>
    <h2>${kind.title}</h2>
    <p class="quiet">${kind.size}.</p>
    <div class="logo-preview">${data ? html`<img src=${data.dataUrl} alt=${kind.title} />` : html`<span class="quiet">brak logo</span>`}</div>
    ${data?.notice ? html`<p class="notice-line logo-notice" role="status">${data.notice}</p>` : null}
    ${problem ? html`<p class="error" role="alert">${problem}</p>` : null}
    <div class="actions">
      <button type="button" data-action="pick" disabled=${busy} onClick=${pick}>${data ? 'Zmień plik…' : 'Wybierz plik…'}</button>
      ${data ? html`<button type="button" data-action="remove" class="danger-text" disabled=${busy} onClick=${remove}>Usuń logo</button>` : null}
    </div>
  </section>`;
}

export function Logos({ company, saved }) {
  return html`<div class="logo-cards">${kinds.map((kind) => html`<${LogoCard} key=${kind.id} company=${company} kind=${kind} saved=${saved} />`)}</div>`;
}
