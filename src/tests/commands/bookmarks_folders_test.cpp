// Stars, pins and folders through zolv-headless, one table each; stored values that only a damaged
// store holds are seeded in-process.
#include <gtest/gtest.h>

#include "commands_fixture.hpp"

namespace zolv_desktop_lib {
namespace {

using test::Bindings;
using test::count_of;
using test::Headless;
using test::InProcessCommands;
using test::json;
using test::Step;
using test::TempDirTest;

// The answer expected from a command that succeeds but has no value to return.
const json kNull = json{{"ok", nullptr}};
json ok_line(json v) { return json{{"ok", std::move(v)}}; }
json err_line(const std::string& text) { return json{{"err", text}}; }
// Expected from the commands that need the store when they run before init_persistence.
const std::string kNoDb = "Database not initialized";
// Builds the JSON form of a folder. In the step tables the id can be a placeholder such as "$f1",
// which stands for the generated id and is looked up afterwards as bound["f1"].
json folder(const std::string& id, const std::string& name, const std::vector<std::string>& conversations) {
  return json{{"id", id}, {"name", name}, {"conversation_ids", conversations}};
}

class ListCommands : public TempDirTest {};

TEST_F(ListCommands, StarsAndPins) {
  Headless h(data_home());
  const std::string uuid_conv = "0f8fad5b-d9cb-469f-a165-70867728950e";
  // The steps share one store, so their order matters: each getter shows the sum of the changes
  // before it. Starring m1 again keeps its first position, and pins are kept per conversation, so
  // m1 can be pinned in two of them and unpinned from one.
  const std::vector<Step> steps = {
      {"star_message", {{"messageId", "m1"}}, err_line(kNoDb)},
      {"unstar_message", {{"messageId", "m1"}}, err_line(kNoDb)},
      {"get_starred_messages", json::object(), err_line(kNoDb)},
      {"pin_message", {{"messageId", "m1"}, {"conversationId", "c"}}, err_line(kNoDb)},
      {"unpin_message", {{"messageId", "m1"}, {"conversationId", "c"}}, err_line(kNoDb)},
      {"get_pinned_messages", {{"conversationId", "c"}}, err_line(kNoDb)},
      {"init_persistence", json::object(), kNull},
      {"get_starred_messages", json::object(), ok_line(json::array())},
      {"unstar_message", {{"messageId", "nope"}}, kNull},  // stores []
      {"star_message", {{"messageId", "m1"}, {"conversationId", "ignored"}}, kNull},
      {"star_message", {{"messageId", "m2"}}, kNull},
      {"star_message", {{"messageId", "m1"}}, kNull},  // already there: one copy
      {"star_message", {{"messageId", ""}}, kNull},
      {"star_message", {{"messageId", "m3"}}, kNull},
      {"get_starred_messages", json::object(), ok_line(json::array({"m1", "m2", "", "m3"}))},
      {"unstar_message", {{"messageId", "m2"}}, kNull},
      {"unstar_message", {{"messageId", ""}}, kNull},
      {"get_starred_messages", json::object(), ok_line(json::array({"m1", "m3"}))},
      {"star_message", {{"messageId", 7}}, err_line("invalid args `messageId` for command `star_message`: invalid type: "
                                                "integer, expected a string")},
      {"pin_message", {{"messageId", "m1"}, {"conversationId", "x"}}, kNull},
      {"pin_message", {{"messageId", "m1"}, {"conversationId", uuid_conv}}, kNull},
      {"pin_message", {{"messageId", "m2"}, {"conversationId", "x"}}, kNull},
      {"pin_message", {{"messageId", "m1"}, {"conversationId", "x"}}, kNull},
      {"get_pinned_messages", {{"conversationId", "x"}}, ok_line(json::array({"m1", "m2"}))},
      {"get_pinned_messages", {{"conversationId", uuid_conv}}, ok_line(json::array({"m1"}))},
      {"get_pinned_messages", {{"conversationId", "third"}}, ok_line(json::array())},
      {"unpin_message", {{"messageId", "m1"}, {"conversationId", "x"}}, kNull},
      {"get_pinned_messages", {{"conversationId", "x"}}, ok_line(json::array({"m2"}))},
      {"get_starred_messages", json::object(), ok_line(json::array({"m1", "m3"}))},  // pins and stars are apart
      {"pin_message", {{"messageId", "m1"}}, err_line("invalid args `conversationId` for command `pin_message`: command "
                                                  "pin_message missing required key conversationId")},
  };
  Bindings bound;
  h.run_table(steps, bound);
  EXPECT_EQ(h.finish(), 0);
  const auto log = h.log();
  EXPECT_EQ(count_of(log, "[ZOLV] Message m1 starred\n"), 2);  // also when already starred
  // Unstarring a message that was not starred succeeds and is logged like a real removal.
  EXPECT_EQ(count_of(log, "[ZOLV] Message nope unstarred\n"), 1);
  // Pinned twice in x: the second call adds no copy but is logged again.
  EXPECT_EQ(count_of(log, "[ZOLV] Message m1 pinned in x\n"), 2);
  // The log shows just the first eight characters of the long conversation id, while the short id
  // x appears whole.
  EXPECT_EQ(count_of(log, "[ZOLV] Message m1 pinned in 0f8fad5b\n"), 1);
  EXPECT_EQ(count_of(log, "[ZOLV] Message m1 unpinned from x\n"), 1);
}

TEST_F(ListCommands, Folders) {
  Headless h(data_home());
  const json empty = json::array();
  // Names are trimmed at both ends, including U+3000 and U+00A0, but the two spaces inside "Two
  // words" stay. Two folders may share a name. Removing an absent conversation from an existing
  // folder succeeds, whereas an unknown folder id is an error. The second deletion of $f2 has to
  // fail, with its text left open by "<any>".
  const std::vector<Step> steps = {
      {"create_folder", {{"name", " \t\n "}}, err_line("Folder name cannot be empty")},  // checked before the database
      {"create_folder", {{"name", "Work"}}, err_line(kNoDb)},
      {"delete_folder", {{"folderId", "f"}}, err_line(kNoDb)},
      {"add_to_folder", {{"conversationId", "c"}, {"folderId", "f"}}, err_line(kNoDb)},
      {"remove_from_folder", {{"conversationId", "c"}, {"folderId", "f"}}, err_line(kNoDb)},
      {"get_folders", json::object(), err_line(kNoDb)},
      {"init_persistence", json::object(), kNull},
      {"get_folders", json::object(), ok_line(empty)},
      {"add_to_folder", {{"conversationId", "c"}, {"folderId", "zzz"}}, err_line("Folder zzz not found")},
      {"create_folder", {{"name", "\u3000Work\u00a0"}}, ok_line(folder("$f1", "Work", {}))},
      {"create_folder", {{"name", "  Two  words\t"}}, ok_line(folder("$f2", "Two  words", {}))},
      {"create_folder", {{"name", "Work"}}, ok_line(folder("$f3", "Work", {}))},
      {"add_to_folder", {{"conversationId", "c1"}, {"folderId", "$f1"}}, kNull},
      {"add_to_folder", {{"conversationId", "c2"}, {"folderId", "$f1"}}, kNull},
      {"add_to_folder", {{"conversationId", "c1"}, {"folderId", "$f1"}}, kNull},  // one copy
      {"add_to_folder", {{"conversationId", "c1"}, {"folderId", "$f3"}}, kNull},  // in two folders
      {"remove_from_folder", {{"conversationId", "absent"}, {"folderId", "$f1"}}, kNull},
      {"delete_folder", {{"folderId", "zzz"}}, err_line("Folder zzz not found")},
      {"remove_from_folder", {{"conversationId", "c1"}, {"folderId", "zzz"}}, err_line("Folder zzz not found")},
      {"get_folders", json::object(),
       ok_line(json::array({folder("$f1", "Work", {"c1", "c2"}), folder("$f2", "Two  words", {}),
                       folder("$f3", "Work", {"c1"})}))},
      {"remove_from_folder", {{"conversationId", "c1"}, {"folderId", "$f1"}}, kNull},
      {"delete_folder", {{"folderId", "$f2"}}, kNull},
      {"delete_folder", {{"folderId", "$f2"}}, err_line("<any>")},
      {"get_folders", json::object(),
       ok_line(json::array({folder("$f1", "Work", {"c2"}), folder("$f3", "Work", {"c1"})}))},
  };
  Bindings bound;
  h.run_table(steps, bound);
  // Both folders are named Work, so just the ids tell them apart.
  EXPECT_NE(bound["f1"], bound["f3"]);
  EXPECT_EQ(h.finish(), 0);
  const auto log = h.log();
  // One match although two folders are called Work, because the line also carries the id. It holds
  // the trimmed name, not the one that was sent.
  EXPECT_EQ(count_of(log, "[ZOLV] Folder created: Work (" + bound["f1"].get<std::string>() + ")\n"), 1);
  EXPECT_EQ(count_of(log, "[ZOLV] Folder " + bound["f2"].get<std::string>() + " deleted\n"), 1);
}

// Values that only a damaged or hand-made store holds, and a key-value read that fails.
class DamagedLists : public InProcessCommands {
 protected:
  // The store has to be open before a test can seed values into it. ASSERT ends the setup at once
  // if opening fails.
  void SetUp() override {
    InProcessCommands::SetUp();
    ASSERT_EQ(ok("init_persistence"), nullptr);
  }
};

// A list is read whole or not at all: in ["a",1] the single wrong element makes the getter answer
// [], and unstarring then stores []. Valid JSON is taken as it stands, so the duplicates in
// ["a","a","b"] are shown, and one unstar removes both copies of a.
TEST_F(DamagedLists, UnreadableValuesReadEmptyAndAreReplacedOnTheNextChange) {
  // One row seeds a value, reads it through the getter, applies the change and compares the stored
  // text. Folder rows cover a positional array, which is rewritten as an object, an unknown key,
  // which is lost on the rewrite, and a repeated id key, which makes the value unreadable. Where
  // the change fails, the stored text must stay as seeded.
  struct Case {
    std::string key;
    std::string stored;
    Step getter;
    Step change;
    std::string after;  // stored value after the change
  } cases[] = {
      {"starred", "not json", {"get_starred_messages", json::object(), ok_line(json::array())},
       {"star_message", {{"messageId", "m"}}, kNull}, R"(["m"])"},
      {"starred", R"(["a",1])", {"get_starred_messages", json::object(), ok_line(json::array())},
       {"unstar_message", {{"messageId", "a"}}, kNull}, "[]"},
      {"starred", R"( ["a","a","b"] )", {"get_starred_messages", json::object(), ok_line(json::array({"a", "a", "b"}))},
       {"unstar_message", {{"messageId", "a"}}, kNull}, R"(["b"])"},
      {"pinned:c", "{}", {"get_pinned_messages", {{"conversationId", "c"}}, ok_line(json::array())},
       {"pin_message", {{"messageId", "m"}, {"conversationId", "c"}}, kNull}, R"(["m"])"},
      {"folders", "[{", {"get_folders", json::object(), ok_line(json::array())},
       {"add_to_folder", {{"conversationId", "c"}, {"folderId", "f"}}, err_line("Folder f not found")}, "[{"},
      {"folders", R"([["f","n",["c"]]])", {"get_folders", json::object(),
                                           ok_line(json::array({folder("f", "n", {"c"})}))},
       {"add_to_folder", {{"conversationId", "d"}, {"folderId", "f"}}, kNull},
       R"([{"id":"f","name":"n","conversation_ids":["c","d"]}])"},
      {"folders", R"([{"id":"f","name":"n","conversation_ids":[],"extra":true}])",
       {"get_folders", json::object(), ok_line(json::array({folder("f", "n", {})}))},
       {"remove_from_folder", {{"conversationId", "d"}, {"folderId", "f"}}, kNull},
       R"([{"id":"f","name":"n","conversation_ids":[]}])"},
      {"folders", R"([{"id":"f","id":"f","name":"n","conversation_ids":[]}])",
       {"get_folders", json::object(), ok_line(json::array())},
       {"delete_folder", {{"folderId", "f"}}, err_line("Folder f not found")},
       R"([{"id":"f","id":"f","name":"n","conversation_ids":[]}])"},
  };
  for (const auto& c : cases) {
    // Names the row in a failure message, since the rows share the same assertions.
    SCOPED_TRACE(c.key + " = " + c.stored);
    // Several rows use the same key, so each one has to overwrite what the row before it left
    // behind.
    seed(c.key, c.stored);
    Bindings bound;
    // The getter goes first, because a successful change replaces the seeded text.
    run_table({c.getter, c.change}, bound);
    EXPECT_EQ(stored(c.key), c.after);
  }
  // A folder created over an unreadable value replaces it.
  seed("folders", "[{");
  // The generated id is not known beforehand, so the expected text is built from the answer
  // itself. The stored list must equal it byte for byte, key order included.
  const auto folder = ok("create_folder", {{"name", "New"}});
  EXPECT_EQ(stored("folders"), "[" + folder.dump() + "]");
}

// A read that fails differs from a value that cannot be parsed: treating it as an empty list would
// let the next change overwrite good data, so the changing commands have to stop with the error.
TEST_F(DamagedLists, FailedReadAnswersTheErrorAndWritesNothing) {
  // Both values are valid, so a command that wrongly went on would visibly alter them. The
  // pinned:c key is not seeded, and its row checks that the failed pin leaves it as it was.
  seed("starred", R"(["kept"])");
  seed("folders", R"([{"id":"f","name":"n","conversation_ids":[]}])");
  struct Case {
    std::string key;
    std::string cmd;
    json args;
  } cases[] = {
      {"starred", "star_message", {{"messageId", "m"}}},
      {"starred", "unstar_message", {{"messageId", "kept"}}},
      {"pinned:c", "pin_message", {{"messageId", "m"}, {"conversationId", "c"}}},
      {"folders", "add_to_folder", {{"conversationId", "c"}, {"folderId", "f"}}},
      {"folders", "create_folder", {{"name", "x"}}},
      {"folders", "delete_folder", {{"folderId", "f"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cmd);
    // Taken before the interrupt is set, so that this read is not the one that fails.
    const auto before = stored(c.key);
    with_database(test::interrupt_next_step);
    const auto r = call(c.cmd, c.args);
    // Cleared right after the call, so that the stored() check below can read again.
    with_database(test::clear_interrupt);
    // ASSERT rather than EXPECT, because error() is meaningful only when the call has failed.
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "load kv: interrupted");
    EXPECT_EQ(stored(c.key), before);
  }
  // Getters still answer [].
  with_database(test::interrupt_next_step);
  // The store still holds "kept", so the empty list comes from the failed read and not from
  // missing data.
  EXPECT_EQ(ok("get_starred_messages"), json::array());
  with_database(test::clear_interrupt);
}

}  // namespace
}  // namespace zolv_desktop_lib
