// What every page stands on: the active company, the companies to switch
// between and the KSeF environment. Read once at start and again when the
// user switches; views read it through useSession().
import { invoke } from '../bridge.js';
import { useShared } from './html.js';
import { formatDate } from './format.js';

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

// "Prosta 1/2, 00-001 Warszawa", or the company's own address lines.
export function companyAddress(c) {
  return c.address_line1 || [[c.street, c.building_number].filter(Boolean).join(' ')
    + (c.apartment_number ? `/${c.apartment_number}` : ''), [c.postal_code, c.city].filter(Boolean).join(' ')]
    .filter(Boolean).join(', ');
}

// How the company menu and the company list name each company: its name and
// NIP, and where two would read the same (a backup restored into a second
// company copies both), what tells them apart: the address, the day it was
// added, at last its number. With `nip` 'alike', a list that shows companies
// together by name (the background work's) adds the NIP only to names that
// two companies share. Map of id → { label, note }, the note being what was
// added to the name and NIP (empty for a company named alone).
export function companyLabels(companies, { nip = 'always' } = {}) {
  const parts = [companyAddress, (c) => (c.created_at ? `dodana ${formatDate(c.created_at)}` : ''), (c) => `firma nr ${c.id}`];
  const same = (c) => c.company_name.trim().toLocaleLowerCase('pl');
  const shared = new Set(companies.map(same).filter((name, i, all) => all.indexOf(name) !== i));
  const withNip = (c) => c.nip && (nip === 'always' || shared.has(same(c)));
  const labels = new Map(companies.map((c) => [c.id, { label: `${c.company_name}${withNip(c) ? ` (NIP ${c.nip})` : ''}`, note: [] }]));
  for (const part of parts) {
    const groups = new Map();
    for (const c of companies) {
      const { label, note } = labels.get(c.id);
      const key = [label, ...note].join('\u0000');
      groups.set(key, [...(groups.get(key) ?? []), c]);
    }
    for (const group of groups.values()) {
      if (group.length < 2) continue;
      const values = group.map(part);
      // A part that reads the same for all of them tells none apart.
      if (new Set(values).size === 1) continue;
      group.forEach((c, i) => { if (values[i]) labels.get(c.id).note.push(values[i]); });
    }
  }
  return new Map([...labels].map(([id, { label, note }]) => [id, {
    label: note.length ? `${label}, ${note.join(', ')}` : label, note: note.join(', ') }]));
}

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
