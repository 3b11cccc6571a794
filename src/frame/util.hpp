// Small shared helpers whose exact results stored files and the web panel depend on:
// display order, hashing, percent-decoding, query values, ISO-8601 time, resource paths.
#pragma once

#include <sys/stat.h>

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace util {

// The order of every list shown to people (case-insensitive; digit runs as numbers when
// `numeric`; byte order as the last tie-break).
std::strong_ordering locale_cmp(std::string_view a, std::string_view b, bool numeric);

std::string sha256_hex(std::string_view bytes);
std::string hmac_sha256_hex(std::string_view key, std::string_view message);

// application/x-www-form-urlencoded decoding; never fails.
std::string form_decode(std::string_view text);
// Strict decodeURIComponent; nothing on a bad escape or invalid UTF-8.
std::optional<std::string> decode_uri_component(std::string_view text);
// The first value of a query key (names and values form-decoded).
std::optional<std::string> query_get(std::string_view query, std::string_view key);

std::string iso_from_ms(std::int64_t ms);
std::optional<std::int64_t> parse_iso_ms(std::string_view text);
std::int64_t days_from_civil(std::int64_t year, unsigned month, unsigned day);
std::int64_t now_ms();
std::optional<std::int64_t> local_ms(std::int64_t year, std::int64_t month, std::int64_t day, std::int64_t hour,
                                     std::int64_t minute, std::int64_t second, std::int64_t ms);
std::int64_t mtime_ms(const struct stat& st);

// Path of an installation resource such as "web/dist".
std::string data_path(std::string_view rel);
// The first regular file named `name` on PATH (execute permission is not tested).
std::optional<std::string> find_on_path(std::string_view name);

// The canonical path of the running executable.
std::optional<std::string> exe_path();

}  // namespace util
