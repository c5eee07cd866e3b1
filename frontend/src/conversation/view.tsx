// The selected conversation: its messages, kept current, and the composer.
export interface ConversationViewProps {
  conversationId: string;
}

export function ConversationView({ conversationId }: ConversationViewProps) {
  return <section class="conversation" data-conversation-id={conversationId} />;
}
