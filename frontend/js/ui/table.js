// A table of rows with sortable columns and pages. Columns: { key, title,
// value(row) for sorting, render(row) for the cell, align: 'right' }. The
// rows are given whole; sorting and paging happen here, so a page of a
// thousand rows renders only the rows it shows.
import { html, useState, useEffect, useMemo, useRef } from '../lib/html.js';

const collator = new Intl.Collator('pl', { numeric: true, sensitivity: 'base' });

function compare(a, b) {
  if (a === b) return 0;
  if (a === null || a === undefined || a === '') return 1;
  if (b === null || b === undefined || b === '') return -1;
  if (typeof a === 'number' && typeof b === 'number') return a - b;
  return collator.compare(String(a), String(b));
}

export function sortRows(rows, columns, sort) {
  const column = columns.find((c) => c.key === sort?.key);
  if (!column) return rows;
  const value = column.value ?? ((row) => row[column.key]);
  const sign = sort.dir === 'desc' ? -1 : 1;
  return [...rows].sort((a, b) => sign * compare(value(a), value(b)));
}

export const pageSizes = [25, 50, 100];

// A text that may be cut short with "…" in a narrow cell; the whole of it shows on hover.
export const Clip = ({ text }) => html`<span class="clip" title=${text || null}>${text}</span>`;

export function DataTable({ id, columns, rows, rowKey = (row) => row.id, sort, onSort, page, onPage, pageSize = 25,
  onPageSize, empty = 'Brak pozycji.', onRowOpen, rowClass }) {
  const pages = Math.max(1, Math.ceil(rows.length / pageSize));
  const current = Math.min(page ?? 0, pages - 1);
  const shown = useMemo(() => rows.slice(current * pageSize, current * pageSize + pageSize), [rows, current, pageSize]);
  // A page turned at the pager, at the table's foot, is shown from its first row.
  const box = useRef(null);
  const turned = useRef(false);
  useEffect(() => {
    if (!turned.current) return;
    turned.current = false;
    const table = box.current;
    const view = table?.closest('.content');
    if (table && view && table.getBoundingClientRect().top < view.getBoundingClientRect().top) table.scrollIntoView({ block: 'start' });
  }, [current, pageSize]);
  const turn = (n) => {
    turned.current = true;
    onPage(n);
  };
  const header = (column) => {
    if (column.sortable === false || !onSort) return html`<th class=${column.align === 'right' ? 'right' : ''}>${column.title}</th>`;
    const active = sort?.key === column.key;
    const next = active && sort.dir === 'asc' ? 'desc' : 'asc';
    return html`<th class=${`${column.align === 'right' ? 'right' : ''} sortable ${active ? 'sorted' : ''}`}
      aria-sort=${active ? (sort.dir === 'asc' ? 'ascending' : 'descending') : 'none'}>
      <button type="button" class="sort" data-sort=${column.key} onClick=${() => onSort({ key: column.key, dir: next })}>
        ${column.title}<span class="arrow">${active ? (sort.dir === 'asc' ? ' ▲' : ' ▼') : ''}</span>
      </button></th>`;
  };
  return html`<div class="table-box" ref=${box}>
    ${rows.length === 0 ? html`<p class="empty">${empty}</p>` : html`<table id=${id} class="data">
      <thead><tr>${columns.map(header)}</tr></thead>
      <tbody>${shown.map((row) => html`<tr key=${rowKey(row)} data-id=${rowKey(row)} class=${rowClass?.(row) ?? ''}
          onDblClick=${onRowOpen ? (e) => { if (!e.target.closest('button, input, select, label, a')) onRowOpen(row); } : null}>
          ${columns.map((column) => html`<td data-column=${column.key} class=${`${column.align === 'right' ? 'right' : ''} ${column.className ?? ''}`}>
            ${column.render ? column.render(row) : String(row[column.key] ?? '')}</td>`)}
        </tr>`)}</tbody>
    </table>`}
    ${rows.length > pageSizes[0] ? html`<div class="pager">
      <button type="button" disabled=${current === 0} onClick=${() => turn(current - 1)} aria-label="Poprzednia strona">‹ Poprzednia</button>
      <span class="page-of">Strona ${current + 1} z ${pages}</span>
      <button type="button" disabled=${current >= pages - 1} onClick=${() => turn(current + 1)} aria-label="Następna strona">Następna ›</button>
      ${onPageSize ? html`<label class="page-size">Na stronie
        <select value=${pageSize} onChange=${(e) => { turned.current = true; onPageSize(Number(e.currentTarget.value)); }}>
          ${pageSizes.map((n) => html`<option value=${n} selected=${n === pageSize}>${n}</option>`)}
        </select></label>` : null}
    </div>` : null}
  </div>`;
}

// Sort and page state kept together; the page goes back to the first when the rows change.
export function useTableState(initialSort, deps = []) {
  const [sort, setSort] = useState(initialSort);
  const [page, setPage] = useState(0);
  const [pageSize, setPageSize] = useState(25);
  useEffect(() => setPage(0), deps);
  return { sort, onSort: (s) => { setSort(s); setPage(0); }, page, onPage: setPage, pageSize,
    onPageSize: (n) => { setPageSize(n); setPage(0); } };
}
