// Ledger id schemes and reservation: every kind's prefix, folder and width, and the
// reservation that never hands out one number twice, even across processes.
#pragma once

#include "ledger/store.hpp"

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace ids {

// How the ids of one kind look: "{prefix}-{number padded to width}", items in `folder`
// under ".tev".
struct Scheme {
  std::string prefix;
  std::string folder;
  unsigned width = 3;
};

// "task", "proposal", "pin", "goal", "lab" or "knowledge".
bool is_kind(std::string_view word);

// The kind's scheme, its width from the "id_pad_{kind}" setting (1 to 8, else 3).
std::optional<Scheme> scheme_for(const store::Store& store, std::string_view kind);

// The next free id of the scheme. With a marker folder the number is claimed there by
// creating an empty marker file with create-new semantics, so it is never given again.
std::expected<std::string, std::string> reserve_id(const std::string& ledger_dir,
                                                   const std::optional<std::string>& marker_dir,
                                                   const Scheme& scheme);

// reserve_id in the store's ledger and marker folder; "unknown kind: {}" for other words.
std::expected<std::string, std::string> reserve(const store::Store& store, std::string_view kind);

}  // namespace ids
