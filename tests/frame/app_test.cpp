/*
 * Tests port parsing, dotenv loading and the automatic-mode switch. The dotenv tests share process
 * state: the fixture points the working directory at a fresh temporary folder and clears NODE_ENV,
 * so each test sees only the files it writes. The automatic-mode test sets and clears TEV_AUTO and
 * TEV_TU_DONG itself, and unsets both at the end.
 */
#include "frame/app.hpp"

#include "support/tmp.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

namespace {

// The accepted form is an optional plus and then digits only, leading zeros included, in the range
// 0 to 65535. A trailing space, a lone plus, an empty string, a minus sign or an overflowing
// number gives nullopt.
TEST(App, PortText) {
  struct Case {
    const char* text;
    std::optional<std::uint16_t> port;
  } cases[] = {{"8790", 8790},          {"+8790", 8790},        {"08790", 8790}, {"0", 0},
               {"65535", 65535},        {"65536", std::nullopt}, {"-1", std::nullopt}, {"+", std::nullopt},
               {"8790 ", std::nullopt}, {"", std::nullopt},      {"99999999999999999999", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(app::parse_port(c.text), c.port) << c.text;
}

// Runs dotenv() in a folder holding the given files, with NODE_ENV set as asked.
class DotEnv : public ::testing::Test {
 protected:
  // With NODE_ENV unset, dotenv runs in its default mode, which FileOrderByMode shows reads the
  // development files.
  void SetUp() override {
    old_cwd_ = std::filesystem::current_path();
    std::filesystem::current_path(dir_.path());
    ::unsetenv("NODE_ENV");
  }
  // The working directory and the environment are process-wide, so both are restored here.
  // Otherwise they would leak into later tests.
  void TearDown() override {
    std::filesystem::current_path(old_cwd_);
    ::unsetenv("NODE_ENV");
    ::unsetenv("TEV_T_EMPTY");
  }
  void file(const std::string& name, const std::string& text) { testsupport::write_file(dir_ / name, text); }
  testsupport::TempDir dir_;
  std::filesystem::path old_cwd_;
};

// A # starts a comment only after whitespace or at the line start, so K keeps "a#b". Single quotes
// block expansion, double quotes allow it, and an unclosed quote stays literal, as in J. Lines
// without "=" or without a name are dropped, and names and unquoted values are trimmed.
TEST_F(DotEnv, LineRules) {
  file(".env",
       "export A=1 # note\r\n"
       "B='x # y'\n"
       "C=\"$HOME/x\"\n"
       "# D=commented\n"
       "no equals sign\n"
       "E=\n"
       "  F  =  spaced value  \n"
       "G=${A}-$A}-${A-$ -${\n"
       "H='$A'\n"
       "I=\"$A\"\n"
       "=nameless\n"
       "J='abc\n"
       "K=a#b\n");
  auto m = app::dotenv();
  EXPECT_EQ(m["A"], "1");
  EXPECT_EQ(m["B"], "x # y");
  EXPECT_EQ(m["C"], std::string(std::getenv("HOME")) + "/x");
  EXPECT_FALSE(m.contains("# D"));
  EXPECT_FALSE(m.contains("D"));
  EXPECT_EQ(m["E"], "");
  EXPECT_EQ(m["F"], "spaced value");
  // The trace of G gives "${A}" as 1 and "$A}" as 1, so the stray brace is dropped. An unclosed
  // "${A" still gives 1, while "$ " and a trailing "${" stay as written.
  EXPECT_EQ(m["G"], "1-1-1-$ -${");
  EXPECT_EQ(m["H"], "$A");  // single quotes keep the text literal
  EXPECT_EQ(m["I"], "1");
  EXPECT_FALSE(m.contains(""));
  EXPECT_EQ(m["J"], "'abc");
  EXPECT_EQ(m["K"], "a#b");
}

// With NODE_ENV unset, the development files and .env.local override .env, and the .local file of
// the mode wins. In mode test, .env.local is skipped. An unknown mode such as "staging" still
// yields B=dev.
TEST_F(DotEnv, FileOrderByMode) {
  file(".env", "A=base\nB=base\nC=base\nD=base\n");
  file(".env.development", "B=dev\n");
  file(".env.local", "C=local\n");
  file(".env.test", "B=test\n");
  file(".env.test.local", "D=testlocal\n");
  file(".env.development.local", "D=devlocal\n");
  auto dev = app::dotenv();
  EXPECT_EQ(dev["B"], "dev");
  EXPECT_EQ(dev["C"], "local");
  EXPECT_EQ(dev["D"], "devlocal");
  ::setenv("NODE_ENV", "test", 1);
  auto test = app::dotenv();
  EXPECT_EQ(test["B"], "test");
  EXPECT_EQ(test["C"], "base");  // .env.local is not read in mode test
  EXPECT_EQ(test["D"], "testlocal");
  ::setenv("NODE_ENV", "staging", 1);
  EXPECT_EQ(app::dotenv()["B"], "dev");
}

// A variable already in the process, even one set to empty, beats the file's value during
// expansion. A name set nowhere expands to nothing.
TEST_F(DotEnv, ProcessValuesWinInExpansionEvenWhenEmpty) {
  ::setenv("TEV_T_EMPTY", "", 1);
  file(".env", "TEV_T_EMPTY=from-file\nX=[$TEV_T_EMPTY]\nY=[$NOT_SET_ANYWHERE_TEV]\n");
  auto m = app::dotenv();
  EXPECT_EQ(m["X"], "[]");
  EXPECT_EQ(m["Y"], "[]");
}

// A file with invalid UTF-8 is ignored as a whole, so the value from .env survives.
TEST_F(DotEnv, InvalidUtf8FilesAreSkipped) {
  file(".env", "A=1\n");
  file(".env.development", "A=\xff\n");
  EXPECT_EQ(app::dotenv()["A"], "1");
}

}  // namespace

namespace {

// A non-empty TEV_AUTO decides alone and is off only for exactly "false". An empty or unset
// TEV_AUTO falls back to TEV_TU_DONG, which is off for "tat" or "false". With neither variable
// set, the mode is on.
TEST(App, AutomaticModeIsOffOnlyForExactlyFalse) {
  struct Case {
    const char* now;
    const char* old;
    bool on;
  } cases[] = {{nullptr, nullptr, true}, {"false", nullptr, false}, {"False", nullptr, true},
               {"0", nullptr, true},     {"no", nullptr, true},     {nullptr, "tat", false},
               {nullptr, "bat", true},   {"true", "tat", true},     {nullptr, "false", false},
               {"", "tat", false}};
  for (const auto& c : cases) {
    // Both variables are set or cleared on every row, so no value carries over from the row
    // before.
    c.now ? ::setenv("TEV_AUTO", c.now, 1) : ::unsetenv("TEV_AUTO");
    c.old ? ::setenv("TEV_TU_DONG", c.old, 1) : ::unsetenv("TEV_TU_DONG");
    EXPECT_EQ(app::auto_mode(), c.on) << (c.now ? c.now : "-") << " " << (c.old ? c.old : "-");
  }
  ::unsetenv("TEV_AUTO");
  ::unsetenv("TEV_TU_DONG");
}

}  // namespace
