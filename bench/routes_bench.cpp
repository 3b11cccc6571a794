// The request pipeline in process (no sockets): classification, access check, route
// table search and reply, for a constant reply and for a repository row.
#include "frame/routes.hpp"

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace {

// The same value is stored in ctx->token and sent in the x-tev-token header by run(), so those
// requests pass the access check; BM_HandleRefused sends only a cookie with another value.
constexpr const char* TOKEN = "bench-token-0123456789abcdefghij";

struct Fixture {
  std::string root;
  std::shared_ptr<web::Ctx> ctx = std::make_shared<web::Ctx>();

  Fixture() {
    // mkdtemp fills in the XXXXXX of this writable buffer in place, and the resulting path becomes
    // root.
    char tmpl[] = "/tmp/tev-routes-bench-XXXXXX";
    root = ::mkdtemp(tmpl);
    const std::string repo = root + "/repo";
    std::filesystem::create_directories(repo + "/.tev");
    std::filesystem::create_directories(root + "/state");
    std::ofstream(repo + "/.tev/config.yaml") << "id: bench-001\n";
    for (int i = 1; i <= 5; ++i) {
      // {:03} zero-pads the number, so i = 1 gives the folder PIN-001-page.
      const std::string d = fmt::format("{}/.tev/pins/PIN-{:03}-page", repo, i);
      std::filesystem::create_directories(d);
      std::ofstream(d + "/index.html") << "<html><body>pin</body></html>\n";
      std::ofstream(d + "/README.md") << fmt::format("---\ntitle: Pin {}\nfrom: S-1\n---\n\nSummary {}.\n", i, i);
    }
    // The doubled braces are literal JSON braces for fmt; the only replacement field is the repo
    // path.
    std::ofstream(root + "/state/repos.json")
        << fmt::format(R"({{"repos":[{{"id":"bench-001","path":"{}","sessionDirs":[]}}]}})", repo);
    ctx->state_dir = root + "/state";
    ctx->web_dist = root + "/dist";
    ctx->token = TOKEN;
    ctx->hosts = web::allowed_hosts();
  }
  // Removes the whole tree; because the fixture is a function-local static, this runs at program
  // exit.
  ~Fixture() { std::filesystem::remove_all(root); }
};

// Built on the first call and shared by every benchmark; each benchmark calls it before its timed
// loop, so setup is never measured.
Fixture& fixture() {
  static Fixture f;
  return f;
}

// The request is rebuilt in every iteration, so copying its headers and building read_body count
// in the measured time; read_body returns an empty body for any size.
void run(benchmark::State& state, const char* method, const char* target) {
  auto& f = fixture();
  for (auto _ : state) {
    http_server::Request req;
    req.method = method;
    req.target = target;
    req.headers = {{"host", "127.0.0.1:8790"},
                   {"user-agent", "bench"},
                   {"accept", "*/*"},
                   {"x-tev-token", TOKEN}};
    req.read_body = [](std::size_t) { return std::optional<std::string>(std::string()); };
    auto res = routes::handle(f.ctx, req);
    benchmark::DoNotOptimize(res);
  }
}

void BM_HandleUnknownRoute(benchmark::State& state) { run(state, "GET", "/api/nothing"); }
BENCHMARK(BM_HandleUnknownRoute);

void BM_HandlePins(benchmark::State& state) { run(state, "GET", "/api/r/bench-001/pins"); }
BENCHMARK(BM_HandlePins);

// This POST has no x-tev-token header and a cookie value that differs from TOKEN, so it measures
// the refusal path.
void BM_HandleRefused(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    http_server::Request req;
    req.method = "POST";
    req.target = "/api/r/bench-001/tasks";
    req.headers = {{"host", "127.0.0.1:8790"}, {"cookie", "tev_token=nope"}};
    req.read_body = [](std::size_t) { return std::optional<std::string>(std::string()); };
    auto res = routes::handle(f.ctx, req);
    benchmark::DoNotOptimize(res);
  }
}
BENCHMARK(BM_HandleRefused);

// The repository step of a scoped row: registry and settings file, read afresh.
void BM_RepoResolution(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    auto found = store::repo_store(f.ctx->state_dir, "bench-001");
    benchmark::DoNotOptimize(found);
  }
}
BENCHMARK(BM_RepoResolution);

// The pins handler's own work: the pin folders with their READMEs and pages.
void BM_PinList(benchmark::State& state) {
  auto& f = fixture();
  // Resolved once, outside the loop, so only pin_list is timed; found->second is used without a
  // check, which relies on the fixture's registry resolving bench-001.
  auto found = store::repo_store(f.ctx->state_dir, "bench-001");
  for (auto _ : state) {
    auto rows = routes::pin_list(found->second);
    benchmark::DoNotOptimize(rows);
  }
}
BENCHMARK(BM_PinList);

// The last rows of the table: the longest search.
void BM_RouteRowLastInTable(benchmark::State& state) {
  for (auto _ : state) {
    // This is a plain table lookup on method and path and needs neither ctx nor the fixture.
    auto m = routes::route_row("POST", "/api/r/bench-001/ledger-commit");
    benchmark::DoNotOptimize(m);
  }
}
BENCHMARK(BM_RouteRowLastInTable);

}  // namespace
