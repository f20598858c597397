// The KSeF page: the environment the program works on, the active
// company's access to KSeF (token, sign-in, certificates), synchronisation
// and the profiles that share a NIP.
import { html } from '../../lib/html.js';
import { registerArea } from '../../lib/router.js';
import { addCompany } from '../../ui/register.js';
import { environmentIn } from '../../lib/session.js';
import { EnvironmentSection } from './environment.js';
import { AccessSection } from './access.js';
import { SyncSection } from './sync.js';
import { ProfilesSection } from './profiles.js';
import './banners.js';

function Ksef({ session }) {
  if (!session.loaded) return html`<h1>KSeF</h1><p class="quiet">Wczytywanie…</p>`;
  return html`<div class="ksef-page">
    <h1>KSeF</h1>
    <${EnvironmentSection} session=${session} />
    ${session.company ? html`
      <p class="company-line">Dostęp i synchronizacja firmy <b>${session.company.company_name}</b>${session.company.nip
        ? ` (NIP ${session.company.nip})` : ''} w środowisku ${environmentIn[session.environment] ?? session.environment}.</p>
      <${AccessSection} />
      <${SyncSection} />
      <${ProfilesSection} session=${session} />`
    : html`<div class="empty-state" id="ksef-no-company">
        <p>W środowisku ${environmentIn[session.environment] ?? session.environment} nie ma jeszcze żadnej firmy.
          Dodaj ją, żeby zapisać token KSeF i pobierać faktury, albo przełącz środowisko z powrotem.</p>
        <button type="button" class="primary" onClick=${addCompany}>Dodaj firmę</button></div>`}
  </div>`;
}

registerArea({ id: 'ksef', title: 'KSeF', order: 75, view: Ksef });
