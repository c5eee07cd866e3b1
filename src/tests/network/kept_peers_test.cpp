// The loop tells the node which peers it keeps (those linked to a conversation), so their
// connections are never refused because strangers hold the slots.
#include "loop_fixture.hpp"

namespace zolv_desktop_lib {
namespace {

using test::LoopTest;

class KeptPeersTest : public LoopTest {};

TEST_F(KeptPeersTest, PeersLinkedToConversationsAreKeptAndStrangersAreNot) {
  add_peer();
  add_peer();
  const int stranger = add_peer();
  // Connected, but nothing it sends or is sent gets through: no handshake, no conversation.
  wire_filter = [stranger](int from, int to, const std::vector<uint8_t>&) { return from != stranger && to != stranger; };
  connected(0, stranger);
  connect_both(0, 1);
  ASSERT_TRUE(wait_for([&] {
    return events(0, "session-established").size() == 1 && events(1, "session-established").size() == 1;
  }));
  // The tick copies the links once a second.
  EXPECT_TRUE(wait_for([&] { return peers_[0].kept->contains(peers_[1].id) && peers_[1].kept->contains(peers_[0].id); }));
  EXPECT_FALSE(peers_[0].kept->contains(peers_[stranger].id));
  EXPECT_EQ(peers_[0].kept->size(), 1u);

  // A link that goes leaves the set at the next tick.
  with(peers_[0].state->peer_conversations, [&](std::map<std::string, std::string>& p) { p.erase(peers_[1].text); });
  EXPECT_TRUE(wait_for([&] { return !peers_[0].kept->contains(peers_[1].id); }));
}

}  // namespace
}  // namespace zolv_desktop_lib
