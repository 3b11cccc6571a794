// The session namer: sessions without a title are named by a one-shot small-model call, and
// the names are kept in "session-names.json" of the state directory.
//
// What exists so far is what start-up sets up: the namer with its names and its optional
// small-model caller. The naming worker is not built yet, so `want` queues nothing.
#pragma once

#include "base/json.hpp"
#include "transcripts/index_db.hpp"

#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace session_names {

// The one-shot small-model caller: the claude command, its working folder and a time limit.
struct Haiku {
  std::string command;
  std::string cwd;
  std::chrono::milliseconds limit{0};
};

struct Queue {
  json::Value names = json::Value::object();  // session id -> {"name", "tries", "err", "at"}
  std::deque<index_db::SessionRow> waiting;
  std::string naming;  // the session being named now
  bool running = false;
};

struct SessionNames {
  std::string path;            // "session-names.json"
  std::optional<Haiku> haiku;  // none: naming is off
  std::mutex mu;
  Queue queue;
};

// Sets the process-wide namer; false (and the new one dropped) when one is set already.
bool set(std::unique_ptr<SessionNames> namer);
// The namer, or nullptr before start-up set it.
SessionNames* get();

// The names of a names file: its JSON object, else an empty object.
json::Value read_names(const std::string& path);

// Offers a listed session for naming. The naming worker is not built yet: nothing happens.
void want(const index_db::SessionRow& row);

}  // namespace session_names
