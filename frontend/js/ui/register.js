// What the register pages share: the head with the title, the search and
// the button that adds a row; the row's edit and delete buttons, deleting
// after a question; and the page a register shows before any company exists.
import { html } from '../lib/html.js';
import { navigate } from '../lib/router.js';
import { invoke } from '../bridge.js';
import { confirm } from './dialog.js';
import { notify, notifyError } from './notices.js';

export function ListHead({ title, newLabel, newId, onNew, search, onSearch, searchId, placeholder, children }) {
  return html`<div class="page-head"><h1>${title}</h1>
      ${onNew ? html`<button type="button" class="primary" id=${newId} onClick=${onNew}>${newLabel}</button>` : null}</div>
    <div class="filters">
      ${onSearch ? html`<input type="search" id=${searchId} class="search" placeholder=${placeholder} aria-label="Szukaj"
        value=${search} onInput=${(e) => onSearch(e.currentTarget.value)} />` : null}
      ${children}
    </div>`;
}

export function RowButtons({ edit, remove, children }) {
  return html`<span class="row-actions">
    ${edit ? html`<button type="button" class="small" data-action="edit" onClick=${edit}>Edytuj</button>` : null}
    ${children}
    ${remove ? html`<button type="button" class="small danger-text" data-action="delete" onClick=${remove}>Usuń</button>` : null}
  </span>`;
}

// Every "Dodaj firmę" opens the form of a new company, not the list of companies.
export const addCompany = () => navigate('company/new');

export function NoCompany({ what }) {
  return html`<div class="empty-state"><p>Nie ma jeszcze żadnej firmy. Dodaj firmę, żeby prowadzić ${what}.</p>
    <button type="button" class="primary" onClick=${addCompany}>Dodaj firmę</button></div>`;
}

// Deletes a row by its command after the question; says what was done or why not, then `after`.
export async function removeRow({ title, text, command, id, doneText, after }) {
  if (!(await confirm({ title, text, confirmLabel: 'Usuń', danger: true }))) return;
  try {
    await invoke(command, { id });
    notify(doneText);
  } catch (error) {
    notifyError(error);
  }
  await after?.();
}
