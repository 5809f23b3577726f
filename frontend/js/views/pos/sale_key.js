// The key of a sale, and the one way a cart is charged. A key is made for
// one cart, when that cart is first charged, and kept with it: with the cart
// kept for the sign-in (a repeat after a lost answer, a visit elsewhere or a
// reload carries it) and in what this machine keeps for the business (the
// till, drawn after a sign-out, another person's sign-in or a restart, asks
// what became of it). A cart is never sent under another cart's key: each
// cart gets its own, which no earlier sale can have recorded. An earlier
// cart's key is asked about (attempt_status) and what it recorded is said
// in words that name that sale, never as the outcome of the cart on screen;
// while that cannot be learned, the till says an earlier sale is being
// checked. `changed()` hears that the cart on screen got or lost its key.
KVTill.saleKey = function (v, { changed }) {
  // Where the machine keeps the keys of carts whose outcome is unknown, by
  // cart: { key, print, about, at }.
  const KEPT = 'keys:~pos_checkout';
  // The back end keeps a key's answer for a week: past that, asking tells nothing.
  const KEPT_MS = 7 * 24 * 3600 * 1000;
  const MOST_KEPT = 20;
  const NAME_MOST = 80;
  const ASK_AGAIN_MS = 5000;
  // A checkout is answered within the back end's bounds (a connection in
  // 10 s, a statement cut at 25 s): a key of another page not marked lost
  // is a sale on its way there, and past this its answer went with that page.
  const ON_ITS_WAY_MS = 60_000;
  const answerLost = (c) => c.lost === true || !(Date.now() - (Number(c.at) || 0) < ON_ITS_WAY_MS);
  const strip = v.$('posEarlier');

  const fresh = () => ({ id: KV.newKey(), charge: null });
  // The cart on screen: its id, made when it starts, and its charge, once sent.
  let cart = fresh();
  // Earlier carts' words, by cart; keys the back end said it never recorded
  // (not asked again during this visit); the next question's timer.
  const said = new Map();
  const unrecorded = new Set();
  let askAgain = null;

  function pending() {
    const kept = KV.keptForShop(KEPT);
    const out = {};
    if (!kept || typeof kept !== 'object') return out;
    for (const [id, c] of Object.entries(kept)) {
      // A key kept by an earlier till for its one cart: asked about, though it names no sale.
      const charge = typeof c === 'string' ? { key: c } : c;
      if (!charge || !KV.isAttemptKey(charge.key) || Number(charge.at) < Date.now() - KEPT_MS) continue;
      out[id] = charge;
    }
    return out;
  }
  function keepPending(all) {
    const ids = Object.keys(all).sort((a, b) => (Number(all[b].at) || 0) - (Number(all[a].at) || 0)).slice(0, MOST_KEPT);
    KV.keepForShop(KEPT, ids.length ? Object.fromEntries(ids.map((id) => [id, all[id]])) : null);
  }
  function keepCharge(own, charge) {
    own.charge = charge;
    keepPending({ ...pending(), [own.id]: charge });
    if (own === cart) changed();
  }
  function ended(id, key) {
    const all = pending();
    if (!all[id] || all[id].key !== key) return;
    delete all[id];
    keepPending(all);
  }
  function endCharge(own, charge) {
    if (own.charge === charge) own.charge = null;
    ended(own.id, charge.key);
    if (own === cart) changed();
  }

  // Which sale: its first line, how many more, and its total.
  function saleText(about) {
    if (!about || typeof about.first !== 'string') return KV.t('sales.earlier_sale_unnamed');
    const more = Number(about.more) || 0;
    return KV.t(more > 0 ? 'sales.earlier_sale_more' : 'sales.earlier_sale',
      { first: about.first, more: String(more), total: KV.money(about.total) });
  }
  function recordedText(words, about, status) {
    const sale = status.answer && typeof status.answer === 'object' ? status.answer : {};
    const change = Number(sale.change_due) || 0;
    return KV.t(words, {
      sale: saleText(about), number: KV.saleNumber(sale.number), when: String(status.when ?? ''),
      received: KV.money((Number(sale.paid_total) || 0) + change), change: KV.money(change),
    });
  }
  const stopped = (words) => Object.assign(new Error(words), { stopped: true });

  function draw() {
    strip.replaceChildren(...[...said.values()].map((words) => {
      const line = document.createElement('div');
      line.textContent = words;
      return line;
    }));
    strip.classList.toggle('d-none', said.size === 0);
  }

  // Asks about every earlier cart's key whose answer was lost (not one on
  // its way from another page): what it recorded is said, naming that sale,
  // and the key ends; one that cannot be learned now is said to be being
  // checked, and asked again a little later. `print`: the cart about to be
  // charged, which an earlier one just like it, recorded or still unknown,
  // stops (the same purchase scanned again, most likely).
  async function learn(signal, print = null) {
    const earlier = Object.entries(pending()).filter(([id, c]) => id !== cart.id && answerLost(c) && !unrecorded.has(c.key));
    let unknown = false;
    let stop = null;
    await Promise.all(earlier.map(async ([id, c]) => {
      const status = await KV.attemptStatus(c.key, signal);
      const same = print != null && c.print === print;
      if (!status) {
        unknown = true;
        said.set(id, KV.t('sales.earlier_checking', { sale: saleText(c.about) }));
        if (same) stop = KV.t('sales.same_checking', { sale: saleText(c.about) });
      } else if (!status.recorded) {
        unrecorded.add(c.key);
        said.delete(id);
      } else {
        ended(id, c.key);
        said.set(id, recordedText('sales.earlier_recorded', c.about, status));
        if (same) stop = recordedText('sales.same_recorded', c.about, status);
      }
    }));
    if (!v.alive()) return;
    draw();
    if (unknown && askAgain == null) {
      askAgain = v.later(() => {
        askAgain = null;
        learn(signal);
      }, ASK_AGAIN_MS);
    }
    if (stop) throw stopped(stop);
  }

  // Charges the cart on screen: `print` is what is charged (lines, customer,
  // fiscal type, discount: not the payment), `about` names it ({ first,
  // more, total }), `send(key)` calls the checkout. Answers the sale, or
  // throws: `recorded` when this cart's sale is known recorded (its words
  // say which, and that what was just sent was not), `stopped` when nothing
  // was sent and the words say why; any other refusal as it is, the cart's
  // key kept for a repeat.
  async function charge(print, about, send, signal) {
    const own = cart;
    let c = own.charge;
    if (c && c.print !== print) {
      // Changed since a charge whose answer was lost: what that charge
      // recorded is learned first, or the items sold then would be sold twice.
      const status = await KV.attemptStatus(c.key, signal);
      if (!status) throw stopped(KV.t('sales.changed_checking', { sale: saleText(c.about) }));
      if (status.recorded) {
        endCharge(own, c);
        throw stopped(recordedText('sales.changed_recorded', c.about, status));
      }
      // Never recorded: the cart as it is now goes under the same key, which
      // the back end gives to one of the two only.
      c = { ...c, print, about };
    }
    const repeat = c != null;
    if (!c) {
      await learn(signal, print);
      // The till was left meanwhile: nothing is sent from a screen gone.
      if (!v.alive()) return new Promise(() => {});
      c = { key: KV.newKey(), print, about, at: Date.now() };
    }
    // What names the sale in later words, bounded as kept.
    c.about = { first: String(about.first ?? '').slice(0, NAME_MOST), more: Number(about.more) || 0, total: Number(about.total) || 0 };
    keepCharge(own, c);
    let sale;
    try {
      sale = await send(c.key);
    } catch (e) {
      const error = e instanceof Error ? e : KVCore.failure(e);
      // The back end's words: this cart's sale recorded, the different payment just sent not.
      if (error.kind === 'recorded') {
        endCharge(own, c);
        error.recorded = true;
        throw error;
      }
      // A repeat refused for another reason (another person's key, a right
      // this person lacks, the answer lost again): what its key recorded,
      // if anything, is said with the refusal as it is.
      const status = repeat ? await KV.attemptStatus(c.key, signal) : null;
      if (status && status.recorded) {
        endCharge(own, c);
        throw KV.recordedRefusal(status, error.message);
      }
      // Kept for a repeat, its answer lost or refused: what it became is
      // worth asking from elsewhere now.
      c.lost = true;
      keepCharge(own, c);
      throw error;
    }
    endCharge(own, c);
    return sale;
  }

  return {
    charge, learn,
    // What the kept cart carries of its sale; a cart kept from an earlier visit, again on screen.
    kept: () => ({ id: cart.id, charge: cart.charge }),
    restore(kept) {
      if (!kept || typeof kept.id !== 'string') return;
      const c = kept.charge;
      cart = { id: kept.id, charge: c && KV.isAttemptKey(c.key) && typeof c.print === 'string' ? c : null };
    },
    // The next cart: one still charged under a key of unknown outcome is an earlier sale now.
    renew(signal) {
      const was = cart;
      cart = fresh();
      if (was.charge) learn(signal).catch(() => {});
    },
  };
};
