// Long server lists in the real program with the shipped interface, driven
// through the page as a user would (run it under xvfb-run and
// dbus-run-session, like the end-to-end tests). Half of each list's servers
// answer the probe, half never answer. Goal: a list of 1,000 fully reported
// within 6 s of its import, and 1,300 saved servers within 6 s of the page's
// start, the page's main thread never held for over 100 ms meanwhile, each
// server with the same result as in a list of 10.
//
// Counters, the worst of the runs:
//   reported_s        the import (or the program's start) until no row waits
//                     for its report (polled every 50 ms through the page's
//                     driver);
//   page_ready_s      (start) the program's start until the page shows the
//                     proxy's state;
//   longest_stall_ms  the longest gap between two beats of a 10 ms timer in
//                     the page, from the import's submission (from the page's
//                     load, at start) to the last report, which bounds how
//                     long input waits;
//   paste_stall_ms    (import) the same while the sealed list of 1,000 is put
//                     into the form's field, as a paste would;
//   idle_stall_ms     (import) the same over 3 s of an idle page before the
//                     import: what the machine's load alone costs;
//   same_as_ten       1 when every server's row (address, status, reason)
//                     reads as it does in a list of the first 10 servers.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <optional>

#include "ProbeServer.h"
#include "ProgramHarness.h"
#include "SealedText.h"

using namespace quillon::test;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

constexpr const char* kReply = "quillon-probe-ok\n";
constexpr const char* kVersion = "9.8.7";
using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// The program with the shipped interface, the page's 10 ms beat on, and a
// keyring that answers the page's first question at once.
class ListProgram {
public:
    ListProgram() {
        program.useShippedInterface();
        const fs::path configFile = program.bundle() / "Resources/public/config.json";
        json config = json::parse(readFile(configFile));
        config["main"] = config["main"].get<std::string>() + "&stalls";
        writeFile(configFile, config.dump(2));
        keyring.emplace(std::vector<std::string>{"sh", "-c",
                                                 "echo quillon-test | exec gnome-keyring-daemon --foreground "
                                                 "--unlock --components=secrets"},
                        program.root() / "keyring.out");
    }

    json run(const std::string& op, json args = json::array()) {
        const int id = ++last;
        program.reports().post({{"id", id}, {"op", op}, {"args", std::move(args)}});
        const std::string name = "r" + std::to_string(id);
        if (!program.reports().waitFor(name, 1, 60000)) return json();
        return program.reports().values(name).front().value("value", json());
    }
    bool pageShown() { return run("read", {"#state-title"}).dump().find("服务未启动") != std::string::npos; }

    // Starts the program and opens the page of the server lists; false when
    // the page did not show.
    bool open() {
        program.start();
        if (!waitUntil([&] { return pageShown(); }, 60000)) return false;
        run("click", {"[data-page=servers]"});
        return true;
    }

    // Puts the sealed list into the form and submits it; when it was submitted.
    Clock::time_point import(const std::string& name, const json& servers) {
        const json list = {{"route", {{"name", "route"}, {"title", name}}}, {"servers", servers}};
        run("set", {"#list-tag", name});
        run("set", {"#list-type", "3"});
        run("set", {"#list-cipher", sealForVersion(list.dump(), kVersion)});
        pasteStall = std::max(pasteStall, run("takeStalls").get<double>());
        const auto submitted = Clock::now();
        run("submit", {"#list-form"});
        return submitted;
    }

    // Rows by address, status and reason, once none waits for its report.
    std::optional<json> waitForRows(std::size_t rows, int timeoutMs = 120000) {
        json tally;
        const bool done = waitUntil(
            [&] {
                tally = run("tally", {"#route-lists tr:has(td)", "td.mono", ".badge", ".reason"});
                std::size_t counted = 0;
                for (const auto& [key, count] : tally.items()) {
                    if (key.find("检测中") != std::string::npos) return false;
                    counted += count.get<std::size_t>();
                }
                if (counted == rows) return true;
                g_usleep(50 * 1000);
                return false;
            },
            timeoutMs);
        if (!done) return std::nullopt;
        return tally;
    }

    ProgramHarness program{json::object()};
    std::optional<Child> keyring;
    int last = 0;
    double pasteStall = 0;  // the longest stall while a list was put into the form
};

struct Servers {
    ProbeServer live{kReply, 200, false};
    ProbeServer silent{{}, 0, true};

    // Even servers answer, odd ones do not.
    json list(const std::string& prefix, int count) const {
        json servers = json::array();
        for (int i = 0; i < count; ++i)
            servers.push_back({{"name", prefix + std::to_string(i)}, {"title", "T" + std::to_string(i)},
                               {"protocol", "http"}, {"host", "127.0.0.1"},
                               {"port", i % 2 ? silent.port() : live.port()}, {"status", "OK"}});
        return servers;
    }
    // What a list of `count` servers must read, as counted by waitForRows.
    json expected(int count) const {
        const std::string at = "http://127.0.0.1:";
        return {{at + std::to_string(live.port()) + " | 可用 | ", (count + 1) / 2},
                {at + std::to_string(silent.port()) + " | 不可用 | 应答超时", count / 2}};
    }
};

// The counts of both tallies together.
json together(json a, const json& b) {
    for (const auto& [key, count] : b.items()) a[key] = a.value(key, 0) + count.get<int>();
    return a;
}

// Whether the rows read as expected; what they read when not.
bool same(const json& rows, const json& expected) {
    if (rows == expected) return true;
    std::fprintf(stderr, "rows:\n%s\nexpected:\n%s\n", rows.dump(1).c_str(), expected.dump(1).c_str());
    return false;
}

struct Worst {
    double reported = 0, ready = 0, stall = 0, paste = 0, idle = 0;
    bool same = true;
    void count(benchmark::State& state, bool start) const {
        state.counters["reported_s"] = reported;
        if (start) state.counters["page_ready_s"] = ready;
        state.counters["longest_stall_ms"] = stall;
        if (!start) state.counters["paste_stall_ms"] = paste;
        if (!start) state.counters["idle_stall_ms"] = idle;
        state.counters["same_as_ten"] = same ? 1 : 0;
    }
};

// A list of 10, then one of 1,000 imported while the page runs.
void BM_ImportOfAThousand(benchmark::State& state) {
    Worst worst;
    for (auto _ : state) {
        Servers servers;
        ListProgram p;
        if (!p.open()) return state.SkipWithError("the page did not show");
        p.import("ten", servers.list("s", 10));
        const auto ten = p.waitForRows(10);
        if (!ten) return state.SkipWithError("the list of 10 was not reported");
        worst.same = worst.same && same(*ten, servers.expected(10));

        // What the page's own timer shows while nothing happens, on this machine now.
        p.run("takeStalls");
        g_usleep(3 * G_USEC_PER_SEC);
        worst.idle = std::max(worst.idle, p.run("takeStalls").get<double>());
        const auto imported = p.import("thousand", servers.list("s", 1000));
        const auto rows = p.waitForRows(1010);
        if (!rows) return state.SkipWithError("the list of 1,000 was not reported");
        worst.reported = std::max(worst.reported, secondsSince(imported));
        worst.stall = std::max(worst.stall, p.run("takeStalls").get<double>());
        // The list of 10 and that of 1,000, together.
        worst.same = worst.same && same(*rows, together(servers.expected(1000), servers.expected(10)));
        worst.paste = std::max(worst.paste, p.pasteStall);
    }
    worst.count(state, false);
}

// 1,000 and 300 servers imported in a run before, probed again at start.
void BM_StartWithThirteenHundredSaved(benchmark::State& state) {
    Worst worst;
    for (auto _ : state) {
        Servers servers;
        ListProgram p;
        if (!p.open()) return state.SkipWithError("the page did not show");
        p.import("thousand", servers.list("a", 1000));
        p.import("three hundred", servers.list("b", 300));
        if (!p.waitForRows(1300)) return state.SkipWithError("the preparing run did not report");
        p.import("ten", servers.list("a", 10));
        if (!p.waitForRows(1310)) return state.SkipWithError("the preparing run did not report");
        p.program.stopProgram();

        const auto started = Clock::now();
        p.program.start();
        if (!waitUntil([&] { return p.pageShown(); }, 60000)) return state.SkipWithError("the page did not show");
        worst.ready = std::max(worst.ready, secondsSince(started));
        p.run("click", {"[data-page=servers]"});
        const auto rows = p.waitForRows(1310);
        if (!rows) return state.SkipWithError("the saved lists were not reported");
        worst.reported = std::max(worst.reported, secondsSince(started));
        worst.stall = std::max(worst.stall, p.run("takeStalls").get<double>());
        worst.same = worst.same && same(*rows, together(servers.expected(1300), servers.expected(10)));
    }
    worst.count(state, true);
}

}  // namespace

BENCHMARK(BM_ImportOfAThousand)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_StartWithThirteenHundredSaved)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(3);

BENCHMARK_MAIN();
