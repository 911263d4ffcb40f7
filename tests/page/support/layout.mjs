// Measures of the point-of-sale screen as a cashier sees it, made in the
// page (Chromium's or the window's): each function is self-contained, so a
// page test evaluates it and a window test sends its text.

// What a cashier must see without scrolling, in the window as it stands:
// Hold, Pay Cash and Clear whole and on top, the selected line whole inside
// the list and, with the list at its top, the first line whole. Answers the
// problems found and the number of lines wholly shown.
export function fitProblems() {
  const problems = [];
  const inside = (box, frame) => box.top >= frame.top - 0.5 && box.bottom <= frame.bottom + 0.5 &&
    box.left >= frame.left - 0.5 && box.right <= frame.right + 0.5;
  const screen = { top: 0, left: 0, bottom: innerHeight, right: innerWidth };
  const basket = document.querySelector('.basket').getBoundingClientRect();
  // The register strip's button (Open or Close Register) too: in touch mode
  // on a short window the basket rises beside the strip.
  const strip = ['openRegister', 'closeRegister'].filter(id => !document.getElementById(id).hidden);
  for (const id of ['hold', 'pay', 'cancel', ...strip]) {
    const element = document.getElementById(id);
    const box = element.getBoundingClientRect();
    // The middle of each edge, inside the rounded corners.
    const [x, y] = [(box.left + box.right) / 2, (box.top + box.bottom) / 2];
    const edges = [[box.left + 3, y], [box.right - 3, y], [x, box.top + 3], [x, box.bottom - 3]];
    const holder = strip.includes(id) ? document.getElementById('register').getBoundingClientRect() : basket;
    if (box.height === 0 || !inside(box, screen) || !inside(box, holder)) problems.push(id + ' is cut or out of view');
    else if (!edges.every(point => element.contains(document.elementFromPoint(...point)))) problems.push(id + ' is covered');
  }
  const list = document.getElementById('lines');
  const frame = list.getBoundingClientRect();
  // The sticky head of the fast-mode table covers the list's top.
  const head = list.querySelector('thead');
  const top = head ? head.getBoundingClientRect().bottom : frame.top + list.clientTop;
  const view = { top, left: frame.left, bottom: frame.top + list.clientTop + list.clientHeight, right: frame.right };
  const rows = () => [...list.querySelectorAll('[data-line]')];
  const whole = row => { const box = row.getBoundingClientRect(); return box.top >= view.top - 0.5 && box.bottom <= view.bottom + 0.5; };
  const selected = rows().find(row => row.dataset.line === String(selectedLine));
  if (!selected || !whole(selected) || !inside(selected.getBoundingClientRect(), screen)) problems.push('the selected line is cut or out of view');
  const scrolled = list.scrollTop;
  list.scrollTop = 0;
  if (!whole(rows()[0])) problems.push('the first line is cut with the list at its top');
  const shown = rows().filter(whole).length;
  list.scrollTop = scrolled;
  return { problems, shown };
}

// What breaks the basket's texts: an amount or a SKU over two lines, an
// amount of the totals off its caption's line, the customer's name cut
// without an ellipsis and the whole name as the selector's title, the
// basket list or the page wider than its room, a line's total or remove
// button outside the basket, a SKU cut without an ellipsis and its title, a
// product name over more than three lines or cut without its title, a
// total's amount running into its caption or out of its row, the search
// field's placeholder cut.
// Answers the problems found.
export function textProblems() {
  const problems = [];
  const describe = element => {
    const row = element.closest('[data-line]');
    const where = element.id ? '#' + element.id : (row ? 'line ' + row.dataset.line + ' ' : '') + element.tagName.toLowerCase();
    return where + ' "' + element.textContent.trim() + '"';
  };
  // Text fragments that share no height stand on different lines.
  const lineCount = (element, shown = () => true) => {
    const range = document.createRange();
    range.selectNodeContents(element);
    const boxes = [...range.getClientRects()].filter(box => box.width > 0 && box.height > 0 && shown(box)).sort((a, b) => a.top - b.top);
    const rows = [];
    for (const box of boxes) {
      if (!rows.some(row => box.top < row.bottom - 1 && box.bottom > row.top + 1)) rows.push(box);
    }
    return rows.length;
  };
  const whole = [
    '#products .price', '#products .sku', '.line-price', '.line small',
    '.sale-table td:nth-child(1)', '.sale-table [data-price]', '.sale-table [data-discount]', '.sale-table td:nth-child(7)',
    '.sale-table td:nth-child(8)', '#subtotal', '#discount', '#tax', '#total', '#change', '#itemCount',
  ];
  for (const element of document.querySelectorAll(whole.join(', '))) {
    const count = element.getClientRects().length > 0 ? lineCount(element) : 1;
    if (count !== 1) problems.push(describe(element) + ' takes ' + count + ' lines');
  }
  for (const id of ['subtotal', 'discount', 'tax']) {
    const amount = document.getElementById(id).getBoundingClientRect();
    const range = document.createRange();
    range.selectNodeContents(document.getElementById(id).previousElementSibling.firstChild);
    const caption = range.getClientRects()[0];
    if (!(amount.top < caption.bottom && caption.top < amount.bottom)) problems.push('#' + id + ' is off the line of its caption');
  }
  // A selector drawn by the browser keeps some 24 px beside its text for
  // its arrow; one drawn by the page keeps its padding.
  const customer = document.getElementById('customer');
  const chosen = customer.selectedOptions[0];
  if (chosen) {
    const style = getComputedStyle(customer);
    const context = document.createElement('canvas').getContext('2d');
    context.font = style.font;
    const arrow = (style.appearance || style.webkitAppearance) === 'none' ? 0 : 24;
    const room = customer.clientWidth - parseFloat(style.paddingLeft) - parseFloat(style.paddingRight) - arrow;
    const text = chosen.textContent;
    const width = context.measureText(text).width;
    const ellipsis = style.textOverflow === 'ellipsis' && style.overflowX !== 'visible' && style.whiteSpace === 'nowrap';
    if (width > room && (!ellipsis || customer.title !== text)) {
      problems.push('the customer "' + text + '" is cut (' + Math.round(width) + ' px in ' + Math.round(room) + ' px) without an ellipsis and its title');
    }
  }
  // Each total's caption and amount side by side inside its row.
  for (const row of document.querySelectorAll('.totals > div')) {
    const caption = row.firstElementChild.getBoundingClientRect();
    const amount = row.lastElementChild.getBoundingClientRect();
    const box = row.getBoundingClientRect();
    const beside = caption.top < amount.bottom && amount.top < caption.bottom;
    if (beside && caption.right > amount.left + 0.5) problems.push(describe(row.lastElementChild) + ' runs into its caption');
    if (amount.left < box.left - 0.5 || amount.right > box.right + 0.5) problems.push(describe(row.lastElementChild) + ' sticks out of its row');
  }
  // The search field's placeholder is the system's own text: it shows whole.
  const search = document.getElementById('search');
  if (search.getClientRects().length > 0) {
    const style = getComputedStyle(search);
    const context = document.createElement('canvas').getContext('2d');
    context.font = style.font;
    const room = search.clientWidth - parseFloat(style.paddingLeft) - parseFloat(style.paddingRight);
    const width = context.measureText(search.placeholder).width;
    if (width > room + 0.5) problems.push('the search placeholder is cut (' + Math.round(width) + ' px in ' + Math.round(room) + ' px)');
  }
  const list = document.getElementById('lines');
  if (list.scrollWidth > list.clientWidth) problems.push('the basket list scrolls sideways (' + list.scrollWidth + ' px in ' + list.clientWidth + ' px)');
  if (document.documentElement.scrollWidth > innerWidth) problems.push('the page is wider than the window');
  // Each line's total and its remove button inside the list's visible box.
  const frame = list.getBoundingClientRect();
  const room = { left: frame.left + list.clientLeft, right: frame.left + list.clientLeft + list.clientWidth };
  for (const element of list.querySelectorAll('.line-price, .sale-table td:nth-child(8), [data-remove]')) {
    const box = element.getBoundingClientRect();
    if (box.left < room.left - 0.5 || box.right > room.right + 0.5) {
      problems.push(describe(element) + ' is not wholly inside the basket (' + Math.round(box.left) + ' to ' +
        Math.round(box.right) + ' px in ' + Math.round(room.left) + ' to ' + Math.round(room.right) + ' px)');
    }
  }
  // A SKU on one line, cut with an ellipsis and whole in its title; a
  // product name over three lines at most, whole in its title when cut.
  const shownLines = element => {
    const bottom = element.getBoundingClientRect().bottom;
    return lineCount(element, box => box.top < bottom - 1);
  };
  const cut = (element, across) => across ? element.scrollWidth > element.clientWidth + 1 : element.scrollHeight > element.clientHeight + 1;
  for (const row of list.querySelectorAll('[data-line]')) {
    const sku = row.querySelector('.sku') || row.querySelector('td:nth-child(1)');
    if (sku) {
      const count = shownLines(sku);
      if (count !== 1) problems.push(describe(sku) + ' takes ' + count + ' lines');
      if (cut(sku, true) && (getComputedStyle(sku).textOverflow !== 'ellipsis' || sku.title !== sku.textContent)) {
        problems.push(describe(sku) + ' is cut without an ellipsis and its title');
      }
    }
    const name = row.querySelector('.name') || row.querySelector('td:nth-child(2), .line-name');
    const count = shownLines(name);
    if (count > 3) problems.push(describe(name) + ' takes ' + count + ' lines');
    if (cut(name, false) && name.title !== name.textContent) problems.push(describe(name) + ' is cut without its title');
  }
  return problems;
}

// Numbers broken inside themselves ("1440.00 / 00"; a date and time counts
// as one number, "2026-12- / 18T06:13") and, inside `scope`
// (a selector), any word broken over two lines ("Acce / pted"; a line may
// still end at a hyphen or a slash between words), in every text the page
// shows, open dialogs included. Answers the problems found.
export function brokenTexts(scope) {
  const problems = [];
  const words = scope ? [...document.querySelectorAll(scope)] : [];
  const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
  for (let node = walker.nextNode(); node; node = walker.nextNode()) {
    const parent = node.parentElement;
    if (!parent || parent.closest('script, style, select, option, template')) continue;
    const patterns = [/\d+(?:(?:[.,:/+-]|T)\d+)*/g];
    if (words.some(element => element.contains(node))) patterns.push(/[\p{L}\p{N}]+/gu);
    for (const match of patterns.flatMap(pattern => [...node.data.matchAll(pattern)])) {
      const range = document.createRange();
      range.setStart(node, match.index);
      range.setEnd(node, match.index + match[0].length);
      const boxes = [...range.getClientRects()].filter(box => box.width > 0 && box.height > 0).sort((a, b) => a.top - b.top);
      const rows = [];
      for (const box of boxes) {
        if (!rows.some(row => box.top < row.bottom - 1 && box.bottom > row.top + 1)) rows.push(box);
      }
      if (rows.length > 1) problems.push('"' + match[0] + '" in ' + (parent.id ? '#' + parent.id : parent.tagName.toLowerCase()) + ' takes ' + rows.length + ' lines');
    }
  }
  return problems;
}
