// The account choice as claude children get it.
#include "housekeeping/claude_account.hpp"
#include "support/tmp.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

using claude_account::ConfigVar;
using claude_account::EnvList;

class Account : public ::testing::Test {
 protected:
  testsupport::TempDir root;
  // A path inside the temporary root, set as HOME so that the default folder lies under it.
  std::string home = root / "home";

  void SetUp() override {
    ::setenv("HOME", home.c_str(), 1);
    ::unsetenv("CLAUDE_CONFIG_DIR");
  }
  // Points claude_account at a path where no file was written, after each test.
  void TearDown() override { claude_account::open(root / "none"); }

  // Writes claude-account.json into the root and opens the root, which is how the chosen dir gets
  // loaded.
  void choose(const std::string& file_text) {
    testsupport::write_file(root / "claude-account.json", file_text);
    claude_account::open(root.path());
  }
};

TEST_F(Account, ChosenVar) {
  struct Case {
    const char* name;
    std::string file;
    ConfigVar::Kind kind;
    std::string dir;
  } cases[] = {
      {"no file", "", ConfigVar::Kind::keep, ""},
      {"not JSON", "{", ConfigVar::Kind::keep, ""},
      {"null", R"({"dir":null,"added":[]})", ConfigVar::Kind::keep, ""},
      {"empty text", R"({"dir":""})", ConfigVar::Kind::keep, ""},
      {"the default folder", R"({"dir":")" + home + R"(/.claude"})", ConfigVar::Kind::unset, ""},
      {"the default folder spelled otherwise", R"({"dir":")" + home + R"(//.claude"})", ConfigVar::Kind::set,
       home + "//.claude"},
      {"another folder", R"({"dir":"/accounts/work"})", ConfigVar::Kind::set, "/accounts/work"},
  };
  // keep leaves the variable as inherited, unset removes it, and set gives it dir. Only an exact
  // match with HOME + "/.claude" counts as the default, so a doubled slash is kept as another
  // folder.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    choose(c.file);
    ConfigVar v = claude_account::chosen_var();
    EXPECT_EQ(v.kind, c.kind);
    EXPECT_EQ(v.dir, c.dir);
  }
}

TEST_F(Account, ApplyEnv) {
  const EnvList env{{"CLAUDE_CONFIG_DIR", "/a"}, {"HOME", home}, {"CLAUDE_CONFIG_DIR", "/b"}, {"X", "1"}};
  choose("");
  // With no choice the list comes back unchanged. Otherwise every CLAUDE_CONFIG_DIR entry,
  // duplicates included, is dropped, and for set one new entry is appended at the end.
  EXPECT_EQ(claude_account::apply_env(env), env) << "no choice: as inherited";
  choose(R"({"dir":")" + home + R"(/.claude"})");
  EXPECT_EQ(claude_account::apply_env(env), (EnvList{{"HOME", home}, {"X", "1"}}));
  choose(R"({"dir":"/accounts/work"})");
  EXPECT_EQ(claude_account::apply_env(env), (EnvList{{"HOME", home}, {"X", "1"}, {"CLAUDE_CONFIG_DIR", "/accounts/work"}}));
}

TEST_F(Account, ApplyToACommand) {
  ::setenv("CLAUDE_CONFIG_DIR", "/inherited", 1);
  auto seen = [] {
    proc::RunOptions o;
    claude_account::apply(o.env);
    // ${CLAUDE_CONFIG_DIR-unset} prints "unset" only when the variable is absent, which tells
    // removal apart from an empty value.
    auto r = proc::run({"/bin/sh", "-c", "echo \"${CLAUDE_CONFIG_DIR-unset}\""}, o);
    return r ? r->out : std::string("failed");
  };
  choose("");
  EXPECT_EQ(seen(), "/inherited\n");
  choose(R"({"dir":")" + home + R"(/.claude"})");
  EXPECT_EQ(seen(), "unset\n");
  choose(R"({"dir":"/accounts/work"})");
  EXPECT_EQ(seen(), "/accounts/work\n");
  ::unsetenv("CLAUDE_CONFIG_DIR");
}

TEST_F(Account, ConfigDir) {
  choose("");
  // With no choice and no variable, the folder is HOME + "/.claude". The variable wins over that,
  // and a chosen dir wins over the variable.
  EXPECT_EQ(claude_account::config_dir(), home + "/.claude");
  ::setenv("CLAUDE_CONFIG_DIR", "/env/claude", 1);
  EXPECT_EQ(claude_account::config_dir(), "/env/claude");
  choose(R"({"dir":"/accounts/work"})");
  EXPECT_EQ(claude_account::config_dir(), "/accounts/work");
  ::unsetenv("CLAUDE_CONFIG_DIR");
  // default_dir appends .claude to the home it is given, adding a slash only when the home is
  // non-empty and does not already end in one.
  EXPECT_EQ(claude_account::default_dir(""), ".claude");
  EXPECT_EQ(claude_account::default_dir("/h/"), "/h/.claude");
}

}  // namespace
