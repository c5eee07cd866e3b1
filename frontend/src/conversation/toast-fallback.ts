// A one-line toast (bottom centre, 3 s, the newest replaces the last) until the page has a shared
// one. The text is set as text, never as markup.
const SHOW_MS = 3000;

let box: HTMLElement | null = null;
let timer: ReturnType<typeof setTimeout> | undefined;

export function showToast(text: string): void {
  if (!box || !box.isConnected) {
    box = document.createElement("div");
    box.className = "conv-toast";
    box.setAttribute("role", "status");
    box.setAttribute("aria-live", "polite");
    document.body.append(box);
  }
  box.textContent = text;
  box.hidden = false;
  if (timer !== undefined) clearTimeout(timer);
  timer = setTimeout(() => {
    if (box) {
      box.textContent = "";
      box.hidden = true;
    }
  }, SHOW_MS);
}
