/*
 * Tests the English-to-Vietnamese message lookup. The fixed table of exact texts must hold unique,
 * non-empty, valid UTF-8 translations that keep the source's edge blanks. Exact and patterned
 * messages must translate, and patterns must carry their embedded values over unchanged. Any other
 * text, including near misses, must come back as it was given.
 */
#include "frame/i18n.hpp"

#include "base/utf8.hpp"

#include <gtest/gtest.h>

#include <set>

namespace {

TEST(I18n, ExactTableShape) {
  const auto& table = i18n::exact_table();
  // The count pins the table's size, so adding or removing a row means updating this number.
  EXPECT_EQ(table.size(), 233u);
  std::set<std::string_view> seen;
  for (const auto& [en, vi] : table) {
    // The set of English keys catches a text listed twice, where only one of its translations
    // could ever be returned.
    EXPECT_TRUE(seen.insert(en).second) << "twice: " << en;
    // A row whose translation equals its source text would have no effect, so none may exist.
    EXPECT_NE(en, vi) << en;
    EXPECT_FALSE(vi.empty()) << en;
    // Translations are checked as UTF-8 because they carry Vietnamese diacritics.
    EXPECT_TRUE(utf8::valid(vi)) << en;
    // Leading and trailing blanks are part of texts that are joined to others.
    EXPECT_EQ(en.starts_with(' '), vi.starts_with(' ')) << en;
    EXPECT_EQ(en.ends_with(' '), vi.ends_with(' ')) << en;
  }
  // The first and last keys pin the table's order as well as its size.
  EXPECT_EQ(table.front().first, "session_kind must be claude or vono");
  EXPECT_EQ(table.back().first, "this core runs without web editing");
}

TEST(I18n, ExactMessages) {
  // Two English texts may share one Vietnamese text, as the "not supported" and "method not
  // allowed" rows do.
  const std::pair<const char*, const char*> cases[] = {
      {"no such repo", "không có repo này"},
      {"empty message", "tin nhắn trống"},
      {"WebSocket required", "cần WebSocket"},
      {"no such route", "không có đường này"},
      {"no such repo, or the id in config.yaml has changed", "không có repo này, hoặc id trong config.yaml đã đổi"},
      {"wrong Host", "sai Host"},
      {"wrong Origin", "sai Origin"},
      {"wrong page token", "sai token của trang"},
      {"token does not match", "token không khớp"},
      {"empty note", "ghi chú trống"},
      {"initialized with tevworks", "khởi tạo bằng tevworks"},
      {"not signed in", "chưa đăng nhập"},
      {"The user interrupted this in tev.", "Người dùng đã ngắt trên tev."},
      {"not supported", "không hỗ trợ"},
      {"request body is not JSON", "thân request không phải JSON"},
      {"the request body is not JSON", "thân yêu cầu không phải JSON"},
      {"method not allowed", "không hỗ trợ"},
      {"the session's Vono process has exited", "tiến trình Vono của phiên đã thoát"},
  };
  for (const auto& [en, vi] : cases) EXPECT_EQ(i18n::vi_message(en), vi) << en;
}

TEST(I18n, PatternsCarryTheirValues) {
  // Patterns keep variable parts such as ids, exit codes, names, quoted options and paths as they
  // are, and translate only the fixed words around them. A trailing empty value, as in "unknown
  // kind: ", still fits.
  const std::pair<const char*, const char*> cases[] = {
      {"no task T-042", "không có việc T-042"},
      {"make failed with exit code 2", "make lỗi 2"},
      {"the session's Claude process has exited", "tiến trình Claude của phiên đã thoát"},
      {"Couldn't read the model list from claude. Pick Default and open again.",
       "Chưa đọc được danh sách model của claude. Để Mặc định rồi mở lại."},
      {"Couldn't read the model list from vono: timed out. Pick Default and open again.",
       "Chưa đọc được danh sách model của vono: timed out. Để Mặc định rồi mở lại."},
      {"question \"Q1\" has no option \"B\"", "câu \"Q1\" không có phương án \"B\""},
      {"view x: row kind y does not exist; choose from a, b", "chế độ x: loại dòng y không có; chọn trong a, b"},
      {"unknown kind: ", "loại lạ: "},
      {"no kind “foo”: use secret or plain", "loại “foo” không có: dùng secret hoặc plain"},
      {"id tv-001 in .tev/config.yaml already belongs to another project",
       "id tv-001 trong .tev/config.yaml đã thuộc dự án khác trong sổ"},
      {"approved command deploy: npm run x", "duyệt lệnh deploy: npm run x"},
      {"no such folder: /tmp/x", "không có thư mục /tmp/x"},
      // The first pattern that fits wins.
      {"no task T-1 not found", "không có việc T-1 not found"},
      {"config.yaml not found", "không thấy config.yaml"},
  };
  for (const auto& [en, vi] : cases) EXPECT_EQ(i18n::vi_message(en), vi) << en;
}

TEST(I18n, UnknownAndNearMissesStayEnglish) {
  // Matching is exact, so each of these stays English: a capital letter, a trailing blank, a
  // non-numeric exit code, a missing id, or an embedded newline. The empty string maps to itself.
  for (const char* s : {"", "something else entirely", "No such route", "no such route ", "make failed with exit code x",
                        "no task", "value a\nb must be text"})
    EXPECT_EQ(i18n::vi_message(s), s) << s;
}

}  // namespace
