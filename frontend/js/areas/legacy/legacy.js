// The areas not rebuilt yet: their first hand-made views followed by a form
// for every command of the area, built from the generated command table.
// The invoice commands that the invoice, received-invoice and dashboard
// pages do not reach yet (recurring invoices, pro-formas, templates,
// exports) wait on a page of their own. Each area leaves this module when
// its own view replaces it.
import { html, useEffect, useRef } from '../../lib/html.js';
import { registerArea } from '../../lib/router.js';
import { put, el } from './dom.js';
import { commandForm } from './forms.js';
import { views } from './views.js';
import { areas, commands } from '../../../generated/commands.js';

// Reached by the invoice, received-invoice and dashboard pages.
export const reachedByViews = new Set([
  'list_invoices', 'get_invoice', 'get_invoice_details', 'create_invoice', 'update_invoice', 'copy_invoice',
  'delete_invoice', 'finalize_invoice', 'unfinalize_invoice', 'set_invoice_paid', 'mark_invoices_paid',
  'mark_invoice_read', 'get_next_invoice_number', 'preview_invoice_pdf', 'generate_invoice_xml', 'get_xml_content',
  'fetch_nbp_exchange_rate', 'get_correctable_invoices', 'get_advance_invoices_for_settlement',
  'get_dashboard_stats', 'get_monthly_amount_summary', 'attach_file_to_invoice', 'open_attachment',
  'remove_attachment', 'export_payment_file', 'list_invoice_templates', 'get_invoice_template',
  'create_recurring_from_invoice', 'get_unread_count',
]);
// Reached by the KSeF, background work, backup and export, and program pages.
for (const name of [
  'get_current_environment', 'switch_environment', 'ksef_save_token', 'ksef_get_token_status', 'ksef_check_auth',
  'ksef_authenticate', 'ksef_logout', 'ksef_upload_certificate', 'ksef_get_certificate_status', 'ksef_delete_certificate',
  'ksef_sync_invoices', 'ksef_sync_older_invoices', 'rewind_ksef_sync', 'ksef_get_sync_state', 'ksef_get_last_sync_failures',
  'ksef_rate_limit_remaining', 'ksef_get_outage_status', 'get_send_queue_blocker', 'take_queue_returned_notices',
  'take_sending_recovery_notice', 'ksef_send_invoice', 'ksef_retry_send_invoice', 'ksef_fetch_missing_upo',
  'get_invoice_upo_file', 'ksef_refetch_invoice', 'list_profile_routes', 'list_pending_assignment_groups',
  'delete_profile_route', 'reassign_profile_route', 'get_split_profiles_enabled', 'set_split_profiles_enabled',
  'assign_pending_name', 'preview_backfill_duplicates', 'run_backfill_duplicates',
  'daemon_status', 'daemon_start', 'daemon_stop', 'set_daemon_disabled', 'set_background_mode', 'list_background_states',
  'set_company_background_enabled', 'retry_company_background_work', 'background_prompt_status', 'record_background_prompt',
  'export_data', 'import_data', 'export_to_zip', 'default_zip_archive_name', 'count_invoices_with_attachments',
  'get_attachments_dir', 'set_attachments_dir', 'open_file_in_viewer', 'default_payment_file_name',
  'check_for_updates', 'install_update', 'restart_for_update', 'reset_usage_tag', 'cli_get_status', 'cli_install',
  'cli_uninstall', 'get_log_tail', 'set_dock_badge', 'take_corrupt_preferences_notices',
]) reachedByViews.add(name);

function LegacyPage({ id, own }) {
  const box = useRef(null);
  useEffect(() => {
    const page = box.current;
    (async () => {
      if (views[id]) await views[id](page);
      if (own.length) put(page, el('h2', { text: 'Wszystkie polecenia' }), own.map(commandForm));
    })();
  }, []);
  return html`<div class="legacy" ref=${box}></div>`;
}

const rebuilt = new Set(['dashboard', 'invoices', 'ksef', 'background', 'data', 'shell']);
areas.forEach((area, index) => {
  if (rebuilt.has(area.id)) return;
  const own = commands.filter((command) => command.area === area.id);
  registerArea({ id: area.id, title: area.title, order: 10 * (index + 1) + 5, legacy: true,
    view: () => html`<${LegacyPage} id=${area.id} own=${own} />` });
});

const waiting = commands.filter((c) => rebuilt.has(c.area) && !reachedByViews.has(c.name));
registerArea({ id: 'other-invoices', title: 'Cykliczne, pro-formy i eksport', order: 95, legacy: true,
  view: () => html`<h1>Faktury cykliczne, pro-formy, szablony i eksport</h1>
    <${LegacyPage} id="other-invoices" own=${waiting} />` });
