// A form for any command, built from the generated command table: one field
// per parameter, by its schema; records and lists are written as JSON.
import { invoke } from '../../bridge.js';
import { el, show, errorText } from './dom.js';

function fieldFor(param) {
  const schema = param.schema || {};
  const id = `${param.command}--${param.key}`;
  if (Array.isArray(schema.enum)) {
    const select = el('select', { id, name: param.key },
      param.optional ? el('option', { value: '', text: '—' }) : null,
      schema.enum.map((value) => el('option', { value, text: value })));
    return { input: select, read: () => (select.value === '' ? undefined : select.value) };
  }
  switch (schema.type) {
    case 'integer':
    case 'number': {
      const input = el('input', { id, name: param.key, type: 'number', step: schema.type === 'integer' ? '1' : 'any' });
      return { input, read: () => (input.value === '' ? undefined : Number(input.value)) };
    }
    case 'boolean': {
      const select = el('select', { id, name: param.key },
        param.optional ? el('option', { value: '', text: '—' }) : null,
        el('option', { value: 'true', text: 'tak' }), el('option', { value: 'false', text: 'nie' }));
      return { input: select, read: () => (select.value === '' ? undefined : select.value === 'true') };
    }
    case 'string': {
      const input = el('input', { id, name: param.key, type: 'text' });
      return { input, read: () => (input.value === '' && param.optional ? undefined : input.value) };
    }
    default: {
      const area = el('textarea', { id, name: param.key, placeholder: 'JSON' });
      return {
        input: area,
        read: () => {
          if (area.value.trim() === '') return undefined;
          return JSON.parse(area.value);
        },
      };
    }
  }
}

export function commandForm(command) {
  const answer = el('pre', { className: 'answer' });
  // A command whose arguments are one record read whole gets one JSON field for all of them.
  const params = command.wholeArgs ? [{ key: 'argumenty', optional: false, schema: { type: 'object' }, whole: true }] : command.params;
  const fields = params.map((param) => ({ param, ...fieldFor({ ...param, command: command.name }) }));
  const form = el('form', { className: 'command', 'data-command': command.name },
    fields.map(({ param, input }) => [
      el('label', { for: input.id, text: param.optional ? `${param.key} (opcjonalnie)` : param.key }),
      input,
    ]),
    el('div', { className: 'actions' }, el('button', { type: 'submit', text: 'Wykonaj' })));
  form.addEventListener('submit', async (event) => {
    event.preventDefault();
    answer.className = 'answer';
    const args = {};
    try {
      for (const { param, read } of fields) {
        const value = read();
        if (param.whole) Object.assign(args, value ?? {});
        else if (value !== undefined) args[param.key] = value;
      }
      show(answer, await invoke(command.name, args));
    } catch (error) {
      answer.className = 'answer error';
      show(answer, errorText(error));
    }
  });
  return el('details', { className: 'command', 'data-command': command.name },
    el('summary', { text: command.name }), form, answer);
}
