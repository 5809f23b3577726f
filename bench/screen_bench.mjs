// What the screen benches share: medians of rounds, the figures' table
// line, and the back end's own answer to a call (the floor of each step).
export const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length ? s[Math.floor((s.length - 1) / 2)] : NaN;
};
export const medians = (rs) => Object.fromEntries(['whole', 'trip', 'page', 'longest'].map((k) => [k, median(rs.map((r) => r[k]))]));
export const ms = (v) => (Number.isFinite(v) ? v.toFixed(0) : '—');

export function line(label, floor, r) {
  console.log(`| ${label} | ${ms(floor)} | ${ms(r.whole)} | ${ms(r.trip)} | ${ms(r.page)} | ${ms(r.longest)} |`);
}

export function tableHead() {
  console.log('| step | back end alone | whole | answer trip | page share | longest task |');
  console.log('|---|---:|---:|---:|---:|---:|');
}

// The back end's own time for one call, asked from here (median of rounds).
export async function backEnd(host, cmd, args, rounds) {
  const times = [];
  for (let i = 0; i < rounds; i += 1) {
    const t = performance.now();
    await host.invoke(cmd, args);
    times.push(performance.now() - t);
  }
  return median(times);
}
