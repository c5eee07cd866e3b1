// Scheduled messages, group invites and stories: the answers through zolv-headless under a manual
// clock, and the stored lists in-process (seeded, damaged, or read after the call).
#include <gtest/gtest.h>

#include <zolv_crypto/clock.hpp>

#include "commands_fixture.hpp"
#include "zolv_desktop_lib/protocol.hpp"

namespace zolv_desktop_lib {
namespace {

using test::Bindings;
using test::count_of;
using test::Headless;
using test::InProcessCommands;
using test::json;
using test::kT;
using test::Step;
using test::TempDirTest;

// A command that succeeds without a value still answers, with "ok" holding null.
const json kNull = json{{"ok", nullptr}};
json ok_line(json v) { return json{{"ok", std::move(v)}}; }
json err_line(const std::string& text) { return json{{"err", text}}; }
const std::string kNoDb = "Database not initialized";
// The clock takes signed milliseconds, while the records hold unsigned ones. T is kT in the
// records' type.
constexpr uint64_t T = static_cast<uint64_t>(kT);
constexpr uint64_t kDay = 86'400'000;
constexpr uint64_t kWeek = 604'800'000;
constexpr const char* kToken = "0123456789abcdef0123456789abcdef";

// The keys are given in the order of the stored record. The json type keeps insertion order, which
// lets later tests compare dump() with the stored text byte for byte.
json scheduled(const std::string& id, const std::string& conversation, const std::string& text, uint64_t send_at,
               uint64_t created_at) {
  return json{{"id", id}, {"conversation_id", conversation}, {"text", text}, {"send_at_ms", send_at},
              {"created_at_ms", created_at}};
}

// viewed defaults to true because a newly posted story comes back already viewed. The expiry is
// derived from the creation time, one day later.
json story(const std::string& id, const std::string& content, uint64_t created_at, const std::string& author,
           bool viewed = true) {
  return json{{"story_id", id},
              {"content_type", "text"},
              {"content", content},
              {"background_color", "#CC1A1D"},
              {"expires_at", created_at + kDay},
              {"author_peer_id", "self"},
              {"author_name", author},
              {"created_at", created_at},
              {"viewed", viewed},
              {"viewers", json::array()}};
}

json post_args(const std::string& content) {
  return json{{"content", content}, {"contentType", "text"}, {"backgroundColor", "#CC1A1D"}};
}

// expires_json is pasted in as raw JSON, so a caller can pass -1 or 1.5, or an empty string to
// leave the field out. extra goes in front of another member and so must end with its own comma.
std::string invite_text(const std::string& expires_json, const std::string& group = "grp-1",
                        const std::string& extra = "", const std::string& token = kToken) {
  std::string text = R"({"group_id":")" + group + R"(","encrypted_group_key":"00","created_by":"someone",)";
  if (!expires_json.empty()) text += R"("expires_at":)" + expires_json + ",";
  return text + extra + R"("invite_token":")" + token + R"("})";
}

std::string arg_error(const std::string& key, const std::string& command, const std::string& cause) {
  return "invalid args `" + key + "` for command `" + command + "`: " + cause;
}

class LocalLists : public TempDirTest {};

TEST_F(LocalLists, ScheduledMessages) {
  Headless h(data_home());
  const json at = json{{"conversationId", "x"}, {"text", "  hi "}};
  // Takes any JSON value, not just a number, so the table can also send a string or a fraction as
  // the time.
  auto with_time = [&](json t) {
    json a = at;
    a["sendAtMs"] = std::move(t);
    return a;
  };
  const std::string future = "Scheduled time must be in the future";
  // The order of the checks shows in the answers before the database is open. Arguments are read
  // first, so -1 fails as a bad value. The time comes next: T gives the "future" error, because
  // the time must be later than now. T + 1 passes that check and only then meets the missing
  // database. 1e3 is refused as floating point although its value is whole.
  const std::vector<Step> steps = {
      {"schedule_message", with_time(0), err_line(future)},
      {"schedule_message", with_time(T), err_line(future)},
      {"schedule_message", with_time(T + 1), err_line(kNoDb)},
      {"get_scheduled_messages", json::object(), err_line(kNoDb)},
      {"cancel_scheduled_message", {{"id", "i"}}, err_line(kNoDb)},
      {"schedule_message", with_time(-1), err_line(arg_error("sendAtMs", "schedule_message", "invalid value: integer, expected u64"))},
      {"schedule_message", with_time(1.5), err_line(arg_error("sendAtMs", "schedule_message", "invalid type: floating point, expected u64"))},
      {"schedule_message", with_time(json::parse("1e3")), err_line(arg_error("sendAtMs", "schedule_message", "invalid type: floating point, expected u64"))},
      {"schedule_message", with_time("5"), err_line(arg_error("sendAtMs", "schedule_message", "invalid type: string, expected u64"))},
      {"init_persistence", json::object(), kNull},
      {"get_scheduled_messages", json::object(), ok_line(json::array())},
      {"schedule_message", with_time(T), err_line(future)},
      {"schedule_message", with_time(T + 1), ok_line(scheduled("$s1", "x", "  hi ", T + 1, T))},
      {"get_scheduled_messages", json::object(), ok_line(json::array({scheduled("$s1", "x", "  hi ", T + 1, T)}))},
  };
  // The first answer holding "$s1" binds the name to the generated id, and later uses must match
  // it. Both tables share one Bindings, so "$s1" means the same message after the clock moves.
  Bindings bound;
  h.run_table(steps, bound);

  h.set_clock(kT + 60'000);  // long past its time: still listed, unchanged, and never sent
  // The second and third schedules are identical, yet each becomes a record with its own id.
  // Cancelling "$s2" must therefore leave its twin "$s3" in place, and the order of the remaining
  // records does not change.
  const std::vector<Step> later = {
      {"get_scheduled_messages", json::object(), ok_line(json::array({scheduled("$s1", "x", "  hi ", T + 1, T)}))},
      {"get_messages", {{"conversationId", "x"}}, ok_line(json::array())},
      {"schedule_message", {{"conversationId", "y"}, {"text", "tx-secret"}, {"sendAtMs", T + kDay}},
       ok_line(scheduled("$s2", "y", "tx-secret", T + kDay, T + 60'000))},
      {"schedule_message", {{"conversationId", "y"}, {"text", "tx-secret"}, {"sendAtMs", T + kDay}},
       ok_line(scheduled("$s3", "y", "tx-secret", T + kDay, T + 60'000))},
      {"get_scheduled_messages", json::object(),
       ok_line(json::array({scheduled("$s1", "x", "  hi ", T + 1, T), scheduled("$s2", "y", "tx-secret", T + kDay, T + 60'000),
                       scheduled("$s3", "y", "tx-secret", T + kDay, T + 60'000)}))},
      {"cancel_scheduled_message", {{"id", "$s2"}}, kNull},
      {"get_scheduled_messages", json::object(),
       ok_line(json::array({scheduled("$s1", "x", "  hi ", T + 1, T), scheduled("$s3", "y", "tx-secret", T + kDay, T + 60'000)}))},
  };
  h.run_table(later, bound);
  EXPECT_NE(bound["s2"], bound["s3"]);
  const std::string s2 = bound["s2"];
  // Cancelling an id that is already gone is an error, unlike view_story, which accepts an unknown
  // id.
  EXPECT_EQ(h.err("cancel_scheduled_message", {{"id", s2}}), "Scheduled message " + s2 + " not found");
  EXPECT_EQ(h.finish(), 0);
  const auto log = h.log();
  // The newline is part of the searched text, so the time must end the line.
  EXPECT_EQ(count_of(log, "[ZOLV] Message scheduled: " + bound["s1"].get<std::string>() + " at " +
                              std::to_string(T + 1) + "\n"),
            1);
  EXPECT_EQ(count_of(log, "[ZOLV] Scheduled message " + s2 + " cancelled\n"), 1);
  // The log carries ids and times. The text of a message must not get into it.
  EXPECT_EQ(count_of(log, "tx-secret"), 0);
}

TEST_F(LocalLists, GroupInvites) {
  Headless h(data_home());
  EXPECT_EQ(h.err("create_group_invite", {{"groupConversationId", "grp-1"}}), kNoDb);
  ASSERT_EQ(h.ok("init_persistence"), nullptr);
  const json first = h.ok("create_group_invite", {{"groupConversationId", "grp-1"}});
  const json second = h.ok("create_group_invite", {{"groupConversationId", "grp-1"}});
  for (const json& invite : {first, second}) {
    std::vector<std::string> keys;
    for (const auto& [k, v] : invite.items()) keys.push_back(k);
    // The order of the keys is checked as well as their names, since the invite is stored and
    // handed on as this text.
    EXPECT_EQ(keys, (std::vector<std::string>{"group_id", "encrypted_group_key", "created_by", "expires_at", "invite_token"}));
    EXPECT_EQ(invite["group_id"], "grp-1");
    EXPECT_EQ(invite["created_by"], "self");
    EXPECT_EQ(invite["expires_at"], T + kWeek);
    const std::string token = invite["invite_token"];
    EXPECT_TRUE(protocol::is_valid_invite_token(token)) << token;
    // Five bytes of "grp-1" and a 16-byte tag make 21 bytes, or 42 hex digits.
    EXPECT_EQ(invite["encrypted_group_key"].get<std::string>().size(), 42u);
    // The sealed identifier can be computed again from the group and the returned token alone.
    EXPECT_EQ(invite["encrypted_group_key"], *protocol::seal_group_id("grp-1", token));
  }
  // Each call makes a fresh token. The sealing key comes from the token, so the sealed text
  // differs too, even for the same group.
  EXPECT_NE(first["invite_token"], second["invite_token"]);
  EXPECT_NE(first["encrypted_group_key"], second["encrypted_group_key"]);

  const std::string token = first["invite_token"];
  EXPECT_EQ(h.ok("join_group_via_invite", {{"inviteData", first.dump()}}), "grp-1");
  EXPECT_EQ(h.ok("join_group_via_invite", {{"inviteData", first.dump()}}), "grp-1");  // again: one contact
  // The contact's id is built from the token, which also fills public_key_hex. Joining twice with
  // one invite therefore hits the same contact, while another token for the same group would make
  // a different id.
  const json group_contact = {{"id", "group-" + token}, {"display_name", "Group grp-1"}, {"public_key_hex", token},
                              {"conversation_id", "grp-1"}};
  EXPECT_EQ(h.ok("get_contacts"), json::array({group_contact}));
  EXPECT_EQ(h.ok("get_messages", {{"conversationId", "grp-1"}}), json::array());
  // The joined group is listed through its contact before it has any message, with an empty
  // preview and a time of 0.
  EXPECT_EQ(h.ok("get_conversations"),
            json::array({json{{"id", "grp-1"}, {"display_name", "Group grp-1"}, {"last_message_preview", ""},
                              {"last_message_time", 0}, {"unread_count", 0}, {"is_group", false}}}));

  // Expiry and reading, at T.
  const std::string invalid = "Invalid invite data: ";
  // An expires_at of 0 means no expiry, so it still holds at INT64_MAX. Any other value is good up
  // to and including its own millisecond: with T stored, a join at T works and one at T + 1 does
  // not. The field itself is required, and unknown fields are ignored.
  struct Case {
    int64_t clock;
    std::string text;
    std::string answer;  // "ok" or the start of the error
  } cases[] = {
      {kT, invite_text("0"), "ok"},
      {INT64_MAX, invite_text("0"), "ok"},
      {kT, invite_text(std::to_string(T)), "ok"},
      {kT + 1, invite_text(std::to_string(T)), "Invite link has expired"},
      {kT, invite_text("-1"), invalid + "invalid value: integer `-1`, expected u64"},
      {kT, invite_text("1.5"), invalid + "invalid type: floating point `1.5`, expected u64"},
      {kT, invite_text(""), invalid + "missing field `expires_at`"},
      {kT, invite_text("0", "grp-1", R"("note":"hello",)"), "ok"},
      {kT, "not json", invalid},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text + " at " + std::to_string(c.clock));
    h.set_clock(c.clock);
    const json line = h.call("join_group_via_invite", {{"inviteData", c.text}});
    if (c.answer == "ok") {
      EXPECT_EQ(line, ok_line("grp-1"));
    } else {
      ASSERT_TRUE(line.contains("err")) << line.dump();
      // Only the start is compared, so the parser's own wording for "not json" is not pinned.
      EXPECT_TRUE(line["err"].get<std::string>().starts_with(c.answer)) << line.dump();
    }
  }
  // The table leaves the clock at its last case. It is put back so that the joins below do not
  // depend on the order of the cases.
  h.set_clock(kT);
  // Nine letters of two bytes each. The display name takes the first eight characters, not bytes:
  // the expected cut is at byte 16, where a cut at byte 8 would leave just four letters. A group
  // shorter than eight characters is used whole.
  const std::string e9 = "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9";
  char last = 'a';
  for (const auto& [group, name] : std::vector<std::pair<std::string, std::string>>{
           {"abcdefghij", "Group abcdefgh"}, {"ab", "Group ab"}, {e9, "Group " + e9.substr(0, 16)}}) {
    // The last digit runs through a, b and c, so each token stays 32 hex digits. More than six
    // groups would step past f and out of the hex digits.
    const std::string token = std::string(31, 'f') + last++;  // a contact of its own each
    EXPECT_EQ(h.ok("join_group_via_invite", {{"inviteData", invite_text("0", group, "", token)}}), group);
    bool found = false;
    // The list also holds the conversations joined earlier, so the expected one is searched for by
    // both id and name.
    for (const auto& c : h.ok("get_conversations")) found = found || (c["id"] == group && c["display_name"] == name);
    EXPECT_TRUE(found) << name;
  }
  EXPECT_EQ(h.finish(), 0);
  const auto log = h.log();
  EXPECT_EQ(count_of(log, "[ZOLV] Group invite created for grp-1\n"), 2);
  // The log shortens the group to its first eight characters, so "abcdefghij" appears as
  // "abcdefgh".
  EXPECT_EQ(count_of(log, "[ZOLV] Joined group via invite: abcdefgh\n"), 1);
  // The log must not hold a token, whether from an invite that was joined, one that was only
  // created, or one written by hand.
  EXPECT_EQ(count_of(log, token), 0);
  EXPECT_EQ(count_of(log, second["invite_token"].get<std::string>()), 0);
  EXPECT_EQ(count_of(log, kToken), 0);
}

TEST_F(LocalLists, Stories) {
  Headless h(data_home());
  // Each story command needs the database, but viewing an unknown story succeeds and changes
  // nothing. The new story already counts as viewed while its viewers list is empty, so viewing it
  // adds no viewer.
  const std::vector<Step> steps = {
      {"post_story", post_args("hi"), err_line(kNoDb)},
      {"get_stories", json::object(), err_line(kNoDb)},
      {"view_story", {{"storyId", "s"}}, err_line(kNoDb)},
      {"get_my_story_viewers", {{"storyId", "s"}}, err_line(kNoDb)},
      {"init_persistence", json::object(), kNull},
      {"post_story", {{"content", "hi"}, {"contentType", "text"}},
       err_line(arg_error("backgroundColor", "post_story", "command post_story missing required key backgroundColor"))},
      {"post_story", post_args("hi"), ok_line(story("$s1", "hi", T, "ZOLV User"))},
      {"get_my_story_viewers", {{"storyId", "$s1"}}, ok_line(json::array())},
      {"view_story", {{"storyId", "nope"}}, kNull},
      {"view_story", {{"storyId", "$s1"}}, kNull},
      {"set_display_name", {{"name", "Ann"}}, kNull},
  };
  Bindings bound;
  h.run_table(steps, bound);
  h.set_clock(kT + 1000);
  // The author name is copied into the story when it is posted. After the rename the new story
  // says "Ann", and the first keeps "ZOLV User" in the lists below.
  h.run_table({{"post_story", post_args("second"), ok_line(story("$s2", "second", T + 1000, "Ann"))}}, bound);
  // A story is listed while now is less than expires_at. The first one, posted at T, is still
  // there at T + kDay - 1 and gone at T + kDay. This differs from an invite, which is still good
  // at its expiry millisecond. The second story was posted 1000 ms later and outlives it.
  h.set_clock(kT + kDay - 1);
  h.run_table({{"get_stories", json::object(),
                ok_line(json::array({story("$s1", "hi", T, "ZOLV User"), story("$s2", "second", T + 1000, "Ann")}))}},
              bound);
  h.set_clock(kT + kDay);
  h.run_table({{"get_stories", json::object(), ok_line(json::array({story("$s2", "second", T + 1000, "Ann")}))}}, bound);
  EXPECT_EQ(h.finish(), 0);
  const auto log = h.log();
  EXPECT_EQ(count_of(log, "[ZOLV] Story posted: " + bound["s1"].get<std::string>() + "\n"), 1);
  // The line is written for an unknown id too, so it does not prove that a story was found.
  EXPECT_EQ(count_of(log, "[ZOLV] Story nope viewed\n"), 1);
}

// Adding a record means reading the whole list, appending and writing it back. If two calls could
// interleave between the read and the write, one record would be lost and a count would fall below
// 50. The two commands are mixed so that both lists are under load at once.
TEST_F(LocalLists, FiftyConcurrentCallsEachKeepTheirRecord) {
  Headless h(data_home());
  ASSERT_EQ(h.ok("init_persistence"), nullptr);
  std::vector<std::pair<std::string, json>> calls;
  for (int i = 0; i < 50; ++i) {
    calls.push_back({"schedule_message", {{"conversationId", "c"}, {"text", std::to_string(i)}, {"sendAtMs", T + 5}}});
    calls.push_back({"post_story", post_args(std::to_string(i))});
  }
  for (const auto& line : h.concurrently(calls)) EXPECT_TRUE(line.contains("ok")) << line.dump();
  EXPECT_EQ(h.ok("get_scheduled_messages").size(), 50u);
  EXPECT_EQ(h.ok("get_stories").size(), 50u);
  EXPECT_EQ(h.finish(), 0);
}

// The stored lists themselves, with the clock in this process.
class StoredLocalLists : public InProcessCommands {
 protected:
  void SetUp() override {
    InProcessCommands::SetUp();
    // The clock members are built before SetUp runs, so the database is already opened under the
    // manual clock.
    ASSERT_EQ(ok("init_persistence"), nullptr);
  }
  zolv_crypto::ManualClock clock_{kT};
  // Declared after clock_, which it refers to. Members are destroyed in reverse order, so the
  // scope ends while the clock still exists.
  zolv_crypto::ScopedClock clock_scope_{clock_};
};

TEST_F(StoredLocalLists, ScheduledListsSeeded) {
  // The form in which a kept record is written back, whatever form it was stored in.
  const std::string record = R"({"id":"i","conversation_id":"c","text":"t","send_at_ms":5,"created_at_ms":6})";
  struct Case {
    std::string stored;
    json listed;
    bool kept;  // the next schedule keeps the stored records
  } cases[] = {
      {R"([{"id":"i","conversation_id":"c","text":"t","created_at_ms":6}])", json::array(), false},
      {R"([{"id":"i","conversation_id":"c","text":"t","send_at_ms":5,"created_at_ms":6,"x":1}])",
       json::array({scheduled("i", "c", "t", 5, 6)}), true},
      {R"([["i","c","t",5,6]])", json::array({scheduled("i", "c", "t", 5, 6)}), true},
      {R"([{"id":"i","id":"i","conversation_id":"c","text":"t","send_at_ms":5,"created_at_ms":6}])", json::array(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    seed("scheduled_messages", c.stored);
    EXPECT_EQ(ok("get_scheduled_messages"), c.listed);
    const auto added = ok("schedule_message", {{"conversationId", "c"}, {"text", "n"}, {"sendAtMs", T + 1}});
    // Scheduling reads the list, appends and writes all of it again. A readable record survives
    // but is normalised: the unknown key "x" is dropped and the positional array becomes an
    // object. An unreadable list counts as empty, so the new record replaces it entirely.
    EXPECT_EQ(stored("scheduled_messages"), "[" + std::string(c.kept ? record + "," : "") + added.dump() + "]");
  }
}

TEST_F(StoredLocalLists, InvitesAreKeptInCreationOrder) {
  const auto a = ok("create_group_invite", {{"groupConversationId", "g"}});
  const auto b = ok("create_group_invite", {{"groupConversationId", ""}});
  // An empty group identifier is accepted, leaving 16 bytes, which is 32 hex digits.
  EXPECT_EQ(b["encrypted_group_key"].get<std::string>().size(), 32u);  // the tag alone
  EXPECT_EQ(stored("group_invites"), "[" + a.dump() + "," + b.dump() + "]");
  // A list that cannot be parsed is treated as empty, so the next invite starts a new one.
  seed("group_invites", "[{]");
  const auto c = ok("create_group_invite", {{"groupConversationId", "g"}});
  EXPECT_EQ(stored("group_invites"), "[" + c.dump() + "]");
}

TEST_F(StoredLocalLists, StoryExpiryAndViews) {
  const auto first = ok("post_story", post_args("old"));
  const std::string before = *stored("stories");
  clock_.set_millis(kT + kDay);
  EXPECT_EQ(ok("get_stories"), json::array());
  // Reading filters out expired stories without writing, so the row stays byte for byte the same.
  EXPECT_EQ(stored("stories"), before);  // expired, still stored
  ok("view_story", {{"storyId", first["story_id"].get<std::string>()}});
  EXPECT_EQ(stored("stories"), before);  // viewed already; matched though expired
  const auto second = ok("post_story", post_args("new"));
  // Posting is the step that removes expired stories. The clock stands exactly at the first
  // story's expires_at, which already counts as expired, so only the new one remains.
  EXPECT_EQ(stored("stories"), "[" + second.dump() + "]");  // posted at the expiry millisecond

  // An unviewed story (only a hand-made store has one) is marked viewed and kept.
  json unviewed = story("s-old", "x", 0, "Someone", false);
  // Created at 0, this story expired at kDay, well before the clock's present time. Viewing must
  // find and keep it all the same, as only posting drops expired entries.
  seed("stories", "[" + unviewed.dump() + "]");
  EXPECT_EQ(ok("view_story", {{"storyId", "s-old"}}), nullptr);
  unviewed["viewed"] = true;
  EXPECT_EQ(stored("stories"), "[" + unviewed.dump() + "]");
  EXPECT_EQ(ok("view_story", {{"storyId", "nope"}}), nullptr);
  EXPECT_EQ(stored("stories"), "[" + unviewed.dump() + "]");  // rewritten unchanged

  // One entry lacking its viewers spoils the list.
  json lacking = story("s-lack", "x", kT + kDay, "A");
  lacking.erase("viewers");
  seed("stories", "[" + unviewed.dump() + "," + lacking.dump() + "]");
  EXPECT_EQ(ok("get_stories"), json::array());
  // No story can be found in an unreadable list, and the answer is then an empty list instead of
  // an error.
  EXPECT_EQ(ok("get_my_story_viewers", {{"storyId", "s-old"}}), json::array());
  const auto third = ok("post_story", post_args("third"));
  // The new story replaces the whole spoiled list, including the entry that was complete.
  EXPECT_EQ(stored("stories"), "[" + third.dump() + "]");
}

// A failed read is not the same as a damaged list. Damaged text counts as empty and is
// overwritten, but if a read error were taken that way too, the following write would wipe good
// records. Commands that change a list must therefore stop at the error.
TEST_F(StoredLocalLists, FailedReadAnswersTheErrorAndWritesNothing) {
  // Each of the three lists gets a record first, so there is something to lose if a command writes
  // after a failed read.
  ok("schedule_message", {{"conversationId", "c"}, {"text", "t"}, {"sendAtMs", T + 1}});
  const auto invite = ok("create_group_invite", {{"groupConversationId", "g"}});
  const auto posted = ok("post_story", post_args("kept"));
  struct Case {
    std::string key;
    std::string cmd;
    json args;
  } cases[] = {
      {"scheduled_messages", "schedule_message", {{"conversationId", "c"}, {"text", "t"}, {"sendAtMs", T + 1}}},
      {"scheduled_messages", "cancel_scheduled_message", {{"id", "x"}}},
      {"group_invites", "create_group_invite", {{"groupConversationId", "g"}}},
      {"stories", "post_story", post_args("new")},
      {"stories", "view_story", {{"storyId", posted["story_id"].get<std::string>()}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cmd);
    const auto before = stored(c.key);
    ASSERT_TRUE(before.has_value());
    // Armed after the stored text is taken and cleared before it is read again, so the interrupt
    // hits the command and not the test's own reads.
    with_database(test::interrupt_next_step);
    const auto r = call(c.cmd, c.args);
    with_database(test::clear_interrupt);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "load kv: interrupted");
    EXPECT_EQ(stored(c.key), before);
  }
  // The getters write nothing, so they can answer a failed read with an empty list instead of an
  // error.
  for (const std::string getter : {"get_scheduled_messages", "get_stories"}) {
    with_database(test::interrupt_next_step);
    EXPECT_EQ(ok(getter), json::array()) << getter;
    with_database(test::clear_interrupt);
  }
}

TEST_F(StoredLocalLists, JoiningKeepsMessagesAndOneContact) {
  const auto invite = ok("create_group_invite", {{"groupConversationId", "conv-with-notes"}}).dump();
  // Messages already held for the conversation (the creator's own group, say).
  test::run([](std::shared_ptr<ZolvState> s) -> asio::awaitable<bool> {
    // The message goes straight into the shared state under its lock, not through a command.
    // Joining must create the conversation's message list only when there is none, because
    // replacing it would lose this message.
    Message m;
    m.id = "m1";
    m.conversation_id = "conv-with-notes";
    m.text = "kept";
    (*co_await s->messages.lock())["conv-with-notes"].push_back(m);
    co_return true;
  }(state_));
  EXPECT_EQ(ok("join_group_via_invite", {{"inviteData", invite}}), "conv-with-notes");
  EXPECT_EQ(ok("join_group_via_invite", {{"inviteData", invite}}), "conv-with-notes");
  // The state is passed as a parameter, so the coroutine keeps its own shared_ptr to it. Each lock
  // is a temporary released at the end of its statement, so the two are not held together.
  const auto counts = test::run([](std::shared_ptr<ZolvState> s) -> asio::awaitable<std::pair<std::size_t, std::size_t>> {
    const std::size_t contacts = (co_await s->contacts.lock())->size();
    const std::size_t messages = (co_await s->messages.lock())->at("conv-with-notes").size();
    co_return std::make_pair(contacts, messages);
  }(state_));
  EXPECT_EQ(counts, std::make_pair(std::size_t{1}, std::size_t{1}));

  // A second start: one contact row.
  state_ = ZolvState::create();
  // A new state has nothing in memory, so what is listed next was loaded from the database. This
  // shows that the second join did not store a second contact row.
  ASSERT_EQ(ok("init_persistence"), nullptr);
  EXPECT_EQ(ok("get_conversations").size(), 1u);
}

TEST_F(StoredLocalLists, JoinedGroupContactAndConversation) {
  const auto invite = ok("create_group_invite", {{"groupConversationId", "grp-1"}});
  const std::string token = invite["invite_token"];
  EXPECT_EQ(ok("join_group_via_invite", {{"inviteData", invite.dump()}}), "grp-1");
  const auto [contacts, messages] = test::run(
      [](std::shared_ptr<ZolvState> s) -> asio::awaitable<std::pair<std::string, std::string>> {
        // The text is built while the contacts lock is held, and the lock is released before the
        // messages lock is taken.
        const std::string c = to_json_text(*co_await s->contacts.lock());
        const auto m = co_await s->messages.lock();
        // An empty list and a missing one are told apart: joining must create the conversation's
        // entry even though it has no messages. at() would throw on a missing key, hence the check
        // first.
        co_return std::make_pair(c, m->contains("grp-1") ? to_json_text(m->at("grp-1")) : "absent");
      }(state_));
  EXPECT_EQ(contacts, R"([{"id":"group-)" + token + R"(","display_name":"Group grp-1","public_key_hex":")" + token +
                          R"(","conversation_id":"grp-1"}])");
  EXPECT_EQ(messages, "[]");
}

TEST_F(StoredLocalLists, JoinWithoutDatabaseIsNotKept) {
  state_ = ZolvState::create();  // no database open
  // Unlike creating an invite, joining works without a database. The contact then lives in memory
  // only, which is enough for the conversation to be listed.
  EXPECT_EQ(ok("join_group_via_invite", {{"inviteData", invite_text("0")}}), "grp-1");
  EXPECT_EQ(ok("get_conversations").size(), 1u);
  // Opening the database later does not write out the contact joined before it. The fresh state
  // below reads only what was stored and finds no conversation.
  EXPECT_EQ(ok("init_persistence"), nullptr);
  state_ = ZolvState::create();
  ASSERT_EQ(ok("init_persistence"), nullptr);
  EXPECT_EQ(ok("get_conversations"), json::array());
}

}  // namespace
}  // namespace zolv_desktop_lib
