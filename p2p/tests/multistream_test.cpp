/*
 * Exercises the negotiation by which two peers settle on a protocol name for a stream, as pure
 * state machines without any network. Messages are lines with a length in front and a newline at
 * the end; MultistreamLineReader cuts incoming bytes into such lines. MultistreamDialer opens with
 * start() and then, like MultistreamListener, is driven by on_data(), whose step holds the bytes
 * to send, the agreed protocol if there is one, and the bytes that belong to that protocol. The
 * helper negotiate() wires a dialer and a listener together, while other tests feed one side by
 * hand to pin down exact replies and errors.
 */
#include "zolv_p2p/multistream.hpp"

#include <gtest/gtest.h>

namespace zolv_p2p {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes line(std::string_view s) { return encode_multistream_line(s); }
// Joins messages into one buffer, as if they had arrived in a single read.
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
// Raw bytes with neither length nor newline, unlike line().
Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

TEST(Multistream, LineEncoding) {
  EXPECT_EQ(line("na"), (Bytes{0x03, 'n', 'a', '\n'}));
  const auto header = line(kMultistreamProtocol);
  // 18 characters and the newline make 19, which is the value of the length byte; that byte itself
  // brings the total to 20.
  EXPECT_EQ(header.size(), 20u);
  EXPECT_EQ(header[0], 19);
  EXPECT_EQ(header.back(), '\n');
  // 200 characters plus the newline need a two-byte length
  const auto long_line = line(std::string(200, 'a'));
  // The length is 201 = 73 + 1 * 128. The low seven bits, 0x49, get the continuation bit and
  // become 0xc9; the remaining 1 follows.
  EXPECT_EQ(long_line[0], 0xc9);
  EXPECT_EQ(long_line[1], 0x01);
}

TEST(Multistream, LineReaderRefusesMalformedMessages) {
  struct Case {
    const char* name;
    Bytes bytes;
  };
  // The limit counts the newline, so this many characters plus the newline is one byte over it.
  Bytes too_long = encode_multistream_line(std::string(kMaxMultistreamLine, 'a'));
  // The length ff ff 03 decodes to 65535 and no content follows, so the reader has to refuse on
  // the length alone instead of waiting for the bytes. 83 00 decodes to 3, which fits in one byte,
  // and the longer spelling is refused.
  const Case cases[] = {
      {"no newline", {0x03, 'n', 'a', 'x'}},
      {"empty message", {0x00}},
      {"too long", too_long},
      {"length longer than any line, announced early", {0xff, 0xff, 0x03}},
      {"non-minimal length", {0x83, 0x00, 'n', 'a', '\n'}},
  };
  for (const auto& c : cases) {
    // A fresh reader for each row, so that no bytes or failure carry over from the row before.
    MultistreamLineReader r;
    r.feed(c.bytes);
    const auto got = r.next();
    // next() has three outcomes: an error, a line, or an empty optional. The last still counts as
    // a value here, so a reader that merely waits for more input fails this check.
    EXPECT_FALSE(got.has_value()) << c.name;
    if (!got) {
      EXPECT_EQ(got.error().kind, MultistreamError::Kind::Malformed) << c.name;
    }
  }
  // A line just within the limit is fine.
  MultistreamLineReader ok;
  ok.feed(encode_multistream_line(std::string(kMaxMultistreamLine - 1, 'a')));
  const auto got = ok.next();
  ASSERT_TRUE(got.has_value() && got->has_value());
  // The returned line comes without its newline, hence one less than the limit.
  EXPECT_EQ((*got)->size(), kMaxMultistreamLine - 1);
}

// Runs a dialer against a listener, delivering bytes in pieces of `chunk` (0: all at once).
struct Outcome {
  // What each side reported as agreed; empty if it never did.
  std::optional<std::string> dialer_agreed, listener_agreed;
  std::optional<MultistreamError> dialer_error, listener_error;
  // Bytes each side handed back as not part of the negotiation, collected over all steps.
  Bytes dialer_rest, listener_rest;
};

// Keeps one queue of undelivered bytes per direction and alternates between the sides; what one
// side replies is appended to the queue of the other. It ends when both queues are empty or a side
// reports an error. With early_data the dialer's application bytes directly follow its first
// proposal.
Outcome negotiate(std::vector<std::string> offered, std::vector<std::string> supported, std::size_t chunk,
                  const Bytes& early_data = {}, bool listener_sends_header_first = true) {
  MultistreamDialer dialer(std::move(offered));
  MultistreamListener listener(std::move(supported));
  Outcome out;
  Bytes to_listener = dialer.start();
  to_listener.insert(to_listener.end(), early_data.begin(), early_data.end());
  // Without start() the listener has sent nothing yet, and its header can only come out of
  // on_data().
  Bytes to_dialer = listener_sends_header_first ? listener.start() : Bytes{};
  // The cap on rounds keeps two machines that answer each other forever from hanging the test.
  for (int round = 0; round < 100 && (!to_listener.empty() || !to_dialer.empty()); ++round) {
    // Drains one queue into one machine. The reply goes to the other queue, so it does not
    // lengthen the loop that is running.
    auto deliver = [&](Bytes& pending, auto& machine, std::optional<std::string>& agreed,
                       std::optional<MultistreamError>& error, Bytes& rest, Bytes& reply) {
      while (!pending.empty() && !error) {
        const std::size_t n = chunk == 0 ? pending.size() : std::min(chunk, pending.size());
        // The piece is copied out before the queue is shortened, because erasing would invalidate
        // a view into it.
        Bytes piece(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(n));
        pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(n));
        auto step = machine.on_data(piece);
        if (!step) {
          error = step.error();
          return;
        }
        reply.insert(reply.end(), step->send.begin(), step->send.end());
        // Assigned only when set: later steps that just pass data through must not clear an
        // agreement already seen.
        if (step->agreed) agreed = step->agreed;
        rest.insert(rest.end(), step->rest.begin(), step->rest.end());
      }
    };
    // The listener goes first, so its replies reach the dialer within the same round.
    deliver(to_listener, listener, out.listener_agreed, out.listener_error, out.listener_rest, to_dialer);
    deliver(to_dialer, dialer, out.dialer_agreed, out.dialer_error, out.dialer_rest, to_listener);
    if (out.listener_error || out.dialer_error) break;
  }
  return out;
}

TEST(Multistream, DialerAndListenerAgree) {
  struct Case {
    const char* name;
    std::vector<std::string> offered, supported;
    std::optional<std::string> agreed;
    bool header_first;
  };
  // In the second row the dialer proposes /a/2, hears "na", proposes /a/1 and gets it echoed. In
  // the last row both proposals are turned down and the dialer runs out of names.
  const Case cases[] = {
      {"first proposal", {"/zolv/msg/1.0.0"}, {"/ipfs/id/1.0.0", "/zolv/msg/1.0.0"}, "/zolv/msg/1.0.0", true},
      {"second after na", {"/a/2", "/a/1"}, {"/a/1"}, "/a/1", true},
      {"listener waits for the dialer's header", {"/a/1"}, {"/a/1"}, "/a/1", false},
      {"nothing in common", {"/a/2", "/a/3"}, {"/a/1"}, std::nullopt, true},
  };
  // 0 delivers whole buffers, 1 splits every length and line, and 7 cuts at places that do not
  // line up with the messages.
  for (std::size_t chunk : {std::size_t{0}, std::size_t{1}, std::size_t{7}}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + " chunk " + std::to_string(chunk));
      const auto out = negotiate(c.offered, c.supported, chunk, {}, c.header_first);
      if (c.agreed) {
        EXPECT_EQ(out.dialer_agreed, c.agreed);
        EXPECT_EQ(out.listener_agreed, c.agreed);
        EXPECT_FALSE(out.dialer_error.has_value());
        EXPECT_FALSE(out.listener_error.has_value());
      } else {
        ASSERT_TRUE(out.dialer_error.has_value());
        EXPECT_EQ(out.dialer_error->kind, MultistreamError::Kind::NotSupported);
        // Only the dialer knows that its list is exhausted; for the listener there is simply no
        // agreement.
        EXPECT_FALSE(out.listener_agreed.has_value());
      }
    }
  }
}

TEST(Multistream, ListenerKeepsDataPipelinedAfterTheProposal) {
  MultistreamListener listener({"/zolv/msg/1.0.0"});
  // Shaped like a request: a four-byte big-endian length of 2, then two bytes of content.
  const Bytes payload = {0, 0, 0, 2, 'h', 'i'};
  const Bytes in = cat({line(kMultistreamProtocol), line("/zolv/msg/1.0.0"), payload});
  const auto step = listener.on_data(in);
  ASSERT_TRUE(step.has_value());
  EXPECT_EQ(step->agreed, "/zolv/msg/1.0.0");
  // start() was not called here, so on_data() puts the header in front of the echoed proposal.
  EXPECT_EQ(step->send, cat({line(kMultistreamProtocol), line("/zolv/msg/1.0.0")}));
  EXPECT_EQ(step->rest, payload);
  EXPECT_TRUE(listener.done());
  // Later bytes pass straight through.
  const auto later = listener.on_data(text("more"));
  ASSERT_TRUE(later.has_value());
  EXPECT_EQ(later->rest, text("more"));
  EXPECT_TRUE(later->send.empty());

  // The same through the simulated exchange, in small pieces.
  const auto out = negotiate({"/zolv/msg/1.0.0"}, {"/zolv/msg/1.0.0"}, 3, payload);
  // Pieces of 3 bytes split the payload over several steps; joined together, the rest must still
  // be complete and in order.
  EXPECT_EQ(out.listener_rest, payload);
}

TEST(Multistream, DialerSendsHeaderAndProposalWithoutWaiting) {
  MultistreamDialer dialer({"/zolv/msg/1.0.0"});
  EXPECT_EQ(dialer.start(), cat({line(kMultistreamProtocol), line("/zolv/msg/1.0.0")}));
  // Header and answer in one read, followed by response bytes of the protocol.
  const auto step = dialer.on_data(cat({line(kMultistreamProtocol), line("/zolv/msg/1.0.0"), Bytes{1}}));
  ASSERT_TRUE(step.has_value());
  EXPECT_EQ(step->agreed, "/zolv/msg/1.0.0");
  // The byte after the answer belongs to the agreed protocol and must not be swallowed as the
  // length of another line.
  EXPECT_EQ(step->rest, Bytes{1});
}

TEST(Multistream, ListenerAnswersNaUntilASupportedProposal) {
  MultistreamListener listener({"/a/1"});
  // "ls" gets the same "na" as an unknown name; it is not treated as a command.
  auto step = listener.on_data(cat({line(kMultistreamProtocol), line("/unknown/1"), line("ls")}));
  ASSERT_TRUE(step.has_value());
  EXPECT_EQ(step->send, cat({line(kMultistreamProtocol), line("na"), line("na")}));
  EXPECT_FALSE(step->agreed.has_value());
  step = listener.on_data(line("/a/1"));
  ASSERT_TRUE(step.has_value());
  // The header went out with the first step and is not repeated, so the state has to survive
  // between calls.
  EXPECT_EQ(step->send, line("/a/1"));
  EXPECT_EQ(step->agreed, "/a/1");
}

TEST(Multistream, RefusalStillAnsweredWhenTheDialersDataFollows) {
  // A dialer that wrote its request right behind its proposal: the request is no proposal, but
  // the "na" for the proposal still goes out with the failure, and later bytes change nothing.
  MultistreamListener listener({"/a/1"});
  // The leading 0 is read as the length of the next line, and an empty line is malformed.
  const Bytes request{0, 0, 0, 3, 'a', 'b', 'c'};
  auto step = listener.on_data(cat({line(kMultistreamProtocol), line("/b/1"), request}));
  ASSERT_TRUE(step.has_value());
  EXPECT_EQ(step->send, cat({line(kMultistreamProtocol), line("na")}));
  // The failure travels inside a successful step, since an error result would leave no place for
  // the bytes still to be sent.
  ASSERT_TRUE(step->failed.has_value());
  EXPECT_EQ(step->failed->kind, MultistreamError::Kind::Malformed);
  EXPECT_FALSE(step->agreed.has_value());
  // The failure sticks: even a proposal the listener supports is now refused.
  const auto again = listener.on_data(line("/a/1"));
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().kind, MultistreamError::Kind::Malformed);

  MultistreamDialer dialer({"/b/1"});
  dialer.start();
  // Those bytes are enough for the dialer to report the real reason, a missing protocol, and not a
  // broken exchange.
  const auto heard = dialer.on_data(step->send);
  ASSERT_FALSE(heard.has_value());
  EXPECT_EQ(heard.error().kind, MultistreamError::Kind::NotSupported);
}

// The reader never becomes empty between lines here, so a buffer that is only cleared when empty
// would keep growing.
TEST(Multistream, EndlessProposalsDoNotPileUp) {
  MultistreamLineReader reader;
  const Bytes proposal = line("/unknown/1");
  for (int i = 0; i < 1000; ++i) {
    // Each piece completes the previous line and starts the next one.
    Bytes piece(proposal.begin() + 2, proposal.end());
    piece.insert(piece.end(), proposal.begin(), proposal.begin() + 2);
    // The loop needs a line already begun: the length byte and the first character.
    if (i == 0) reader.feed(Bytes(proposal.begin(), proposal.begin() + 2));
    reader.feed(piece);
    const auto got = reader.next();
    ASSERT_TRUE(got.has_value() && got->has_value());
    EXPECT_EQ(**got, "/unknown/1");
  }
  // About 12000 bytes went in, and just the two that begin the next line are left.
  EXPECT_EQ(reader.take_rest().size(), 2u);
}

TEST(Multistream, ProtocolErrors) {
  {
    MultistreamListener listener({"/a/1"});
    const auto step = listener.on_data(line("/multistream/2.0.0"));
    ASSERT_FALSE(step.has_value());
    EXPECT_EQ(step.error().kind, MultistreamError::Kind::BadHeader);
  }
  {
    MultistreamDialer dialer({"/a/1"});
    dialer.start();
    // The line is well formed and even names the proposed protocol, but the first line has to be
    // the header.
    const auto step = dialer.on_data(line("/a/1"));  // no header first
    ASSERT_FALSE(step.has_value());
    EXPECT_EQ(step.error().kind, MultistreamError::Kind::BadHeader);
  }
  {
    MultistreamDialer dialer({"/a/1"});
    dialer.start();
    // An answer must be "na" or the name just proposed; /b/1 is neither.
    const auto step = dialer.on_data(cat({line(kMultistreamProtocol), line("/b/1")}));
    ASSERT_FALSE(step.has_value());
    EXPECT_EQ(step.error().kind, MultistreamError::Kind::UnexpectedLine);
  }
  {
    // With nothing to offer, start() sends the header alone, and the failure shows once the
    // listener's header arrives.
    MultistreamDialer dialer({});
    EXPECT_EQ(dialer.start(), line(kMultistreamProtocol));
    const auto step = dialer.on_data(line(kMultistreamProtocol));
    ASSERT_FALSE(step.has_value());
    EXPECT_EQ(step.error().kind, MultistreamError::Kind::NotSupported);
  }
}

}  // namespace
}  // namespace zolv_p2p
