// The colour theme shared by both pages. The stored choice wins; without one
// the pages follow the system's preference. The documents apply it before any
// module runs (an inline script in their head) so nothing flashes.
const STORAGE_KEY = "veltrin-storage.theme";
const darkQuery = () => window.matchMedia?.("(prefers-color-scheme: dark)");

export function storedTheme() {
  try {
    const value = window.localStorage.getItem(STORAGE_KEY);
    return value === "light" || value === "dark" ? value : null;
  } catch {
    return null;
  }
}

export function currentTheme() {
  return document.documentElement.dataset.theme === "dark" ? "dark" : "light";
}

function systemTheme() {
  return darkQuery()?.matches ? "dark" : "light";
}

// The journal grids follow the theme: "darkCompact" in the dark theme,
// "compact" in the light one. Grids ask for the current name and subscribe.
let gridThemeName = "compact";
const gridThemeListeners = new Set();

export function gridTheme() {
  return gridThemeName;
}

export function onGridThemeChange(fn) {
  gridThemeListeners.add(fn);
  return () => gridThemeListeners.delete(fn);
}

function setGridTheme(theme) {
  const next = theme === "dark" ? "darkCompact" : "compact";
  if (next === gridThemeName) return;
  gridThemeName = next;
  for (const fn of gridThemeListeners) fn(next);
}

// Applies the stored or system theme and calls onApply(theme) now and after
// every later change (the system preference, or toggleTheme).
export function watchTheme(onApply) {
  const apply = (theme) => {
    document.documentElement.dataset.theme = theme;
    setGridTheme(theme);
    onApply(theme);
  };
  apply(storedTheme() ?? systemTheme());
  darkQuery()?.addEventListener?.("change", () => {
    if (!storedTheme()) apply(systemTheme());
  });
  return {
    toggle() {
      const next = currentTheme() === "dark" ? "light" : "dark";
      try {
        window.localStorage.setItem(STORAGE_KEY, next);
      } catch {
        // Storage unavailable: the choice lasts for this page only.
      }
      apply(next);
    },
  };
}
