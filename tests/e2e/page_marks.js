// Run in the reminder page by the frame checks (a script body: it returns its answer). The
// first run starts noting when the page's section takes each phase (wall clock, in
// microseconds, like the frame reader's); every run hands over the marks noted since the last,
// the HUD's box in the layout (the walk's transform left out), the bare card's colour while the
// panel is opaque, and whether the page draws in its dark colours.
if (!window.__frameMarks) {
  const marks = [];
  window.__frameMarks = marks;
  let last = null;
  const now = () => Math.round((performance.timeOrigin + performance.now()) * 1000);
  const look = () => {
    const section = document.querySelector("section");
    const phase = section ? section.dataset.phase : "none";
    if (phase !== last) {
      last = phase;
      marks.push([phase, now()]);
    }
  };
  new MutationObserver(look).observe(document.getElementById("root"), {
    subtree: true,
    childList: true,
    attributes: true,
    attributeFilter: ["data-phase"],
  });
  look();
}
const hud = document.querySelector(".reminder-hud");
let box = null;
if (hud) {
  let x = 0, y = 0;
  for (let e = hud; e; e = e.offsetParent) {
    x += e.offsetLeft;
    y += e.offsetTop;
  }
  box = [x, y, hud.offsetWidth, hud.offsetHeight];
}
const rgba = (getComputedStyle(document.body).backgroundColor.match(/[\d.]+/g) || []).map(Number);
const card = rgba.length >= 3 && (rgba.length < 4 || rgba[3] > 0) ? rgba.slice(0, 3) : null;
return {
  marks: window.__frameMarks.splice(0),
  hud: box,
  card: card,
  dark: matchMedia("(prefers-color-scheme: dark)").matches,
};
