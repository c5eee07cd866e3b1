// Stand-in for the root's toasts: one line at the bottom centre for 3 s, a newer one replaces it,
// announced through a live region. The text is set as text, never as markup.
let region: HTMLElement | null = null;
let timer: ReturnType<typeof setTimeout> | undefined;

export const TOAST_MS = 3000;

export function showToast(text: string): void {
  if (!region || !region.isConnected) {
    region = document.createElement("div");
    region.className = "zolv-toast";
    region.setAttribute("role", "status");
    region.setAttribute("aria-live", "polite");
    document.body.append(region);
  }
  region.textContent = text;
  region.hidden = false;
  if (timer !== undefined) clearTimeout(timer);
  timer = setTimeout(() => {
    if (region) {
      region.textContent = "";
      region.hidden = true;
    }
  }, TOAST_MS);
}
