// The payment kinds, their names and the cash shortfall let through, as the
// back end holds them: asked once, when a screen first needs them.
(function () {
  let asked = null;

  // `signal` as for KV.api.
  KV.paymentKinds = function (signal) {
    if (!asked) asked = KV.api('payment_kinds').catch((e) => { asked = null; throw e; });
    return KVCore.forScreen(asked, signal);
  };

  // The kind's name in the page's language; an unknown kind shows as itself.
  KV.paymentKindName = function (info, kind) {
    const found = ((info && info.kinds) || []).find((k) => k.kind === kind);
    return found ? KV.t(found.label) : String(kind);
  };
})();
