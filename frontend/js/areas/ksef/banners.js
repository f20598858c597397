// What stops KSeF work, shown under the header on every page: a rate-limit
// block with the time it still lasts, an outage, a send queue held up by
// the company's data, the active company's expired sign-in or refused
// credentials (as the KSeF page's lines say them), and a credential error
// of background work for another company. Also the notices collected while the window could not
// listen: invoices returned to draft and interrupted sends recovered.
import { html, useState, useEffect } from '../../lib/html.js';
import { invoke, onEvent } from '../../bridge.js';
import { navigate, useRoute } from '../../lib/router.js';
import { useSession, currentSession } from '../../lib/session.js';
import { registerBanner } from '../../ui/banners.js';
import { notify } from '../../ui/notices.js';
import { plural, formatStamp } from '../../lib/format.js';
import { useKsefAccess, refreshKsefAccess, accessKind, refusalWhat, dismissExpiry } from './access-state.js';

const reloads = new Set();
export function refreshKsefBanner() {
  for (const reload of reloads) reload();
}

// 245 → "4 min 5 s"
export function formatWait(seconds) {
  const s = Math.max(0, Math.ceil(seconds));
  const h = Math.floor(s / 3600);
  const m = Math.floor((s % 3600) / 60);
  const rest = s % 60;
  if (h) return `${h} godz. ${m} min`;
  if (m) return rest ? `${m} min ${rest} s` : `${m} min`;
  return `${rest} s`;
}

function KsefBanner() {
  const session = useSession();
  const route = useRoute();
  const access = useKsefAccess();
  const [state, setState] = useState({ until: null, outage: false, blocker: null });
  // A credential error of background work for another company than the active one, whose own stands in `access`.
  const [credential, setCredential] = useState(null);
  const [now, setNow] = useState(Date.now());
  const companyId = session.company?.id ?? null;
  const load = async () => {
    if (!currentSession().company) {
      setState({ until: null, outage: false, blocker: null });
      return;
    }
    const [remaining, outage, blocker] = await Promise.all([
      invoke('ksef_rate_limit_remaining').catch(() => null),
      invoke('ksef_get_outage_status').catch(() => false),
      invoke('get_send_queue_blocker').catch(() => null),
    ]);
    setNow(Date.now());
    setState({ until: typeof remaining === 'number' ? Date.now() + remaining * 1000 : null, outage: Boolean(outage), blocker });
  };
  useEffect(() => {
    load();
    setCredential(null);
  }, [companyId, session.environment]);
  // Another program may have recorded or lifted a refusal meanwhile: read again with every page.
  useEffect(() => { refreshKsefAccess(); }, [companyId, session.environment, route.key]);
  useEffect(() => {
    reloads.add(load);
    const offs = [
      onEvent('ksef:rate-limited', (payload) => {
        const seconds = Number(payload?.retry_after_secs);
        if (seconds > 0) setState((s) => ({ ...s, until: Math.max(s.until ?? 0, Date.now() + seconds * 1000) }));
        setNow(Date.now());
      }),
      onEvent('ksef:outage-detected', () => setState((s) => ({ ...s, outage: true }))),
      onEvent('ksef:outage-resolved', () => setState((s) => ({ ...s, outage: false }))),
      onEvent('ksef:queue-blocker-changed', (payload) => {
        if (payload?.company_id === currentSession().company?.id) setState((s) => ({ ...s, blocker: payload.blocker ?? null }));
      }),
      onEvent('ksef:credential-error', (payload) => {
        if (payload?.company_id !== currentSession().company?.id) setCredential(payload);
      }),
    ];
    return () => { reloads.delete(load); offs.forEach((off) => off()); };
  }, []);
  const left = state.until ? (state.until - now) / 1000 : 0;
  useEffect(() => {
    if (!state.until) return undefined;
    if (left <= 0) {
      load();
      return undefined;
    }
    const timer = setTimeout(() => setNow(Date.now()), 1000);
    return () => clearTimeout(timer);
  }, [state.until, now]);
  const items = [];
  if (left > 0) items.push(html`<div class="banner warn" id="banner-rate-limit">
    <span>KSeF ograniczył liczbę zapytań tej firmy. Kolejne pobieranie i wysyłka będą możliwe
      za <b class="remaining">${formatWait(left)}</b>.</span></div>`);
  if (state.outage) items.push(html`<div class="banner bad" id="banner-outage">
    <span>KSeF jest niedostępny. Faktury z kolejki wyślą się, a nowe pobiorą, gdy usługa wróci.</span></div>`);
  if (state.blocker) items.push(html`<div class="banner bad" id="banner-blocker">
    <span>Wysyłka faktur z kolejki jest wstrzymana od ${formatStamp(state.blocker.recorded_at)}: ${state.blocker.reason}</span>
    <button type="button" class="small" onClick=${() => navigate('company')}>Popraw dane firmy</button></div>`);
  // The active company's access says what the KSeF page's lines say.
  const kind = accessKind(access);
  if (kind === 'expired') items.push(html`<div class="banner bad" id="banner-auth-expired">
    <span>Sesja KSeF wygasła, a ponowne logowanie się nie udało. Sprawdź token albo certyfikat firmy.</span>
    <button type="button" class="small" onClick=${() => navigate('ksef')}>Przejdź do KSeF</button>
    <button type="button" class="icon" aria-label="Zamknij" onClick=${dismissExpiry}>×</button></div>`);
  if (kind === 'refused') items.push(html`<div class="banner bad" id="banner-credential">
    <span>${session.company?.company_name}: ${refusalWhat(access.auth.credential_error)} Do czasu poprawy program nie wyśle ani nie pobierze faktur tej firmy.</span>
    <button type="button" class="small" onClick=${() => navigate('ksef')}>Przejdź do KSeF</button></div>`);
  if (credential) items.push(html`<div class="banner bad" id="banner-credential-other">
    <span>Firma ${credential.company_name}: ${credential.message}</span>
    <button type="button" class="small" onClick=${() => navigate('background')}>Praca w tle</button>
    <button type="button" class="icon" aria-label="Zamknij" onClick=${() => setCredential(null)}>×</button></div>`);
  return items.length ? html`<div class="ksef-banners">${items}</div>` : null;
}

registerBanner(KsefBanner);

const invoiceList = (documents) => documents.map((d) => `${d.invoice_number || 'bez numeru'} (${d.reason})`).join('; ');

function returnedToDraft(documents) {
  if (!documents?.length) return;
  notify(`${plural(documents.length, 'Faktura wróciła', 'Faktury wróciły', 'Faktury wróciły')} z kolejki do szkiców: ${invoiceList(documents)}.`,
    { error: true });
}

function sendingRecovered(report) {
  if (!report) return;
  const names = (list) => list.map((d) => d.invoice_number || 'bez numeru').join(', ');
  const parts = [];
  if (report.resent?.length) parts.push(`wysłano ponownie: ${names(report.resent)}`);
  if (report.reverted?.length) parts.push(`wróciły do kolejki: ${names(report.reverted)}`);
  if (report.stuck?.length) parts.push(`czekają na sprawdzenie: ${names(report.stuck)}`);
  if (report.listing_failed) parts.push('nie udało się sprawdzić wszystkich wysyłek');
  if (parts.length) notify(`Przerwane wysyłki do KSeF: ${parts.join('; ')}.`, { error: Boolean(report.stuck?.length || report.listing_failed) });
}

onEvent('ksef:queue-returned-to-draft', (payload) => returnedToDraft(payload?.documents));
onEvent('ksef:sending-recovered', sendingRecovered);

// What happened before the window could listen.
export async function takeStartupNotices() {
  returnedToDraft(await invoke('take_queue_returned_notices').catch(() => []));
  sendingRecovered(await invoke('take_sending_recovery_notice').catch(() => null));
}
