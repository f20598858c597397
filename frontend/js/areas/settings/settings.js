// The settings of the program and of the active company, in tabs: the
// invoices' preferences ("settings/invoices"), synchronisation, invoice
// templates ("settings/templates", one template at "settings/templates/42"),
// e-mail, integrations, the export and import of a company's configuration
// and the window's look.
import { html } from '../../lib/html.js';
import { registerArea } from '../../lib/router.js';
import { Tabs } from '../../ui/tabs.js';
import { NoCompany } from '../../ui/register.js';
import { useSession } from '../../lib/session.js';
import { Preferences } from './preferences.js';
import { Templates } from './templates.js';
import { EmailSettings } from './email.js';
import { Integrations } from './integrations.js';
import { ConfigTransfer } from './transfer.js';
import { AppearanceSettings } from './appearance.js';

const tabs = [['invoices', 'Faktury'], ['sync', 'Synchronizacja'], ['templates', 'Szablony faktur'], ['email', 'E-mail'], ['integrations', 'Integracje'],
  ['transfer', 'Eksport i import'], ['appearance', 'Wygląd']];
// The tabs that belong to the active company rather than to the program.
const companyTabs = ['templates', 'email', 'transfer'];

function Settings({ route }) {
  const session = useSession();
  const [first, ...rest] = route.parts;
  const tab = tabs.some(([t]) => t === first) ? first : 'invoices';
  let body;
  if (companyTabs.includes(tab) && session.loaded && !session.company) body = html`<${NoCompany} what="jej ustawienia" />`;
  else if (tab === 'templates') body = html`<${Templates} parts=${rest} />`;
  else if (tab === 'email') body = html`<${EmailSettings} />`;
  else if (tab === 'integrations') body = html`<${Integrations} />`;
  else if (tab === 'appearance') body = html`<${AppearanceSettings} />`;
  else if (tab === 'transfer') body = html`<${ConfigTransfer} company=${session.company} />`;
  else body = html`<${Preferences} section=${tab} />`;
  return html`<div class="settings-page">
    <h1>Ustawienia</h1>
    <${Tabs} id="settings-tabs" tabs=${tabs} current=${tab} base="settings" />
    ${body}
  </div>`;
}

registerArea({ id: 'settings', title: 'Ustawienia', order: 90, view: Settings });
