// Opens every view of the interface's sidebar in turn, a second each, and then the first view again;
// answers how many views there are. The body of an async function: the memory benchmarks run it in the
// program (bench_interface_start, ORV_BENCH_VIEW_TOUR) and in Chromium (bench/chromium_app_memory.sh).
const pause = (ms) => new Promise((done) => setTimeout(done, ms));
let items = [];
for (let waited = 0; waited < 20000 && items.length === 0; waited += 100) {
  items = [...document.querySelectorAll('nav.nav .nav-item')];
  if (items.length === 0) await pause(100);
}
for (const item of items.slice(1)) {
  item.click();
  await pause(1000);
}
items[0]?.click();
await pause(1000);
return items.length;
