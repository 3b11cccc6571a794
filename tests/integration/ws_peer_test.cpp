// The live event socket against a WebSocket client that is not ours: Python's `websockets`
// (Debian's python3-websockets) checks the handshake and the framing on its own terms, so a
// fault shared by the core's framing and the test tree's client cannot hide here.
#include "support/core.hpp"
#include "support/fakes.hpp"

#include "base/proc.hpp"

#include <gtest/gtest.h>

#include <filesystem>

namespace {

using testsupport::Core;
using testsupport::Fakes;
using testsupport::Json;

// Connects, reads the greeting, launches a session over HTTP, follows its events until the
// first turn ends, pings, then sends one frame over the size limit. Prints one JSON line.
constexpr const char* kClient = R"PY(
import asyncio, json, sys, urllib.request
import websockets

port, token, repo = sys.argv[1], sys.argv[2], sys.argv[3]
base = "127.0.0.1:" + port

def launch():
    req = urllib.request.Request("http://" + base + "/api/launch", method="POST",
        data=json.dumps({"repo": repo, "via": "stream", "prompt": "hello"}).encode(),
        headers={"x-tev-token": token, "content-type": "application/json"})
    return json.loads(urllib.request.urlopen(req, timeout=20).read())["sessionId"]

async def main():
    out = {}
    async with websockets.connect("ws://" + base + "/api/ws?since=0", origin="http://" + base,
                                  extra_headers={"x-tev-token": token}, max_size=None,
                                  ping_interval=None, open_timeout=20) as ws:
        out["hello"] = json.loads(await asyncio.wait_for(ws.recv(), 20))
        sid = await asyncio.get_running_loop().run_in_executor(None, launch)
        out["sid"] = sid
        seqs, states, writing = [], [], False
        while True:
            e = json.loads(await asyncio.wait_for(ws.recv(), 30))
            seqs.append([e.get("type"), e.get("seq")])
            data = e.get("data") or {}
            if e.get("type") == "writing" and data.get("sessionId") == sid:
                writing = True
            if e.get("type") == "live" and data.get("key") == sid:
                states.append(data.get("state"))
                if data.get("state") == "awaiting_input" and "running" in states:
                    break
        out["seqs"], out["states"], out["writing"] = seqs, states, writing
        pong = await ws.ping(b"peer")
        await asyncio.wait_for(pong, 20)
        out["pong"] = True
        try:
            await ws.send("x" * ((1 << 20) + 1))
            while True:  # events still on their way come first
                await asyncio.wait_for(ws.recv(), 20)
        except websockets.ConnectionClosed as c:
            out["after_big"] = "closed"
            out["close_code"] = c.rcvd.code if c.rcvd else None
    print(json.dumps(out))

asyncio.run(main())
)PY";

TEST(WsPeer, AnIndependentClientFollowsALaunchPingsAndIsClosedForAnOversizedFrame) {
  const std::string python = "/usr/bin/python3";
  auto probe = proc::run({python, "-c", "import websockets"}, {.timeout = std::chrono::seconds(20)});
  ASSERT_TRUE(probe && probe->ok()) << "python3-websockets is missing: run scripts/setup";

  Core core;
  Fakes fakes{core};
  fakes.apply(core);
  const std::string repo = core.root() / "repo";
  testsupport::write_file(repo + "/.tev/config.yaml", "id: tv-001\n");
  testsupport::write_file(core.state + "/repos.json",
                          Json{{"repos", {{{"id", "tv-001"}, {"path", repo}}}}}.dump());
  ASSERT_TRUE(core.start()) << core.err();

  const std::string script = core.root() / "peer.py";
  testsupport::write_file(script, kClient);
  auto run = proc::run({python, script, std::to_string(core.port()), core.token(), "tv-001"},
                       {.timeout = std::chrono::seconds(90)});
  ASSERT_TRUE(run);
  ASSERT_TRUE(run->ok()) << run->out << run->err;
  const Json out = Json::parse(run->out);

  EXPECT_EQ(out["hello"], Json({{"type", "hello"}, {"seq", 0}, {"reset", false}}));
  // Kept events are numbered in order with no gap; "writing" and "active" carry the number
  // of the last kept one.
  int last = 0;
  for (const auto& e : out["seqs"]) {
    if (e[0] == "writing" || e[0] == "active") {
      EXPECT_EQ(e[1], last) << out.dump();
    } else {
      EXPECT_EQ(e[1], ++last) << out.dump();
    }
  }
  EXPECT_GE(last, 3) << out.dump();
  EXPECT_EQ(out["states"].front(), "opening");
  EXPECT_EQ(out["states"].back(), "awaiting_input");
  EXPECT_TRUE(out["writing"].get<bool>());
  EXPECT_TRUE(out["pong"].get<bool>());
  // The core answers an oversized frame with the empty close frame: no status code.
  EXPECT_EQ(out.value("after_big", ""), "closed");
  EXPECT_EQ(out.value("close_code", 0), 1005);
}

}  // namespace
