// The areas not rebuilt yet: their first hand-made views followed by a form
// for every command of the area, built from the generated command table.
// The commands of rebuilt areas that no view reaches yet wait on a page of
// their own. Each area leaves this module when its own view replaces it.
import { html, useEffect, useRef } from '../../lib/html.js';
import { registerArea } from '../../lib/router.js';
import { put, el } from './dom.js';
import { commandForm } from './forms.js';
import { views } from './views.js';
import { areas, commands } from '../../../generated/commands.js';

// Reached by the views of the rebuilt areas.
export const reachedByViews = new Set([
  'list_invoices', 'get_invoice', 'get_invoice_details', 'create_invoice', 'update_invoice', 'copy_invoice',
  'delete_invoice', 'finalize_invoice', 'unfinalize_invoice', 'set_invoice_paid', 'mark_invoices_paid',
  'mark_invoice_read', 'get_next_invoice_number', 'preview_invoice_pdf', 'generate_invoice_xml', 'get_xml_content',
  'fetch_nbp_exchange_rate', 'get_correctable_invoices', 'get_advance_invoices_for_settlement',
  'get_dashboard_stats', 'get_monthly_amount_summary', 'attach_file_to_invoice', 'open_attachment',
  'remove_attachment', 'export_payment_file', 'list_invoice_templates', 'get_invoice_template',
  'create_recurring_from_invoice', 'get_unread_count',
  // pro-formas, recurring invoices, templates and the white list of received invoices
  'list_proformas', 'create_proforma', 'update_proforma', 'get_next_proforma_number', 'cancel_proforma',
  'convert_proforma_to_invoice', 'get_proforma_with_realized_invoice', 'list_recurring_invoices', 'get_recurring_invoice',
  'create_recurring_invoice', 'update_recurring_invoice', 'pause_recurring_invoice', 'resume_recurring_invoice',
  'delete_recurring_invoice', 'generate_recurring_invoice', 'process_due_recurring_invoices', 'create_invoice_template',
  'update_invoice_template', 'delete_invoice_template', 'get_invoice_whitelist', 'check_invoice_account_whitelist',
  'check_invoices_whitelist',
  // settings: preferences, e-mail, integrations, configuration transfer
  'get_sync_preferences', 'set_sync_preferences', 'get_allowed_currencies', 'set_allowed_currencies', 'get_invoice_month_date',
  'set_invoice_month_date', 'get_auto_exchange_rate', 'set_auto_exchange_rate', 'get_max_template_payment_days',
  'set_max_template_payment_days', 'smtp_get_config', 'smtp_save_config', 'smtp_test_connection', 'send_invoice_email',
  'get_webhook_url', 'set_webhook_url', 'test_webhook', 'get_event_log_config', 'set_event_log_config', 'get_event_log_size',
  'clear_event_log', 'get_mcp_write_settings', 'set_mcp_production_writes', 'export_config', 'import_config',
  // registers
  'list_contractors', 'get_contractor', 'create_contractor', 'update_contractor', 'delete_contractor', 'check_contractor_duplicate',
  'list_products', 'get_product', 'create_product', 'update_product', 'delete_product', 'list_bank_accounts', 'create_bank_account',
  'update_bank_account', 'delete_bank_account', 'set_default_bank_account', 'unset_default_bank_account',
  // companies
  'list_companies', 'get_active_company', 'create_company', 'update_company', 'delete_company', 'switch_company',
  'search_company_by_nip', 'get_company_logo_data_url', 'get_sidebar_logo_data_url', 'upload_company_logo', 'upload_sidebar_logo',
  'remove_company_logo', 'remove_sidebar_logo', 'update_invoice_extra_text', 'update_payment_qr_on_pdf',
  'save_vat_exemption_defaults', 'update_auth_context_idwew', 'update_podmiot3_filter',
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
  // the invoices' documents and checks
  'parse_invoice_xml', 'generate_invoice_pdf', 'get_payment_qr', 'get_invoice_number_clashes', 'check_invoice_duplicate',
  'mark_invoices_read', 'preflight_payment_whitelist', 'update_invoice_nbp_rate', 'update_invoice_issue_date',
  'list_payment_adjustment_suggestions', 'get_due_date_reminder_dismissed', 'set_due_date_reminder_dismissed',
  'get_whitelist_availability',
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

const rebuilt = new Set(['dashboard', 'invoices', 'contractors', 'bank-accounts', 'products', 'company', 'settings',
  'ksef', 'background', 'data', 'shell']);
areas.forEach((area, index) => {
  if (rebuilt.has(area.id)) return;
  const own = commands.filter((command) => command.area === area.id);
  registerArea({ id: area.id, title: area.title, order: 10 * (index + 1) + 5, legacy: true,
    view: () => html`<${LegacyPage} id=${area.id} own=${own} />` });
});

const waiting = commands.filter((c) => rebuilt.has(c.area) && !reachedByViews.has(c.name));
registerArea({ id: 'other-invoices', title: 'Pozostałe polecenia', order: 120, legacy: true,
  view: () => html`<h1>Polecenia bez własnych widoków</h1>
    <${LegacyPage} id="other-invoices" own=${waiting} />` });
