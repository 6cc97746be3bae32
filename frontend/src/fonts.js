// The page's font comes in faces, one per weight and script (fonts.css), and
// the engine loads a face only when a text first needs it. Until it arrives
// that text is drawn in the fallback face, and once it does the text takes
// its own widths: a notice or dialog drawn in a weight used for the first
// time would move what stands after it a moment after it showed. Every face
// is asked for as the page starts, so parts that come later find it loaded.
const WEIGHTS = [400, 500, 600, 700];
// Latin and Cyrillic: each weight's two faces.
const SAMPLE = "Aa0 Жж";

// Starts loading every face of the page's font; the promise settles once
// each has loaded or failed (a face that fails leaves the fallback, as the
// engine would).
export function loadFaces(family = "Inter") {
  const set = document.fonts;
  if (typeof set?.load !== "function") return Promise.resolve();
  return Promise.all(WEIGHTS.map((weight) => set.load(`${weight} 16px "${family}"`, SAMPLE).catch(() => []))).then(
    () => {},
  );
}
