// Formatting for display and parsing what the user types: money, quantities,
// sale numbers, dates, colours, escaping.
(function () {
  const { hasOwn } = KVCore;

  KV.esc = function (s) {
    if (s == null) return '';
    return String(s)
      .replace(/&/g, '&amp;')
      .replace(/</g, '&lt;')
      .replace(/>/g, '&gt;')
      .replace(/"/g, '&quot;')
      .replace(/'/g, '&#39;');
  };

  // Only a hex colour reaches a style: anything else gives null.
  const HEX_COLOUR = /^#(?:[0-9a-f]{3}|[0-9a-f]{4}|[0-9a-f]{6}|[0-9a-f]{8})$/i;
  KV.colour = (c) => (typeof c === 'string' && HEX_COLOUR.test(c) ? c : null);
  // The same colour as #rrggbb, without its alpha (colour pickers, tints); null when not a colour.
  KV.solidColour = function (c) {
    if (!KV.colour(c)) return null;
    const d = c.slice(1);
    return '#' + (d.length <= 4 ? d.slice(0, 3).split('').map((x) => x + x).join('') : d.slice(0, 6));
  };

  function toNumber(v) {
    const n = Number(v);
    return Number.isFinite(n) ? n : 0;
  }

  // Thousands grouped by commas, whatever the language.
  const grouped = (digits) => digits.replace(/\B(?=(\d{3})+(?!\d))/g, ',');

  KV.money = function (cents, symbol) {
    const sym = symbol == null ? 'RD$ ' : String(symbol);
    const n = Math.round(toNumber(cents));
    const abs = Math.abs(n);
    const whole = grouped(String(Math.floor(abs / 100)));
    const frac = String(abs % 100).padStart(2, '0');
    return (n < 0 ? '-' : '') + sym + whole + '.' + frac;
  };

  KV.moneyPlain = (cents) => KV.money(cents, '');

  KV.qty = function (milli) {
    return String(toNumber(milli) / 1000);
  };

  // Eight or more digits with no separator is no money or quantity anyone
  // types, and beyond any a field takes: a scanner's code (its Enter late,
  // or copied by hand from a label). Such a figure is written with its
  // decimals or its thousands separators.
  KV.codeLike = (s) => /^\d{8,}$/.test(String(s ?? '').trim());
  // The words refusing a money or quantity figure that only a code could be,
  // or '' when it may be one.
  KV.figureRefusal = (s) => (KV.codeLike(s) ? KV.t('validation.code_not_figure') : '');

  // A count of whole things (units in stock, products): grouped as amounts are.
  KV.count = function (n) {
    const whole = Math.trunc(toNumber(n));
    return (whole < 0 ? '-' : '') + grouped(String(Math.abs(whole)));
  };

  // Commas are thousands separators only: "1,5" reads as 15. A code is no figure.
  function parseScaled(s, factor) {
    if (KV.codeLike(s)) return null;
    const text = (s == null ? '' : String(s)).replace(/[\s,]/g, '');
    if (text === '') return 0;
    const n = Number(text);
    if (!Number.isFinite(n)) return null;
    return Math.round(n * factor) || 0;
  }
  KV.parseMoney = (s) => parseScaled(s, 100);
  KV.parseQty = (s) => parseScaled(s, 1000);

  KV.saleDigits = (n) => String(n).padStart(5, '0');
  KV.saleNumber = (n) => '#' + KV.saleDigits(n);

  KV.today = function () {
    const d = new Date();
    const two = (v) => String(v).padStart(2, '0');
    return String(d.getFullYear()).padStart(4, '0') + '-' + two(d.getMonth() + 1) + '-' + two(d.getDate());
  };

  KV.debounce = function (fn, ms) {
    let timer = null;
    return function (...args) {
      const self = this;
      clearTimeout(timer);
      timer = setTimeout(() => { timer = null; fn.apply(self, args); }, ms);
    };
  };

  // Text as the catalogue's search compares it: lower case, accents dropped
  // from letters ("Café" and "cafe" read alike).
  KV.fold = (s) => String(s ?? '').normalize('NFD').replace(/[\u0300-\u036f]/g, '').toLowerCase();

  KV.sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

  const STATUS_CLASS = { COMPLETED: 'success', VOIDED: 'danger', REFUNDED: 'warning', DRAFT: 'secondary' };
  KV.statusClass = (status) => (hasOwn(STATUS_CLASS, status) ? STATUS_CLASS[status] : 'secondary');
})();
