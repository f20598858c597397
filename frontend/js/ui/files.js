// The program's file choosers and the files the user picked. A picked file
// becomes readable for the page; nothing else on disk is.
import { invoke } from '../bridge.js';
import { notifyError } from './notices.js';

// The path the user picked, or null when the dialog was cancelled.
export function chooseFile({ directory = false } = {}) {
  return invoke('plugin:dialog|open', { directory });
}

export function chooseSavePath(defaultName) {
  return invoke('plugin:dialog|save', { defaultPath: defaultName });
}

export function readTextFile(path) {
  return invoke('plugin:fs|read_text_file', { path });
}

export function writeTextFile(path, data) {
  return invoke('plugin:fs|write_text_file', { path, data });
}

// Bytes given as Base64 text, written as they are.
export function writeBase64File(path, base64) {
  const text = atob(base64);
  const data = new Array(text.length);
  for (let i = 0; i < text.length; ++i) data[i] = text.charCodeAt(i);
  return invoke('plugin:fs|write_file', { path, data });
}

export const fileName = (path) => String(path ?? '').split('/').pop();

// A written file's next steps, as buttons of its notice: open it, or show it in its folder.
export const fileActions = (path) => [
  { label: 'Otwórz', run: () => invoke('open_file_in_viewer', { path }).catch(notifyError) },
  { label: 'Pokaż w folderze', run: () => invoke('plugin:opener|reveal_item_in_dir', { path }).catch(notifyError) },
];
