// Small DOM helpers of the operator panel: elements by id, a control's message line, text
// written only when it changes, notes that show only with a text, and the language choice
// of the overlay card and the captions page.

export const $ = (id) => document.getElementById(id);

// The message line of a control: the text, and its kind ("ok", "error" or none) for styling.
export function say(line, text, kind) {
  line.textContent = text || "";
  line.dataset.kind = kind || "";
}

export function setText(el, text) {
  if (el.textContent !== text) el.textContent = text;
}

export function showNote(el, text) {
  setText(el, text || "");
  el.hidden = !text;
}

// "Primary target" and one option per caption language; the choice stays when the new list
// still holds it.
export function fillLanguageChoice(select, codes) {
  const current = select.value;
  select.replaceChildren(new Option("Primary target", ""), ...codes.map((c) => new Option(c, c)));
  if (codes.includes(current)) select.value = current;
}
