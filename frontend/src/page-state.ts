// What the page remembers beside its components (picture caches, the last lists) is dropped in
// one place: on every return to the lock screen and before a decoy vault is shown, so nothing
// read before the lock can be drawn after it.
const resets = new Set<() => void>();

// Registers `reset` to run on every page reset; the returned function unregisters it.
export function onPageReset(reset: () => void): () => void {
  resets.add(reset);
  return () => {
    resets.delete(reset);
  };
}

export function resetPageState(): void {
  for (const reset of [...resets]) reset();
}
