// JSON text handled as text: layout changed, tokens left exactly as written.

/**
 * Indents JSON text two spaces a level without parsing it into values, so member order,
 * duplicate names and number spellings stay exactly as they came.
 */
export function indentJson(text) {
  let out = '';
  let depth = 0;
  let i = 0;
  const pad = () => '\n' + '  '.repeat(depth);
  const nextSignificant = (from) => {
    let j = from;
    while (j < text.length && ' \t\r\n'.includes(text[j])) j++;
    return text[j];
  };
  while (i < text.length) {
    const c = text[i];
    if (c === '"') {
      let j = i + 1;
      while (j < text.length && text[j] !== '"') j += text[j] === '\\' ? 2 : 1;
      out += text.slice(i, j + 1);
      i = j + 1;
      continue;
    }
    if (c === '{' || c === '[') {
      const close = c === '{' ? '}' : ']';
      if (nextSignificant(i + 1) === close) {
        out += c + close;
        i = text.indexOf(close, i + 1) + 1;
        continue;
      }
      depth++;
      out += c + pad();
    } else if (c === '}' || c === ']') {
      depth--;
      out += pad() + c;
    } else if (c === ',') {
      out += ',' + pad();
    } else if (c === ':') {
      out += ': ';
    } else if (!' \t\r\n'.includes(c)) {
      out += c;
    }
    i++;
  }
  return out + '\n';
}

/** Drops the whitespace outside strings: the inverse of `indentJson` for compact input. */
export function compactJson(text) {
  return text.replace(/"(?:[^"\\]|\\.)*"|\s+/g, (m) => (m.startsWith('"') ? m : ''));
}

