// The window's one layout: a link past the navigation for the keyboard, the
// side navigation that stays put, the header with the active company (and
// the switch to another) and the KSeF environment, the areas' banners under
// it, the content area that scrolls alone, and the notices under it.
import { html, useEffect, useState } from '../lib/html.js';
import { invoke } from '../bridge.js';
import { allAreas, areaOf, navigate, useRoute, currentRoute } from '../lib/router.js';
import { useSession, refreshSession, environmentNames, companyLabels } from '../lib/session.js';
import { DialogHost } from './dialog.js';
import { NoticeHost, notifyError } from './notices.js';
import { BannerHost } from './banners.js';
import { addCompany } from './register.js';

function CompanySwitcher({ session }) {
  const { company, companies } = session;
  if (!companies.length) {
    return html`<div class="company none">Brak firmy —
      <button type="button" class="link" onClick=${addCompany}>dodaj firmę</button></div>`;
  }
  // The list shows the user's pick at once; where the switch does not
  // happen, it names the company that stays active again.
  const change = async (select) => {
    const route = currentRoute();
    const stay = async () => {
      select.value = String((await refreshSession()).company?.id ?? '');
    };
    // The current page's unsaved changes are asked about before the switch.
    if (!(await navigate([route.area, ...route.parts].join('/')))) return stay();
    try {
      await invoke('switch_company', { companyId: Number(select.value) });
      await refreshSession();
      await navigate(route.area, { force: true });
    } catch (error) {
      notifyError(error);
      await stay();
    }
  };
  const labels = companyLabels(companies);
  return html`<label class="company" for="company-switch"><span class="caption">Firma</span>
    <select id="company-switch" onChange=${(e) => change(e.currentTarget)}>
      ${companies.map((c) => html`<option value=${c.id} selected=${company?.id === c.id}>${labels.get(c.id).label}</option>`)}
    </select></label>`;
}

function Environment({ environment }) {
  if (!environment) return null;
  const production = environment === 'production';
  return html`<button type="button" id="environment" class=${`environment ${production ? 'production' : ''}`}
    title="Środowisko KSeF: przełączasz je na stronie KSeF" onClick=${() => navigate('ksef')}>
    KSeF: ${environmentNames[environment] ?? environment}${production ? ' — dokumenty trafiają do urzędu' : ''}</button>`;
}

// The program's name, or the active company's own logo for the side menu.
function Brand({ company }) {
  const [logo, setLogo] = useState(null);
  useEffect(() => {
    setLogo(null);
    if (company?.sidebar_logo_filename) invoke('get_sidebar_logo_data_url', { companyId: company.id }).then((stored) => setLogo(stored?.dataUrl ?? null), () => {});
  }, [company?.id, company?.sidebar_logo_filename]);
  return html`<div class="brand">${logo ? html`<img class="brand-logo" src=${logo} alt=${company.company_name} />` : 'Tolvka'}</div>`;
}

// A control that takes the focus under the sticky head of an editor (its
// title and actions stay at the top while the form scrolls) is brought down
// clear of it, with its label: the browser scrolls a focused control only to
// the content area's edge, which the head covers. The browser scrolls after
// the focus event, so the check waits for the next frame.
function clearOfStickyHead(event) {
  const view = event.currentTarget;
  const head = view.querySelector('.editor-head');
  if (!head || head.contains(event.target)) return;
  const shown = event.target.closest('.field') ?? event.target;
  requestAnimationFrame(() => {
    const covered = head.getBoundingClientRect().bottom - shown.getBoundingClientRect().top;
    if (covered > 0) view.scrollTop -= covered + 8;
  });
}

export function App() {
  const route = useRoute();
  const session = useSession();
  const area = areaOf(route.area);
  useEffect(() => {
    if (area) document.title = `Tolvka — ${area.title}`;
  }, [area]);
  // Companies are added and removed on their own pages: the header follows on every page change.
  useEffect(() => { if (route.key > 1) refreshSession(); }, [route.key]);
  const View = area?.view;
  return html`<div class=${`app ${session.environment === 'production' ? 'env-production' : ''} accent-${session.company?.accent_color ?? 'blue'}`}>
    <button type="button" class="skip-link" id="skip-to-content" onClick=${() => document.getElementById('view')?.focus()}>
      Przejdź do treści</button>
    <nav id="nav" class="sidebar" aria-label="Nawigacja">
      <${Brand} company=${session.company} />
      ${allAreas().filter((a) => a.nav).map((a) => html`<button type="button" data-area=${a.id}
        class=${a.id === route.area ? 'active' : ''} aria-current=${a.id === route.area ? 'page' : null}
        onClick=${() => navigate(a.id)}>${a.title}</button>`)}
    </nav>
    <div class="main">
      <header class="topbar">
        <${CompanySwitcher} session=${session} />
        <${Environment} environment=${session.environment} />
      </header>
      <${BannerHost} />
      <main id="view" class="content" tabindex="0" onFocusIn=${clearOfStickyHead}>
        ${View ? html`<section class="page" data-area=${area.id} key=${route.key}>
          <${View} route=${route} session=${session} /></section>` : null}
      </main>
      <${NoticeHost} />
    </div>
    <${DialogHost} />
  </div>`;
}
