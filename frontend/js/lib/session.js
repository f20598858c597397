// What every page stands on: the active company, the companies to switch
// between and the KSeF environment. Read once at start and again when the
// user switches; views read it through useSession().
import { invoke } from '../bridge.js';
import { useShared } from './html.js';

let session = { company: null, companies: [], environment: null, loaded: false };
const subscribers = new Set();

export function currentSession() {
  return session;
}

export async function refreshSession() {
  const [company, companies, environment] = await Promise.all([
    invoke('get_active_company').catch(() => null),
    invoke('list_companies').catch(() => []),
    invoke('get_current_environment').catch(() => null),
  ]);
  const next = { company, companies: Array.isArray(companies) ? companies : [], environment, loaded: true };
  // Every page change reads the session again; unchanged, it draws nothing anew.
  if (JSON.stringify(next) !== JSON.stringify(session)) session = next;
  for (const fn of subscribers) fn(session);
  return session;
}

export const useSession = () => useShared(subscribers, () => session);

export const environmentNames = { test: 'testowe', demo: 'przedprodukcyjne (demo)', production: 'produkcyjne' };
// The same names after "w środowisku" and "środowiska".
export const environmentIn = { test: 'testowym', demo: 'przedprodukcyjnym (demo)', production: 'produkcyjnym' };
export const environmentOf = { test: 'testowego', demo: 'przedprodukcyjnego (demo)', production: 'produkcyjnego' };

// The basis of a VAT exemption that the active company keeps as its
// default, for a line or product that turns exempt: { exemption_type, exemption_reason } or {}.
export function exemptionDefaults() {
  const company = session.company;
  if (!company?.last_vat_exemption_reason) return {};
  return { exemption_type: company.last_vat_exemption_reason_type ?? 'statute', exemption_reason: company.last_vat_exemption_reason };
}
