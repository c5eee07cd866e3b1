// The unlocked main screen: the sidebar beside the selected conversation.
import { useState } from "preact/hooks";

import { ConversationView } from "./conversation/view";

export function MainScreen() {
  const [selected] = useState<string | null>(null);
  return (
    <main class="main-screen">
      {selected !== null ? <ConversationView conversationId={selected} /> : <p>ZOLV</p>}
    </main>
  );
}
