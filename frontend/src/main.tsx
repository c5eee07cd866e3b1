import { render } from "preact";
import { useEffect, useState } from "preact/hooks";

import "./app.css";
import { invoke } from "./bridge";

function App() {
  const [name, setName] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);

  useEffect(() => {
    invoke<string>("get_display_name").then(setName, (e: string) => setError(e));
  }, []);

  return (
    <main class="app">
      <h1>ZOLV</h1>
      <p id="display-name">{name ?? ""}</p>
      {error !== null && <p id="error">{error}</p>}
    </main>
  );
}

const root = document.getElementById("root");
if (root) render(<App />, root);
