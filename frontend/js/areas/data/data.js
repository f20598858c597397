// The "Kopie i eksport" page: the company's backup and its restore, the
// invoices' documents in a ZIP archive, and the folder of attachments.
import { html } from '../../lib/html.js';
import { registerArea, navigate } from '../../lib/router.js';
import { BackupSection } from './backup.js';
import { ZipSection } from './zip.js';
import { AttachmentsSection } from './attachments.js';

function Data({ session }) {
  return html`<div class="data-page">
    <h1>Kopie i eksport</h1>
    <${BackupSection} session=${session} />
    ${session.company ? html`<${ZipSection} session=${session} />` : html`<p class="empty">Eksport dokumentów
      będzie możliwy po dodaniu firmy. <button type="button" class="link" onClick=${() => navigate('company')}>Dodaj firmę</button></p>`}
    <${AttachmentsSection} />
  </div>`;
}

registerArea({ id: 'data', title: 'Kopie i eksport', order: 88, view: Data });
