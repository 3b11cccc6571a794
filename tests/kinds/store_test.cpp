// The session-kind store: its file, legacy names, the snapshot, when a list is read again,
// one reader per agent, and how failures show.
#include "kinds/kinds_fixture.hpp"

#include "frame/util.hpp"
#include "ledger/ledger_write.hpp"

#include <sys/stat.h>
#include <unistd.h>

namespace {

using kinds_test::Json;
using kinds_test::KindsTest;
using kinds_test::saved;
using namespace std::chrono_literals;

using Store = KindsTest;

// make looks both commands up on PATH. TEV_VONO is taken as given, without a lookup. When PATH
// holds neither command, claude falls back to the bare name while vono is left empty, and PATH is
// then restored for later tests.
TEST_F(Store, CommandsFromPathAndTevVono) {
  auto found = session_kind::KindStore::make(state);
  EXPECT_EQ(found->claude, bin + "/claude");
  EXPECT_EQ(found->vono, bin + "/vono");
  ::setenv("TEV_VONO", "my-vono", 1);
  EXPECT_EQ(session_kind::KindStore::make(state)->vono, "my-vono") << "taken unchanged";
  ::unsetenv("TEV_VONO");
  ::setenv("PATH", "/nonexistent-tev", 1);
  auto bare = session_kind::KindStore::make(state);
  EXPECT_EQ(bare->claude, "claude");
  EXPECT_FALSE(bare->vono);
  ::setenv("PATH", (bin + ":/usr/bin:/bin").c_str(), 1);
}

// With no file and no vono command, the snapshot has both rows with empty models and source
// not_read. defaultEffort is empty for claude and low for vono, and machine_defaults returns the
// empty full shape.
TEST_F(Store, MissingFileSnapshot) {
  use_store(std::nullopt);
  Json snap = st()->snapshot();
  EXPECT_EQ(snap.dump(), Json::parse(R"({
    "claude":{"kind":"claude","installed":true,"enabled":true,"canRun":true,"models":[],"source":"not_read","reason":"","at":0,"isReading":false,"defaultEffort":""},
    "vono":{"kind":"vono","installed":false,"enabled":false,"canRun":false,"models":[],"source":"not_read","reason":"","at":0,"isReading":false,"defaultEffort":"low"}
  })").dump());
  EXPECT_EQ(st()->machine_defaults().dump(),
            R"({"kind":"","permission":"","contributor":false,"claude":{"model":"","effort":""},"vono":{"model":"","effort":""}})");
}

// Older keys are renamed on read. When both switches are present, vono_on wins; when both ten and
// name are present, name is kept. Non-object rows and a models value that is not a list are left
// as they are, and a file that is not an object or not JSON reads as {}.
TEST_F(Store, LegacyNamesUpgraded) {
  struct Case {
    const char* name;
    const char* file;
    const char* data;
  } cases[] = {
      {"switch", R"({"vono_bat":true})", R"({"vono_on":true})"},
      {"both switches", R"({"vono_bat":false,"vono_on":true})", R"({"vono_on":true})"},
      {"model rows", R"({"claude":{"models":[{"id":"a","chinh":true,"ten":"A"},"x",{"id":"b","macDinh":true}],"at":1},
                         "vono":{"models":[{"id":"v","ten":"V","name":"kept"}]}})",
       R"({"claude":{"models":[{"id":"a","primary":true,"name":"A"},"x",{"id":"b","isDefault":true}],"at":1},"vono":{"models":[{"id":"v","name":"kept"}]}})"},
      {"models not a list", R"({"claude":{"models":{"chinh":1}}})", R"({"claude":{"models":{"chinh":1}}})"},
      {"defaults", R"({"defaults":{"loai":"vono","quyen":"ask","contributor":true}})",
       R"({"defaults":{"contributor":true,"kind":"vono","permission":"ask"}})"},
      {"not an object", R"([1,2])", R"({})"},
      {"not JSON", R"({"vono_on":)", R"({})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::write_file(file(), c.file);
    EXPECT_EQ(json::compact(st()->data()), c.data);
  }
  // machine_defaults and snapshot also see the renamed keys, not only data().
  testsupport::write_file(file(), R"({"vono_bat":true,"defaults":{"loai":"vono"}})");
  EXPECT_EQ(st()->machine_defaults()["kind"], "vono");
  EXPECT_TRUE(st()->snapshot()["vono"]["enabled"].get<bool>());
}

// Even under umask 022, which would normally give 0644, the written file must be 0600. The second
// write keeps the original key order and adds vono at the end.
TEST_F(Store, WriteReplacesTheFilePrivately) {
  ::umask(022);
  ASSERT_TRUE(st()->write(Json{{"vono_on", true}, {"defaults", Json::object()}, {"claude", saved(Json::array(), 5)}}));
  Json file = st()->data();
  file["vono_on"] = false;
  file["vono"] = saved(Json::array(), 6);
  ASSERT_TRUE(st()->write(file));
  EXPECT_EQ(testsupport::read_file(this->file()),
            "{\n  \"vono_on\": false,\n  \"defaults\": {},\n  \"claude\": {\n    \"models\": [],\n    \"at\": 5\n  },\n"
            "  \"vono\": {\n    \"models\": [],\n    \"at\": 6\n  }\n}\n");
  struct stat sb;
  ASSERT_EQ(::stat(this->file().c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0600u);

  // make with explicit commands for a missing state folder: write must create the parent folders
  // and produce {} followed by a newline.
  auto nested = session_kind::KindStore::make(root / "new/state", "claude", std::nullopt);
  ASSERT_TRUE(nested->write(Json::object()));
  EXPECT_EQ(testsupport::read_file(root / "new/state/session-kind.json"), "{}\n");
}

// ensure is called with a kind, a force flag and a wait flag. A good read gives source app. A
// failed read with no saved list gives unreadable and empty models, and a saved but stale list
// stays as cached with the error kept as its reason. A saved value of "" counts as no list.
TEST_F(Store, SourceAndReason) {
  const std::int64_t now = util::now_ms();
  struct Case {
    const char* name;
    Json file;
    bool claude_on_path;
    const char* source;
    const char* reason;
    Json models;
  } cases[] = {
      {"read now", Json::object(), true, "app", "", kinds_test::claude_rows()},
      {"unreadable", Json::object(), false, "unreadable", "Executable not found in $PATH: \"claude\"", Json::array()},
      {"cached", Json{{"claude", saved(Json::array({Json{{"id", "old"}}}), now - 2 * 3600000)}}, false, "cached",
       "Executable not found in $PATH: \"claude\"", Json::array({Json{{"id", "old"}}})},
      {"a falsy saved list counts as none", Json{{"claude", ""}}, false, "unreadable",
       "Executable not found in $PATH: \"claude\"", Json::array()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_state(c.file);
    auto s = session_kind::KindStore::make(state, c.claude_on_path ? fakes->claude() : "claude", std::nullopt);
    session_kind::install(s);
    ::setenv("PATH", c.claude_on_path ? (bin + ":/usr/bin:/bin").c_str() : "/usr/bin:/bin", 1);
    s->ensure("claude", false, true);
    Json row = s->snapshot()["claude"];
    EXPECT_EQ(row["source"], c.source);
    EXPECT_EQ(row["reason"], c.reason);
    EXPECT_EQ(row["models"].dump(), c.models.dump());
    EXPECT_FALSE(row["isReading"].get<bool>());
  }
  ::setenv("PATH", (bin + ":/usr/bin:/bin").c_str(), 1);
}

// A good read appends claude after the existing keys, leaves vono_on first, and stamps at as
// integer milliseconds no earlier than the call. The snapshot reports the same at.
TEST_F(Store, GoodReadSavesTheList) {
  write_state(Json{{"vono_on", true}, {"defaults", {{"kind", "vono"}}}});
  const std::int64_t before = util::now_ms();
  st()->ensure("claude", false, true);
  Json file = read_state();
  ASSERT_EQ(file.size(), 3u);
  EXPECT_EQ(file.begin().key(), "vono_on");
  EXPECT_EQ(file["claude"]["models"].dump(), kinds_test::claude_rows().dump());
  ASSERT_TRUE(file["claude"]["at"].is_number_integer());
  EXPECT_GE(file["claude"]["at"].get<std::int64_t>(), before);
  Json row = st()->snapshot()["claude"];
  EXPECT_EQ(row["source"], "app");
  EXPECT_EQ(row["at"], file["claude"]["at"]);
}

// A list is read again once it is at least an hour old (3600000 ms): 59 minutes is kept, 60 is
// not. force always reads, and an at that is text or absent counts as stale.
TEST_F(Store, Freshness) {
  const std::int64_t now = util::now_ms();
  struct Case {
    const char* name;
    Json at;
    bool force;
    bool reads;
  } cases[] = {
      {"a minute old", now - 60000, false, false},
      {"almost an hour old", now - 3600000 + 60000, false, false},
      {"an hour old", now - 3600000, false, true},
      {"a minute old, forced", now - 60000, true, true},
      {"at as text", std::to_string(now), false, true},
      {"no at", nullptr, false, true},
  };
  std::size_t expected = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json list = Json{{"models", kinds_test::claude_rows()}};
    if (!c.at.is_null()) list["at"] = c.at;
    write_state(Json{{"claude", list}});
    st()->ensure("claude", c.force, true);
    if (c.reads) ++expected;
    EXPECT_EQ(starts("claude-models"), expected);
  }
}

// Only the exact value 1 in TEV_VIEW_ONLY or TEV_CHI_XEM stops the start, even for a forced read.
// true, 11 and 0 do not.
TEST_F(Store, ViewOnlyStartsNoAgent) {
  struct Case {
    const char* var;
    const char* value;
    bool reads;
  } cases[] = {
      {"TEV_VIEW_ONLY", "1", false}, {"TEV_CHI_XEM", "1", false}, {"TEV_VIEW_ONLY", "true", true},
      {"TEV_VIEW_ONLY", "11", true}, {"TEV_VIEW_ONLY", "0", true},
  };
  std::size_t expected = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.var) + "=" + c.value);
    ::setenv(c.var, c.value, 1);
    st()->ensure("claude", true, true);
    ::unsetenv(c.var);
    if (c.reads) ++expected;
    EXPECT_EQ(starts("claude-models"), expected);
  }
}

// vono is read only when it is switched on and its command exists. The first read has no saved
// list, so it takes two starts and saves the rows.
TEST_F(Store, VonoIsReadOnlyWhenOnAndInstalled) {
  write_state(Json::object());
  st()->ensure("vono", true, true);
  EXPECT_EQ(starts("vono-models"), 0u) << "not switched on";
  write_state(Json{{"vono_on", true}});
  use_store(std::nullopt)->ensure("vono", true, true);
  EXPECT_EQ(starts("vono-models"), 0u) << "no vono command";
  use_store(fakes->vono())->ensure("vono", false, true);
  EXPECT_EQ(starts("vono-models"), 2u) << "no saved list: no hint, two starts";
  Json file = read_state();
  EXPECT_EQ(file["vono"]["models"].dump(), kinds_test::vono_rows().dump());

  // The next read starts with the saved list's first primary model as the hint.
  st()->ensure("vono", true, true);
  // The forced read with a saved list starts once, bringing the total to three, with vono-swift-2
  // as the --model hint.
  auto recs = fakes->records("vono-models");
  ASSERT_EQ(recs.size(), 3u);
  EXPECT_EQ(recs[2].args().back(), "vono-swift-2");
}

// When vono never gives the provider catalog, the reason text is set and source stays cached. The
// file is left byte for byte unchanged.
TEST_F(Store, VonoWithoutFullListKeepsTheSavedList) {
  short_limits();
  const Json list = saved(kinds_test::vono_rows(), 1);
  write_state(Json{{"vono_on", true}, {"vono", list}});
  const std::string before = testsupport::read_file(file());
  fakes->scenario({{"vono", {{"models_never_catalog", true}}}});
  st()->ensure("vono", false, true);
  Json row = st()->snapshot()["vono"];
  EXPECT_EQ(row["reason"], "Vono has not returned a full list yet");
  EXPECT_EQ(row["source"], "cached");
  EXPECT_EQ(testsupport::read_file(file()), before);
}

TEST_F(Store, WriteFailureAfterGoodReadKeepsTheOldList) {
  write_state(Json{{"claude", saved(Json::array({Json{{"id", "old"}}}), 1)}});
  const std::string before = testsupport::read_file(file());
  // A directory occupying the writer's temporary path, the file name plus .tmp- plus the pid,
  // makes the open fail with EISDIR. The list is read but cannot be saved.
  const std::string tmp = file() + ".tmp-" + std::to_string(::getpid());
  std::filesystem::create_directories(tmp);  // the temporary file cannot be opened
  st()->ensure("claude", false, true);
  Json row = st()->snapshot()["claude"];
  EXPECT_EQ(row["source"], "cached");
  // The reason is the write error and source is cached, because the old saved list is still the
  // one shown.
  EXPECT_EQ(row["reason"], ledger_write::io_error(EISDIR, "open", tmp));
  EXPECT_EQ(testsupport::read_file(file()), before);

  std::filesystem::remove(tmp);
  // Once the directory is removed, a forced read saves the list and clears the reason.
  st()->ensure("claude", true, true);
  row = st()->snapshot()["claude"];
  EXPECT_EQ(row["source"], "app") << "a good read clears the error";
  EXPECT_EQ(row["reason"], "");
}

// Six forced, waiting callers share one gated read. While the gate is closed the row shows
// isReading, all six are counted as waiting and none has returned. After the gate opens there is
// exactly one start.
TEST_F(Store, OneReaderForConcurrentCallers) {
  const std::string gate = root / "gate";
  fakes->scenario({{"claude", {{"models_gate", gate}}}});
  std::vector<std::thread> callers;
  std::atomic<int> done{0};
  for (int i = 0; i < 6; ++i)
    callers.emplace_back([&] {
      st()->ensure("claude", true, true);
      ++done;
    });
  ASSERT_TRUE(fakes->wait_record("claude-models"));
  EXPECT_TRUE(st()->snapshot()["claude"]["isReading"].get<bool>());
  EXPECT_TRUE(testsupport::wait_until([&] { return st()->waiting("claude") == 6; }));
  EXPECT_EQ(done.load(), 0) << "waiting callers return only when the read ends";
  testsupport::write_file(gate, "");
  for (auto& t : callers) t.join();
  EXPECT_EQ(starts("claude-models"), 1u);
  EXPECT_EQ(st()->snapshot()["claude"]["source"], "app");
}

TEST_F(Store, CallersThatDoNotWaitReturnAtOnce) {
  const std::string gate = root / "gate";
  fakes->scenario({{"claude", {{"models_gate", gate}}}});
  // With the wait flag false, ensure starts the read and returns while it is still running. settle
  // then lets the background read finish before the source is checked.
  st()->ensure("claude", false, false);
  EXPECT_TRUE(st()->snapshot()["claude"]["isReading"].get<bool>());
  testsupport::write_file(gate, "");
  settle();
  EXPECT_EQ(st()->snapshot()["claude"]["source"], "app");
}

}  // namespace
