// The "Kopie i eksport" page: the company's backup and its restore, the
// invoices' documents in a ZIP archive, and the folder of attachments.
import { html, useState } from '../../lib/html.js';
import { registerArea } from '../../lib/router.js';
import { addCompany } from '../../ui/register.js';
import { BackupSection } from './backup.js';
import { ZipSection } from './zip.js';
import { AttachmentsSection } from './attachments.js';

function Data({ session }) {
  // Each restore replaces the company's invoices and documents, whether or
  // not the session it leaves reads any different: the ZIP table reads again.
  const [restores, setRestores] = useState(0);
  return html`<div class="data-page">
    <h1>Kopie i eksport</h1>
    <${BackupSection} session=${session} onRestored=${() => setRestores((n) => n + 1)} />
    ${session.company ? html`<${ZipSection} session=${session} restores=${restores} />` : html`<p class="empty">Eksport dokumentów
      będzie możliwy po dodaniu firmy. <button type="button" class="link" onClick=${addCompany}>Dodaj firmę</button></p>`}
    <${AttachmentsSection} />
  </div>`;
}

registerArea({ id: 'data', title: 'Kopie i eksport', order: 88, view: Data });
