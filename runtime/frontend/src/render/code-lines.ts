// A long code block's lines in blocks of their own. The code element's text
// is laid out as one paragraph: text added to it lays out every line of it
// again, and a 500-line block that grows each frame would take tens of ms a
// frame. So its first CODE_CHUNK_LINES lines stay the element's own text,
// and each further run of that many lines is a block (span.quen-lines) of its
// own: new text lays out only the last one, and colours written over the
// code replace a slice of plain lines with a block of coloured ones.

/** Lines in the code element's own text, and in each block after it. */
export const CODE_CHUNK_LINES = 40;
export const LINES_CLASS = "quen-lines";

function lineBreaks(text: string): number {
  let count = 0;
  for (let at = text.indexOf("\n"); at >= 0; at = text.indexOf("\n", at + 1)) count++;
  return count;
}

/** The plain text node of a piece of the code: its own text, or a block of lines. */
function textOf(piece: ChildNode): Text | null {
  if (piece.nodeType === 3) return piece as Text;
  const only = piece.firstChild;
  if ((piece as Element).classList?.contains(LINES_CLASS) && only && only === piece.lastChild && only.nodeType === 3) {
    return only as Text;
  }
  return null;
}

// The plain text the code's next text goes into, with the lines it has room for.
function openPiece(code: HTMLElement): { text: Text; room: number } {
  const last = code.lastChild;
  const plain = last ? textOf(last) : null;
  if (plain) {
    const room = CODE_CHUNK_LINES - lineBreaks(plain.data);
    if (room > 0) return { text: plain, room };
  }
  const text = code.ownerDocument.createTextNode("");
  if (!last) code.append(text);
  else {
    const block = code.ownerDocument.createElement("span");
    block.className = LINES_CLASS;
    block.append(text);
    code.append(block);
  }
  return { text, room: CODE_CHUNK_LINES };
}

/** Appends code text, starting a new block of lines each CODE_CHUNK_LINES lines. */
export function appendCode(code: HTMLElement, added: string): void {
  while (added !== "") {
    const { text, room } = openPiece(code);
    let cut = added.length;
    for (let left = room, at = added.indexOf("\n"); at >= 0; at = added.indexOf("\n", at + 1)) {
      if (--left === 0) {
        cut = at + 1;
        break;
      }
    }
    text.appendData(added.slice(0, cut));
    added = added.slice(cut);
  }
}

/** Takes `count` characters off the end of the code's plain text. */
export function trimCode(code: HTMLElement, count: number): void {
  while (count > 0 && code.lastChild) {
    const last = code.lastChild;
    const plain = textOf(last);
    const length = plain ? plain.length : (last.textContent ?? "").length;
    if (plain && length > count) {
      plain.deleteData(length - count, count);
      return;
    }
    count -= length;
    last.remove();
  }
}

/**
 * The code's plain pieces after `coloured` (the blocks of colours written so
 * far), when they hold exactly `rest`: the pieces to take the next colours
 * from. Null when something else changed the code (a find marked text in it).
 */
export function plainPieces(code: HTMLElement, coloured: ReadonlySet<Node>, rest: string): Text[] | null {
  const pieces: Text[] = [];
  let length = 0;
  for (const child of code.childNodes) {
    if (coloured.has(child)) {
      if (pieces.length > 0) return null;
      continue;
    }
    const plain = textOf(child);
    if (!plain) return null;
    pieces.push(plain);
    length += plain.length;
  }
  if (length !== rest.length) return null;
  return pieces;
}

/**
 * Writes a slice's colours in place of the first `length` characters of the
 * plain pieces: a block of its own before what is left of them.
 */
export function colourLines(code: HTMLElement, pieces: Text[], length: number, coloured: DocumentFragment): HTMLElement {
  const block = code.ownerDocument.createElement("span");
  block.className = LINES_CLASS;
  block.append(coloured);
  let left = length;
  let before: ChildNode | null = null;
  for (const text of pieces) {
    const holder: ChildNode = text.parentNode === code ? text : (text.parentNode as unknown as ChildNode);
    if (left >= text.length) {
      left -= text.length;
      holder.remove();
      continue;
    }
    if (left > 0) text.deleteData(0, left);
    left = 0;
    before = holder;
    break;
  }
  code.insertBefore(block, before);
  return block;
}

/** The code's markup as one run of text and colours, its blocks of lines undone (tests). */
export function flatCodeHtml(root: Element): string {
  const copy = root.cloneNode(true) as Element;
  for (const block of copy.querySelectorAll(`span.${LINES_CLASS}`)) block.replaceWith(...block.childNodes);
  copy.normalize();
  return copy.innerHTML;
}
