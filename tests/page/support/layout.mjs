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
// basket list or the page wider than its room. Answers the problems found.
export function textProblems() {
  const problems = [];
  const describe = element => {
    const row = element.closest('[data-line]');
    const where = element.id ? '#' + element.id : (row ? 'line ' + row.dataset.line + ' ' : '') + element.tagName.toLowerCase();
    return where + ' "' + element.textContent.trim() + '"';
  };
  // Text fragments that share no height stand on different lines.
  const lineCount = element => {
    const range = document.createRange();
    range.selectNodeContents(element);
    const boxes = [...range.getClientRects()].filter(box => box.width > 0 && box.height > 0).sort((a, b) => a.top - b.top);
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
  const list = document.getElementById('lines');
  if (list.scrollWidth > list.clientWidth) problems.push('the basket list scrolls sideways (' + list.scrollWidth + ' px in ' + list.clientWidth + ' px)');
  if (document.documentElement.scrollWidth > innerWidth) problems.push('the page is wider than the window');
  return problems;
}
