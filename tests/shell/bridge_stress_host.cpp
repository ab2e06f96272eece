// A small program on the real shell for the page-bridge stress test (gui_bridge_test.cpp): one
// window whose page (kPage below) fires many calls of slow commands that answer out
// of order, some rejecting with an error object, while channels stream messages, events
// arrive and the page makes garbage; then a few calls, one at a time, each answered after a
// spell without any traffic on the bridge. The page checks every answer and reports its
// verdict through `stress_report`; the program prints it and exits 0 when the page saw no fault.
//
//   bridge_stress_host "/index.html?calls=200&seed=7" [late ms]
//
// With `late ms`, the page loads while the program still prepares its start (as the desktop
// program does while it reads the database key): the dispatcher is set only `ms` milliseconds
// after the windows opened, and the report says how many calls the page made before that.
//
// Commands (this program's only; the desktop program has none of them):
//   stress_slow {id, ms, reject, size, sentAt}  after `ms`: {id, pad} or the rejection object
//                                        {message, checks: [{id, name}]} with a `size` pad
//   stress_stream {channel, count, intervalMs}  `count` channel messages {seq}, then {sent}
//   stress_events {count, intervalMs}    `count` "stress:tick" events, then {sent}
//   stress_report {ok, summary}          prints the page's summary and ends the program
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "shell/shell.h"

namespace {

using signalyard::shell::Invocation;
using signalyard::shell::Rejection;
using signalyard::shell::Shell;

constexpr std::string_view kIndex = R"(<!doctype html>
<html><head><meta charset="utf-8"><title>bridge stress</title></head>
<body><p id="state">running</p><script src="/stress.js"></script></body></html>
)";

// The page: `calls` slow calls in waves, with pauses that sometimes outlast a second; streams
// and events meanwhile; garbage all along; then `spells` calls answered after a quiet spell
// (see quietSpells()). Query: calls, seed, maxMs, big (the largest answer), spells, spellMs;
// mode=reload: calls outlive a reload of the document (see reloaded()); mode=quiet: one call
// of `ms` every `gap` milliseconds and nothing else.
constexpr std::string_view kPage = R"JS((function () {
  'use strict';
  const api = window.__SIGNALYARD__;
  const params = new URLSearchParams(location.search);
  const num = (k, d) => (params.has(k) ? Number(params.get(k)) : d);
  const calls = num('calls', 200);
  const maxMs = num('maxMs', 15000);
  let s = num('seed', 1) >>> 0;
  const rnd = () => {  // mulberry32: the same schedule for the same seed
    s = (s + 0x6d2b79f5) >>> 0;
    let t = s;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
  const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
  const faults = [];
  const fault = (text) => {
    if (faults.length < 20) faults.push(text);
  };
  let kept = null;
  const garbage = setInterval(() => {
    const heap = [];
    for (let i = 0; i < 4000; i++) heap.push({ i, text: 'g'.repeat(i % 300), list: [i, [i]] });
    kept = heap.length > 0 ? heap[heap.length - 1] : null;
  }, 30);
  let ticks = 0;
  api.listen('stress:tick', () => {
    ticks++;
  });
  let answered = 0;

  // `fixed` may set ms, reject and size; the schedule draws the rest.
  function slow(i, fixed = {}) {
    const ms = fixed.ms ?? (rnd() < 0.25 ? 0 : Math.floor(rnd() * maxMs));
    const reject = fixed.reject ?? rnd() < 0.4;
    const size = fixed.size ??
      (rnd() < 0.15 ? Math.floor(rnd() * num('big', 300000)) : Math.floor(rnd() * 300));
    return api.invoke('stress_slow', { id: i, ms, reject, size, sentAt: fixed.sentAt }).then(
      (r) => {
        answered++;
        if (reject || !r || r.id !== i || r.pad.length !== size) {
          fault(`call ${i} resolved with ${JSON.stringify(r).slice(0, 120)}`);
        }
      },
      (e) => {
        answered++;
        const check = e && e.checks && e.checks[0];
        if (!reject || e.message !== `call ${i} refused` || !check || check.id !== i ||
            check.pad.length !== size) {
          fault(`call ${i} rejected with ${JSON.stringify(e).slice(0, 120)}`);
        }
      });
  }

  function stream(n) {
    let next = 0;
    const channel = new api.Channel((m) => {
      if (m.seq !== next) fault(`stream message ${m.seq} came as number ${next}`);
      next++;
    });
    return api.invoke('stress_stream', { channel, count: n, intervalMs: 10 }).then((r) => {
      if (r.sent !== n || next !== n) fault(`stream of ${n}: sent ${r.sent}, received ${next}`);
    }, (e) => fault(`stream failed: ${e}`));
  }

  async function quiet() {
    const all = [];
    for (let i = 0; i < calls; i++) {
      all.push(slow(i, { ms: num('ms', 3000), sentAt: Date.now() }));
      await sleep(num('gap', 5000));
    }
    return all;
  }

  // The first document fires calls and reloads before they end; the second fires calls with
  // the same numbers and must get only its own answers (none of the first document's).
  async function reloaded() {
    const first = sessionStorage.getItem('stress-reloaded') === null;
    const base = first ? 0 : 1000;
    const all = [];
    for (let i = 0; i < calls; i++) {
      all.push(api.invoke('stress_slow', { id: base + i, ms: first ? 1000 + i * 50 : 3000 + i * 50 })
        .then((r) => {
          answered++;
          if (r.id !== base + i) fault(`call ${base + i} got the answer of call ${r.id}`);
        }));
    }
    if (first) {
      sessionStorage.setItem('stress-reloaded', '1');
      await sleep(300);
      location.reload();
      return;
    }
    await Promise.allSettled(all);
    await sleep(2000);  // answers meant for the first document have all come by now
    const summary = `${answered} of ${calls} calls answered after a reload, ${faults.length} faults` +
      (faults.length ? ': ' + faults.join('; ') : '');
    api.invoke('stress_report', { ok: faults.length === 0 && answered === calls, summary });
  }

  // WebKit drops the JavaScript context it makes for the page's messages once the bridge has
  // been idle for ten seconds (messages, answers and script results all count as traffic).
  // Each of these calls is the only traffic for longer than that, so its answer comes after
  // WebKit let go of the context of its message; they run one after the other, so the second
  // also comes after the context made for the first answer was dropped. The first answer is
  // large (1 MiB), the later ones small, so that no later answer takes the first one's memory.
  async function quietSpells() {
    const before = answered;
    for (let k = 0; k < num('spells', 2); k++) {
      const size = k === 0 ? 1 << 20 : 300;
      await slow(calls + k, { ms: num('spellMs', 12000), reject: k % 2 === 1, size });
    }
    return answered - before;
  }

  async function run() {
    if (params.get('mode') === 'reload') {
      clearInterval(garbage);
      await reloaded();
      return;
    }
    if (params.get('mode') === 'quiet') {
      clearInterval(garbage);
      const all = await quiet();
      await Promise.allSettled(all);
      const summary = `${answered} of ${calls} calls answered, ${faults.length} faults`;
      api.invoke('stress_report', { ok: faults.length === 0 && answered === calls, summary });
      return;
    }
    const all = [api.invoke('stress_events', { count: 600, intervalMs: 25 })];
    let i = 0;
    while (i < calls) {
      const wave = 1 + Math.floor(rnd() * 25);
      for (let k = 0; k < wave && i < calls; k++, i++) all.push(slow(i));
      if (rnd() < 0.3) all.push(stream(20 + Math.floor(rnd() * 100)));
      // Now and then a pause of more than a second between waves.
      await sleep(rnd() < 0.5 ? rnd() * 300 : 1000 + rnd() * 1500);
    }
    const deadline = sleep(maxMs + 60000).then(() => 'late');
    const outcome = await Promise.race([Promise.allSettled(all), deadline]);
    if (outcome === 'late') fault(`${calls - answered} calls never answered`);
    clearInterval(garbage);
    const waved = answered;
    const spells = num('spells', 2);
    const late = await quietSpells();
    const summary = `${waved} of ${calls} calls answered, ${late} of ${spells} after a quiet ` +
      `spell, ${ticks} events, ${faults.length} faults` +
      (faults.length ? ': ' + faults.join('; ') : '');
    document.getElementById('state').textContent = summary;
    api.invoke('stress_report',
      { ok: faults.length === 0 && waved === calls && late === spells, summary });
  }
  run();
})();
)JS";

std::span<const unsigned char> bytes_of(std::string_view text) {
  return {reinterpret_cast<const unsigned char*>(text.data()), text.size()};
}

class Workers {
 public:
  void start(std::function<void()> fn) {
    std::lock_guard lock(mutex_);
    threads_.emplace_back(std::move(fn));
  }
  ~Workers() {
    std::lock_guard lock(mutex_);
    for (auto& t : threads_) t.join();
  }

 private:
  std::mutex mutex_;
  std::vector<std::thread> threads_;
};

void sleep_ms(long ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

double epoch_ms() {
  return std::chrono::duration<double, std::milli>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

int main(int argc, char** argv) {
  signalyard::shell::ShellConfig config;
  config.product_name = "signalyard-bridge-stress";
  config.version = "1.0.0";
  signalyard::shell::WindowConfig window;
  window.label = "main";
  window.path = argc > 1 ? argv[1] : "/index.html";
  window.title = "bridge stress";
  window.width = 480;
  window.height = 320;
  window.bridge = true;
  config.windows.push_back(window);
  config.files = {{"/index.html", bytes_of(kIndex)}, {"/stress.js", bytes_of(kPage)}};
  config.developer_tools = true;  // the page's console reaches the output
  auto created = Shell::create(std::move(config));
  if (!created) {
    std::fprintf(stderr, "bridge stress: %s\n", created.error().message().c_str());
    return 2;
  }
  std::unique_ptr<Shell> shell = std::move(*created);
  int verdict = 3;  // the page never reported
  // Calls the page sent before the dispatcher was set (counted in the late mode only).
  std::atomic<int> early_calls{0};
  double handler_set_at = 0;
  const char* late = argc > 2 ? argv[2] : nullptr;
  if (late != nullptr) {
    shell->open_windows();
    shell->run_beside([late] { sleep_ms(std::atol(late)); });
    handler_set_at = epoch_ms();
  }
  {
    Workers workers;
    shell->set_invoke_handler([&](Invocation call) {
      const auto& a = call.args;
      if (call.name == "stress_slow") {
        if (late != nullptr && a.value("sentAt", handler_set_at) < handler_set_at) ++early_calls;
        workers.start([a, reply = std::move(call.reply)] {
          sleep_ms(a.value("ms", 0L));
          const auto id = a.value("id", -1L);
          const std::string pad(a.value("size", 0UL), 'p');
          if (a.value("reject", false)) {
            nlohmann::json object = {
                {"checks", {{{"id", id}, {"name", "SELF_CORRELATION"}, {"pad", pad}}}},
                {"message", "call " + std::to_string(id) + " refused"}};
            reply(tl::unexpected(Rejection("call refused", std::move(object))));
          } else {
            reply(nlohmann::ordered_json{{"id", id}, {"pad", pad}});
          }
        });
      } else if (call.name == "stress_stream") {
        auto channel =
            call.open_channel ? call.open_channel(a["channel"].value("__syChannel", 0UL)) : nullptr;
        workers.start([a, channel, reply = std::move(call.reply)] {
          const long count = a.value("count", 0L);
          for (long i = 0; i < count && channel; ++i) {
            channel->send({{"seq", i}});
            sleep_ms(a.value("intervalMs", 0L));
          }
          reply(nlohmann::ordered_json{{"sent", channel ? count : 0}});
        });
      } else if (call.name == "stress_events") {
        workers.start([a, &shell, reply = std::move(call.reply)] {
          const long count = a.value("count", 0L);
          for (long i = 0; i < count; ++i) {
            shell->emit("stress:tick", {{"seq", i}});
            sleep_ms(a.value("intervalMs", 0L));
          }
          reply(nlohmann::ordered_json{{"sent", count}});
        });
      } else if (call.name == "stress_report") {
        std::printf("bridge stress: %s\n", a.value("summary", std::string()).c_str());
        if (late != nullptr) {
          std::printf("bridge stress: %d calls sent before the dispatcher was set\n",
                      early_calls.load());
        }
        std::fflush(stdout);
        verdict = a.value("ok", false) ? 0 : 1;
        call.reply(nlohmann::ordered_json(nullptr));
        shell->exit(verdict);
      } else {
        return false;
      }
      return true;
    });
    shell->run();
  }
  shell.reset();
  return verdict;
}
