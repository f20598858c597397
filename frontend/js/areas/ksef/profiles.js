// Company profiles that share one NIP (say a business and a private rental
// of the same person): KSeF knows only the NIP, so downloaded invoices are
// routed to a profile by the name on the invoice. Here the user turns that
// on, assigns the invoices that wait for a profile (which also makes a rule
// for their name), changes or removes rules, and collapses invoices stored
// once under each profile into one copy.
import { html, useState, useEffect } from '../../lib/html.js';
import { invoke, onEvent } from '../../bridge.js';
import { confirm } from '../../ui/dialog.js';
import { Checkbox, Select } from '../../ui/fields.js';
import { Failure, Details } from '../../ui/failure.js';
import { notify } from '../../ui/notices.js';
import { plural } from '../../lib/format.js';
import { onSyncFinished } from './sync.js';

const invoices = (n) => `${n} ${plural(n, 'faktura', 'faktury', 'faktur')}`;

// The NIPs that more than one profile shares, with those profiles.
function sharedNips(companies) {
  const byNip = new Map();
  for (const company of companies) if (company.nip) byNip.set(company.nip, [...(byNip.get(company.nip) ?? []), company]);
  return new Map([...byNip].filter(([, list]) => list.length > 1));
}

function PendingGroups({ groups, profilesOf, reload }) {
  const [picked, setPicked] = useState({});
  const [outcome, setOutcome] = useState(null);
  if (!groups.length) return html`<p class="quiet" id="pending-none">Żadna pobrana faktura nie czeka na wybór profilu.</p>`;
  const key = (g) => `${g.nip}\u0000${g.party_name}`;
  const assign = async (group) => {
    const profiles = profilesOf(group.nip);
    const companyId = Number(picked[key(group)] ?? profiles[0]?.id);
    const profile = profiles.find((c) => c.id === companyId);
    try {
      const result = await invoke('assign_pending_name', { nip: group.nip, partyName: group.party_name, companyId });
      setOutcome({ result, group, profile });
      notify(`Przypisano do profilu ${profile?.company_name ?? ''}: ${invoices(result.stored)}.`);
    } catch (error) {
      setOutcome({ error });
    }
    reload();
  };
  return html`<table class="data compact" id="pending-groups">
      <thead><tr><th>NIP</th><th>Nazwa na fakturach</th><th class="right">Faktury</th><th>Profil</th><th><span class="visually-hidden">Działania</span></th></tr></thead>
      <tbody>${groups.map((group) => {
        const profiles = profilesOf(group.nip);
        return html`<tr data-party=${group.party_name}>
          <td class="nowrap">${group.nip}</td>
          <td>${group.party_name || html`<span class="quiet">(bez nazwy)</span>`}
            <div class="sub">${[group.has_issued ? 'wystawione' : null, group.has_received ? 'otrzymane' : null].filter(Boolean).join(' i ')}</div></td>
          <td class="right">${group.count}</td>
          <td>${profiles.length ? html`<${Select} aria-label="Profil" value=${picked[key(group)] ?? profiles[0].id}
              onValue=${(v) => setPicked({ ...picked, [key(group)]: v })}
              options=${profiles.map((c) => [c.id, c.company_name])} />`
            : html`<span class="quiet">brak profilu z tym NIP-em</span>`}</td>
          <td class="right"><button type="button" class="small primary" data-assign=${group.party_name}
            disabled=${!profiles.length} onClick=${() => assign(group)}>Przypisz</button></td></tr>`;
      })}</tbody>
    </table>
    ${outcome?.result?.failures?.length ? html`<div class="failure" role="alert">
      <p>Nie przypisano: ${invoices(outcome.result.failed)}.</p>
      <ul class="plain">${outcome.result.failures.map((f) => html`<li>${f.invoice_number ?? f.ksef_number}: ${f.message}
        <${Details} details=${f.details} /></li>`)}</ul></div>` : null}
    <${Failure} error=${outcome?.error} service="KSeF" />`;
}

function Rules({ routes, profilesOf, reload }) {
  const [error, setError] = useState(null);
  if (!routes.length) return html`<p class="quiet" id="routes-none">Nie ma jeszcze reguł. Powstają, gdy przypiszesz faktury do profilu.</p>`;
  const reassign = async (route, companyId) => {
    try {
      await invoke('reassign_profile_route', { id: route.id, companyId: Number(companyId) });
      notify(`Faktury z nazwą „${route.party_name}” będą trafiać do innego profilu.`);
    } catch (failure) {
      setError(failure);
    }
    reload();
  };
  const remove = async (route) => {
    const yes = await confirm({ title: 'Usunąć regułę?',
      text: `Faktury już pobrane zostają w swoich profilach. Nowe faktury z nazwą „${route.party_name}” poczekają na wybór profilu.`,
      confirmLabel: 'Usuń regułę', danger: true });
    if (!yes) return;
    try {
      await invoke('delete_profile_route', { id: route.id });
    } catch (failure) {
      setError(failure);
    }
    reload();
  };
  return html`<table class="data compact" id="profile-routes">
      <thead><tr><th>NIP</th><th>Nazwa na fakturach</th><th>Trafiają do profilu</th><th><span class="visually-hidden">Działania</span></th></tr></thead>
      <tbody>${routes.map((route) => html`<tr data-route=${route.id}>
        <td class="nowrap">${route.nip}</td><td>${route.party_name || html`<span class="quiet">(bez nazwy)</span>`}</td>
        <td><${Select} aria-label="Profil" value=${route.company_id} onValue=${(v) => reassign(route, v)}
          options=${[...profilesOf(route.nip), ...(profilesOf(route.nip).some((c) => c.id === route.company_id) ? []
            : [{ id: route.company_id, company_name: route.company_name || 'profil usunięty' }])].map((c) => [c.id, c.company_name])} /></td>
        <td class="right"><button type="button" class="small" data-remove-route=${route.id} onClick=${() => remove(route)}>Usuń</button></td>
      </tr>`)}</tbody>
    </table>
    <${Failure} error=${error} service="KSeF" />`;
}

function Duplicates({ reload }) {
  const [report, setReport] = useState(null);
  const [outcome, setOutcome] = useState(null);
  const preview = async () => {
    setOutcome(null);
    try {
      setReport(await invoke('preview_backfill_duplicates'));
    } catch (error) {
      setOutcome({ error });
    }
  };
  const collapse = async () => {
    const yes = await confirm({ title: 'Scalić powtórzone faktury?',
      text: `Z każdej faktury zapisanej w kilku profilach zostanie jedna kopia, w profilu wskazanym przez regułę; usuniętych kopii: ${report.removable_duplicates}. Zapłaty, uwagi i powiązania przejdą na kopię, która zostaje.`,
      confirmLabel: 'Scal faktury', danger: true });
    if (!yes) return;
    try {
      const result = await invoke('run_backfill_duplicates');
      setOutcome({ text: `Scalono ${invoices(result.collapsed_sets)}, usunięto kopii: ${result.removed_duplicates}.`
        + (result.unresolved_sets ? ` Bez reguły zostało: ${invoices(result.unresolved_sets)}.` : '') });
      setReport(null);
    } catch (error) {
      setOutcome({ error });
    }
    reload();
  };
  return html`<div id="duplicates">
    <h3>Faktury zapisane w kilku profilach</h3>
    <p class="quiet">Zanim włączono rozdzielanie, ta sama faktura mogła trafić do każdego profilu z tym NIP-em.</p>
    <div class="actions"><button type="button" id="duplicates-preview" onClick=${preview}>Sprawdź</button></div>
    ${report ? html`<div id="duplicates-report">
      <p>${report.duplicate_sets ? `Powtórzone faktury: ${report.duplicate_sets}; reguły rozstrzygają ${report.resolved_sets}, do usunięcia kopii: ${report.removable_duplicates}.`
        : 'Żadna faktura nie jest zapisana w kilku profilach.'}</p>
      ${report.unmapped_names.length ? html`<p>Bez reguły (przypisz najpierw te nazwy): ${report.unmapped_names
        .map((u) => `„${u.party_name}” (${u.count})`).join(', ')}.</p>` : null}
      ${report.removable_duplicates ? html`<button type="button" class="danger primary" id="duplicates-run" onClick=${collapse}>Scal faktury…</button>` : null}
    </div>` : null}
    ${outcome?.text ? html`<p class="ok-line">${outcome.text}</p>` : null}
    <${Failure} error=${outcome?.error} service="KSeF" />
  </div>`;
}

export function ProfilesSection({ session }) {
  const [data, setData] = useState(null);
  const [error, setError] = useState(null);
  const shared = sharedNips(session.companies);
  const load = async () => {
    try {
      const [enabled, groups, routes] = await Promise.all([invoke('get_split_profiles_enabled'),
        invoke('list_pending_assignment_groups'), invoke('list_profile_routes')]);
      setData({ enabled, groups, routes });
    } catch (failure) {
      setError(failure);
    }
  };
  useEffect(() => {
    load();
    const offs = [onEvent('ksef:background-sync-done', load), onSyncFinished(load)];
    return () => offs.forEach((off) => off());
  }, []);
  const toggle = async (enabled) => {
    try {
      await invoke('set_split_profiles_enabled', { enabled });
      notify(enabled ? 'Pobierane faktury będą rozdzielane między profile według nazwy.' : 'Rozdzielanie faktur między profile wyłączone.');
    } catch (failure) {
      setError(failure);
    }
    load();
  };
  const profilesOf = (nip) => session.companies.filter((c) => c.nip === nip);
  const relevant = shared.size || data?.enabled || data?.groups.length || data?.routes.length;
  return html`<section class="panel" id="ksef-profiles" aria-labelledby="ksef-profiles-title">
    <h2 id="ksef-profiles-title">Profile z tym samym NIP-em</h2>
    ${!relevant ? html`<p class="quiet">Gdy pod jednym NIP-em prowadzisz kilka profili (np. działalność i najem prywatny),
      program rozdzieli faktury pobrane z KSeF według nazwy na fakturze. Teraz każdy profil ma inny NIP.</p>` : null}
    ${data && relevant ? html`
      <${Checkbox} id="split-profiles" label="Rozdzielaj pobrane faktury między profile według nazwy na fakturze"
        checked=${data.enabled} onValue=${toggle} />
      <h3>Czekają na wybór profilu</h3>
      <${PendingGroups} groups=${data.groups} profilesOf=${profilesOf} reload=${load} />
      <h3>Reguły</h3>
      <${Rules} routes=${data.routes} profilesOf=${profilesOf} reload=${load} />
      <${Duplicates} reload=${load} />` : null}
    <${Failure} error=${error} service="KSeF" />
  </section>`;
}
