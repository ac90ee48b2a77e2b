/*
 * Tests how a trend reference library is found, loaded, kept in compiled form and used to compare
 * a stock's running trends with the finished trends of its peers. Small builders make price bars
 * and a whole library as Json; a test bends one detail, writes the text into a temporary folder
 * and looks at the status, the error text or the analysis document. A new LocalTrendReference on
 * the same paths plays the part of a new program start, while one object kept across steps shows
 * what it remembers between uses. The middle tests go below that class to the reader and the
 * compiled form, where results are compared with those of a plain one-piece read. The fixture at
 * the end holds a hand-made market and works out the expected statistics by a second, simpler
 * route.
 */
#include "analytics/local_trend_reference.h"

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <limits>
#include <random>
#include <set>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "analytics/local_trend_reference_data.h"
#include "analytics/trend_lifecycle.h"
#include "core/crypto.h"
#include "core/files.h"
#include "core/regular_file.h"
#include "testing/temporary_folder.h"

namespace corvanel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// The stock under analysis in nearly all tests. The document gives the part after the colon,
// 600000, as its code, and the whole text as its security id.
const std::string kTarget = "XSHG:600000";

class TempDir : public testing::TempFolder {
 public:
  // The stream is a temporary, so it is flushed and closed at the end of its statement, before the
  // caller gets the path. Writing the same name again replaces the file, which the tests use to
  // change a library in place.
  fs::path write(const std::string& name, const std::string& text) const {
    fs::path file = path() / name;
    std::ofstream(file, std::ios::binary) << text;
    return file;
  }
};

// Takes a full path, so that it can also replace a compiled form in its subfolder, which write()
// is not used for.
void testing_write(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Gives made-up calendar dates: 28 days to a month, 12 months and so 336 days to a year. Every
// date is thus a real one, and for day numbers from 0 the texts sort as the numbers do. Day 399 is
// 2015 + 1, month 1 + 14 % 12 = 3, day 1 + 7 = 8: 2016-03-08, the last day of a 400-bar walk.
std::string date_of(int day) {
  char text[16];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d", 2015 + day / 336, 1 + (day / 28) % 12,
                1 + day % 28);
  return text;
}

// Open equals close, and high and low lie 1 % either side, so that a bar stays consistent for any
// positive close.
Json bar(int day, double close) {
  return Json{{"date", date_of(day)}, {"open", close},  {"high", close * 1.01},
              {"low", close * 0.99},  {"close", close}, {"volume", 1000}};
}

// A random walk: both trend levels have a running trend at its end.
Json walk_bars(int count, unsigned seed = 7) {
  // A fixed seed gives the same rows on each call, and a shorter walk is the beginning of a longer
  // one with the same seed. The standard does not fix how normal_distribution draws its numbers,
  // so another standard library may give other prices; expected values are therefore worked out
  // from the rows and not written down.
  std::mt19937 random(seed);
  std::normal_distribution<double> step(0.0, 0.02);
  Json rows = Json::array();
  double close = 20.0;
  for (int i = 0; i < count; ++i) {
    // Multiplying by an exponential keeps the price above zero however long the walk is.
    close *= std::exp(step(random));
    rows.push_back(bar(i, close));
  }
  return rows;
}

// Swings of about 7 %: enough for a short-term trend, never a medium one.
Json swing_bars(int count) {
  Json rows = Json::array();
  // The close swings between 96.5 and 103.5, a rise of about 7.3 % from low to high, and one full
  // swing takes 2π × 5, about 31 bars.
  for (int i = 0; i < count; ++i) rows.push_back(bar(i, 100.0 * (1 + 0.035 * std::sin(i / 5.0))));
  return rows;
}

// The special_type key is left out altogether when no value is given, so the default entry is one
// without the key and not one with a null. The name is built from the id, which lets a test tell
// whose name it got back.
Json security(const std::string& id, const Json& industry, const Json& special = nullptr) {
  Json entry{{"security_id", id}, {"name", "名称" + id}, {"industry_code", industry}};
  if (!special.is_null()) entry["special_type"] = special;
  return entry;
}

// The confirmation is a Json value so that a test can pass null for a trend without a confirmation
// date. The status is completed because a library holding any other is refused; tests that want
// that failure change the status afterwards.
Json event(const std::string& code, const std::string& level, const std::string& direction,
           const Json& confirmation, int days, double amplitude) {
  return Json{{"stock_code", code},         {"level", level},
              {"level_label", "短期"},      {"direction", direction},
              {"start_date", "2015-01-01"}, {"confirmation_date", confirmation},
              {"trading_days", days},       {"amplitude_pct", amplitude},
              {"status", "completed"},      {"phase", "confirmed_reversal"}};
}

// The data date here is the library's own. An analysis reports it as reference_date, while the
// data_date of its document is the date of the stock's last bar.
Json reference(Json securities, Json events, Json volatility) {
  return Json{{"schema_version", "1.0"},    {"algorithm_version", ALGORITHM_VERSION},
              {"dataset_version", "ds-1"},  {"data_date", "2024-05-31"},
              {"securities", securities},   {"events", events},
              {"volatility_60", volatility}};
}

// JSON text as a reference file may hold it: NaN and Infinity as those
// words (the writer's compact style writes null for them).
std::string file_text(const Json& value) {
  return write_json(value, JsonStyle::kIndented);
}

// The target plus `peers` same-industry securities around the target's
// volatility, each with one completed trend of every level and direction.
Json market(double target_volatility, int peers) {
  // Peer i lies 0.01 × (i + 1) above the target's volatility, so the distances grow in id order
  // without ties. Each peer brings two levels times two directions, four events; the usual 12
  // peers therefore give 48 events and 13 securities, and stay above the ten peers an analysis
  // needs.
  Json securities = Json::array({security(kTarget, "I1")});
  Json events = Json::array();
  Json volatility{{kTarget, target_volatility}};
  for (int i = 0; i < peers; ++i) {
    std::string id = "XSHE:" + std::to_string(100001 + i);
    securities.push_back(security(id, "I1"));
    volatility[id] = target_volatility + 0.01 * (i + 1);
    for (const char* level : {"short", "medium"}) {
      for (const char* direction : {"up", "down"}) {
        events.push_back(event(id, level, direction, "2016-01-01", 5 + i, 3.0 + i));
      }
    }
  }
  return reference(securities, events, volatility);
}

double volatility_of(const Json& rows) {
  // The bars are a temporary that lives to the end of the full expression, so the span over them
  // is still good while the volatility is computed. The result is dereferenced unchecked: callers
  // must pass enough rows for a volatility to exist.
  return *annualized_volatility(std::span<const DailyBar>(prepare_daily_bars(rows)));
}

// Gives an empty text when the analysis succeeds. An exception of another type is not caught and
// fails the test, so a message returned here also proves the type of the error.
std::string message_of(LocalTrendReference& reference, const Json& rows,
                       const std::string& id = kTarget) {
  try {
    reference.analyze(id, rows);
    return "";
  } catch (const LocalTrendReferenceError& error) {
    return error.what();
  }
}

TEST(LocalTrendReferenceDiscovery, EnvironmentFirstThenDefaultPath) {
  TempDir dir;
  fs::path shipped = dir.write("trend-reference.json", file_text(market(0.3, 12)));
  fs::path missing = dir.path() / "nothing.json";
  // A path given by the environment is returned even though nothing is there, while the default
  // path counts only if it exists. A value of blanks alone is treated as no value.
  EXPECT_EQ(LocalTrendReference::discover_path(missing.string(), shipped), missing);
  EXPECT_EQ(LocalTrendReference::discover_path("  \t", shipped), shipped);
  EXPECT_EQ(LocalTrendReference::discover_path(std::nullopt, shipped), shipped);
  EXPECT_EQ(LocalTrendReference::discover_path(std::nullopt, missing), std::nullopt);

  std::string padded = " ";
  padded += missing.string();
  padded += " ";
  // The shipped library exists and is good, yet the result is unavailable: a wrong path in the
  // environment is reported and not quietly replaced by the default.
  auto by_env = LocalTrendReference::discover(padded, shipped);
  EXPECT_EQ(by_env->status(), "unavailable");
  EXPECT_EQ(by_env->error(), "本地趋势参考库尚未安装");
  EXPECT_EQ(LocalTrendReference::discover(std::nullopt, shipped)->status(), "ready");
  auto none = LocalTrendReference::discover(std::nullopt, missing);
  EXPECT_EQ(none->status(), "unavailable");
  EXPECT_EQ(none->error(), "本地趋势参考库尚未安装");
  // Analysis on an object without a library throws, with the same text that error() gives.
  EXPECT_EQ(message_of(*none, walk_bars(300)), "本地趋势参考库尚未安装");
}

TEST(LocalTrendReferenceDiscovery, RelativePathIsMadeAbsoluteAtConstruction) {
  // No such file is needed: the path is joined to the current folder when the object is built, so
  // that a later change of folder cannot point it elsewhere.
  LocalTrendReference reference(fs::path("trend_data/trend-reference.json"));
  EXPECT_EQ(reference.path(), fs::current_path() / "trend_data/trend-reference.json");
}

TEST(LocalTrendReferenceLoad, RulesAndKindWords) {
  std::string good = file_text(market(0.3, 12));
  // Builds a new market on each call and replaces one key, so that a case differs from the valid
  // file in that key alone.
  auto with = [&](const char* key, Json value) {
    Json file = market(0.3, 12);
    file[key] = std::move(value);
    return file_text(file);
  };
  Json ongoing = event("XSHE:100001", "short", "up", nullptr, 5, 3.0);
  ongoing["status"] = "ongoing";
  // Copied before the key is erased, so that ongoing keeps its status for the other case.
  Json no_status = ongoing;
  no_status.erase("status");
  Json events_with_ongoing = market(0.3, 12)["events"];
  events_with_ongoing.push_back(ongoing);
  const std::string invalid = "本地趋势参考库无效：";
  struct Case {
    const char* name;
    std::string text;
    std::string error;  // empty: the file loads
  };
  // The kind word tells which check failed: UnicodeDecodeError for bytes that are no UTF-8,
  // JSONDecodeError for broken syntax, ValueError for a broken rule. Two cases hold two errors
  // each and fix the precedence: encoding comes before syntax, and syntax before rules. So the
  // rules may not be reported until the rest of the text is known to parse. Types count too: the
  // schema version must be the text 1.0, and the number 1.0 is refused, while a number is accepted
  // as dataset version.
  const Case cases[] = {
      {"valid", good, ""},
      {"NaN and Infinity literals",
       with("volatility_60", Json{{"XSHE:100001", kNaN}, {"XSHE:100002", INFINITY}}), ""},
      {"numeric dataset version", with("dataset_version", 7), ""},
      {"unknown keys ignored", with("extra", Json{{"deep", Json::array({1, 2})}}), ""},
      {"schema version as a number", with("schema_version", 1.0), invalid + "ValueError"},
      {"other algorithm", with("algorithm_version", "trend-life-v2"), invalid + "ValueError"},
      {"securities not an array", with("securities", Json::object()), invalid + "ValueError"},
      {"security without id", with("securities", Json::array({Json{{"name", "x"}}})),
       invalid + "ValueError"},
      {"security id empty", with("securities", Json::array({Json{{"security_id", ""}}})),
       invalid + "ValueError"},
      {"security id an object",
       with("securities", Json::array({Json{{"security_id", Json::object()}}})),
       invalid + "ValueError"},
      {"security not an object", with("securities", Json::array({"XSHG:600000"})),
       invalid + "ValueError"},
      {"events not an array", with("events", "none"), invalid + "ValueError"},
      {"an ongoing event", with("events", events_with_ongoing), invalid + "ValueError"},
      {"an event without status", with("events", Json::array({no_status})), invalid + "ValueError"},
      {"an event that is no object", with("events", Json::array({1})), invalid + "ValueError"},
      {"volatility not an object", with("volatility_60", Json::array()), invalid + "ValueError"},
      {"empty dataset version", with("dataset_version", ""), invalid + "ValueError"},
      {"null data date", with("data_date", nullptr), invalid + "ValueError"},
      {"top level an array", "[" + good + "]", invalid + "ValueError"},
      {"byte-order mark", "\xEF\xBB\xBF" + good, invalid + "JSONDecodeError"},
      {"empty file", "", invalid + "JSONDecodeError"},
      {"truncated", good.substr(0, good.size() / 2), invalid + "JSONDecodeError"},
      {"trailing data", good + " {}", invalid + "JSONDecodeError"},
      {"broken rule and broken syntax", with("schema_version", 1) + ",",
       invalid + "JSONDecodeError"},
      {"bad UTF-8 in a text", with("extra", "\xC3\x28"), invalid + "UnicodeDecodeError"},
      {"bad UTF-8 after a syntax error", "{,\"x\": \"\xFF\"}", invalid + "UnicodeDecodeError"},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The same file name is written over in each round, but the object is new, so no result of an
    // earlier case carries over.
    LocalTrendReference reference(dir.write("reference.json", c.text));
    EXPECT_EQ(reference.status(), c.error.empty() ? "ready" : "unavailable");
    if (!c.error.empty()) {
      EXPECT_EQ(reference.error(), c.error);
    }
  }
}

TEST(LocalTrendReferenceLoad, RepeatedKeyTheLastWins) {
  std::string valid_events = file_text(market(0.3, 12)["events"]);
  std::string text = file_text(market(0.3, 12));
  // Takes off the closing brace so that another key can be added by hand, which a Json object
  // could not hold twice. This needs the writer to end its text with the brace and not with a line
  // break.
  text.pop_back();
  TempDir dir;
  LocalTrendReference later_bad(
      dir.write("a.json", text + ",\"events\":[{\"status\":\"ongoing\"}]}"));
  EXPECT_EQ(later_bad.status(), "unavailable");
  // The opening brace is skipped by substr(1) and the closing one was taken off above, so both are
  // put back around the two events arrays. The invalid array comes first here: its ongoing event
  // must not fail the load, since the later array replaces it. A reader that throws as soon as it
  // meets a bad event would break this.
  std::string bad_first = "{\"events\":[{\"status\":\"ongoing\"}]," + text.substr(1) + "}";
  LocalTrendReference later_good(dir.write("b.json", bad_first));
  EXPECT_EQ(later_good.status(), "ready");
}

TEST(LocalTrendReferenceLoad, UnreadableFileAndFolderPath) {
  TempDir dir;
  // A folder at the path counts as no library installed, not as a damaged one.
  LocalTrendReference folder(dir.path());
  EXPECT_EQ(folder.status(), "unavailable");
  EXPECT_EQ(folder.error(), "本地趋势参考库尚未安装");
#ifndef _WIN32
  // File modes are POSIX.
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every file";
  // A file that exists but may not be read gets its own wording in place of a kind word. Root is
  // skipped above because file modes do not stop it from reading.
  fs::path file = dir.write("locked.json", file_text(market(0.3, 12)));
  ::chmod(file.c_str(), 0);
  LocalTrendReference locked(file);
  EXPECT_EQ(locked.status(), "unavailable");
  EXPECT_EQ(locked.error(), "本地趋势参考库无效：权限不足");
#endif
}

TEST(LocalTrendReferenceLoad, FailedLoadIsRetriedLoadedFileIsKept) {
  TempDir dir;
  fs::path file = dir.path() / "reference.json";
  // Built before the file exists and kept through all the steps, to show that a failure is not
  // final: the same object goes from missing to damaged to ready as the file changes under it.
  LocalTrendReference reference(file);
  EXPECT_EQ(reference.error(), "本地趋势参考库尚未安装");  // error() loads first
  dir.write("reference.json", "{");
  EXPECT_EQ(reference.status(), "unavailable");
  EXPECT_EQ(reference.error(), "本地趋势参考库无效：JSONDecodeError");
  Json rows = walk_bars(300);
  dir.write("reference.json", file_text(market(volatility_of(rows), 12)));
  EXPECT_EQ(reference.status(), "ready");
  // Once loaded, the library is served from memory, so removing the file changes neither the
  // status nor the analysis.
  fs::remove(file);
  EXPECT_EQ(reference.status(), "ready");
  EXPECT_EQ(reference.analyze(kTarget, rows)["cached"], false);
}

// A damaged file is read once; later uses answer its failure without
// reading it again, until it changes.
TEST(LocalTrendReferenceLoad, FailedLoadIsNotReadAgainUntilTheFileChanges) {
  TempDir dir;
  Json rows = walk_bars(300);
  std::string good = file_text(market(volatility_of(rows), 12));
  std::string damaged = good;
  // Forty MiB of padding make one full read slow enough to measure, and the broken last byte means
  // that the failure is not known before the whole text has been gone through.
  damaged.insert(1, "\"padding\": \"" + std::string(40 << 20, 'p') + "\",");
  damaged.back() = ',';  // not JSON, found only at the end
  fs::path file = dir.write("reference.json", damaged);
  LocalTrendReference reference(file);
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(reference.status(), "unavailable");
  auto first = std::chrono::steady_clock::now() - started;
  started = std::chrono::steady_clock::now();
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(reference.status(), "unavailable");
    EXPECT_EQ(reference.error(), "本地趋势参考库无效：JSONDecodeError");
  }
  // The loop asks 40 times, twice in each of 20 rounds. Together these must take less time than
  // the one real read, which they could not if even a few of them read the file again.
  EXPECT_LT(std::chrono::steady_clock::now() - started, first);
  // The good text is some 40 MiB shorter as well as newer, so the change shows in the size even
  // where file times are coarse.
  dir.write("reference.json", good);
  EXPECT_EQ(reference.status(), "ready");
}

#ifndef _WIN32
// Copying a library over the file in place (as cp does: emptied, then
// written) while it is read ends that load at worst as a failed one. In a
// child process, so that a fault would show as its death.
TEST(LocalTrendReferenceLoadDeathTest, FileOverwrittenDuringTheReadIsAtWorstAFailedLoad) {
  // In this style the child runs the test binary anew instead of going on from a bare fork, which
  // matters because the tested statement starts threads. The lines before the death test are thus
  // run in the child too, and it writes a file of its own.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  TempDir dir;
  std::string text = file_text(market(0.3, 12));
  // Spaces inside an empty array are valid JSON, so the file loads when it is left alone. With 48
  // MiB it is above the 32 MiB from which ReadOptions by default has the events read in pieces.
  text.insert(1, "\"padding\": [" + std::string(48 << 20, ' ') + "],");
  fs::path file = dir.write("reference.json", text);
  auto overwrite_while_loading = [&] {
    std::atomic<bool> done{false};
    std::thread copier([&] {
      // Whole for a moment, so that loads begin on the whole file; then
      // emptied and written again slowly, so that they run past its end.
      while (!done) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        int fd = ::open(file.c_str(), O_WRONLY | O_TRUNC);
        // Writes 1 MiB at a time with a pause after each, at least 48 ms for a whole copy, so that
        // loads meet a file that is still growing. The check of done ends a copy halfway, which
        // keeps the join below short.
        for (size_t at = 0; fd >= 0 && at < text.size() && !done; at += 1 << 20) {
          if (::write(fd, text.data() + at, std::min<size_t>(1 << 20, text.size() - at)) < 0) break;
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        if (fd >= 0) ::close(fd);
      }
    });
    int ready = 0;
    for (int i = 0; i < 40; ++i) {
      // A new object for each of the 40 loads, because one that is ready would answer from memory
      // and not touch the file again.
      LocalTrendReference reference(file);
      ready += reference.status() == "ready";
    }
    done = true;
    copier.join();
    // How many loads succeed depends on timing and is not checked. The line goes to stderr because
    // that is where the death test looks for its text; finding it, together with exit code 0,
    // shows that all 40 loads came to an end without a fault.
    std::fprintf(stderr, "%d of 40 loads ready\n", ready);
    std::exit(0);
  };
  EXPECT_EXIT(overwrite_while_loading(), ::testing::ExitedWithCode(0), "of 40 loads ready");
}
#endif

// --- reading in pieces, the compiled form ------------------------------------------

namespace data = reference_internal;

// A market whose events are full of what looks like a boundary between two
// elements but is not: "},{" inside texts and inside arrays of objects. The
// securities and volatilities come after the events.
std::string tricky_market(int events) {
  Json file = market(0.3, 40);
  Json list = Json::array();
  for (int i = 0; i < events; ++i) {
    Json item = event("XSHE:" + std::to_string(100001 + i % 40), i % 3 ? "short" : "medium",
                      i % 2 ? "up" : "down", i % 5 ? Json(date_of(i % 900)) : Json(nullptr),
                      3 + i % 50, 1.5 + i % 7);
    // This text holds a complete false boundary followed by an ongoing status. A piece that
    // wrongly started inside it would find an event that the rules refuse, so a bad cut shows as a
    // failed load or a different result.
    item["note"] = "},{\"status\":\"ongoing\"},{";
    item["extra"] = Json::array({Json{{"k", i}}, Json{{"k", "},{"}}});
    // Some trend lengths are given as text, for example 4.5 for event 22 (22 % 9 = 4), and some
    // amplitudes as null, so the pieces must also agree on values that are not plain numbers.
    if (i % 11 == 0) item["trading_days"] = std::to_string(i % 9) + ".5";
    if (i % 13 == 0) item["amplitude_pct"] = nullptr;
    list.push_back(item);
  }
  // Built key by key in the order wanted, which relies on Json keeping the order of insertion.
  // With the events in front, a reader meets their security ids before it has seen any entry of
  // securities.
  Json ordered = Json::object();
  for (const char* key : {"schema_version", "algorithm_version", "dataset_version", "data_date"}) {
    ordered[key] = file[key];
  }
  ordered["events"] = list;
  ordered["securities"] = file["securities"];
  ordered["volatility_60"] = file["volatility_60"];
  // This style puts a blank after commas and colons on one line. The failure cases of the next
  // test search for such text and count bytes in it, so another style here would break them.
  return write_json(ordered, JsonStyle::kReply);
}

std::string load_failure(const fs::path& path, const data::ReadOptions& options) {
  try {
    data::read_reference_file(path, options);
    return "";
  } catch (const LocalTrendReferenceError& error) {
    return error.what();
  }
}

TEST(LocalTrendReferencePieces, ReadInPiecesAsInOne) {
  TempDir dir;
  std::string text = tricky_market(4000);
  fs::path file = dir.write("reference.json", text);
  // The largest possible threshold and a single thread force a read in one piece; this is the
  // yardstick for the reads below.
  const data::ReadOptions whole{std::numeric_limits<size_t>::max(), 1};
  std::unique_ptr<const data::ReferenceData> one = data::read_reference_file(file, whole);
  EXPECT_EQ(one->events.size(), 4000u);
  for (unsigned threads : {2u, 3u, 5u, 8u, 13u}) {
    SCOPED_TRACE(threads);
    // A threshold of 0 has even this small file cut into pieces, and the odd thread counts move
    // the cuts to other places. Null amplitudes are held as NaN, so the equality of Event has to
    // treat two of them as the same, or no two loads would be equal.
    EXPECT_TRUE(*data::read_reference_file(file, {0, threads}) == *one);
  }
  // Failures anywhere are the same in pieces.
  const std::string invalid = "本地趋势参考库无效：";
  struct Case {
    const char* name;
    std::string text;
    std::string error;
  };
  // The position of the last event's note key. A comma put there makes two in a row. The key with
  // its quotes takes 6 bytes, the colon and blank 2 and the opening quote 1, so late + 9 is the
  // first byte inside the text and the bad bytes break the encoding alone.
  size_t late = text.rfind("\"note\"");
  const Case cases[] = {
      {"an ongoing event late",
       std::string(text).replace(text.rfind("\"completed\""), 11, "\"ongoing\""),
       invalid + "ValueError"},
      {"a syntax error late", std::string(text).insert(late, ","), invalid + "JSONDecodeError"},
      {"bad UTF-8 late", std::string(text).insert(late + 9, "\xC3\x28"),
       invalid + "UnicodeDecodeError"},
      {"cut inside the events", text.substr(0, text.size() / 3), invalid + "JSONDecodeError"},
      {"events not closed", text.substr(0, text.find("], \"securities\"")),
       invalid + "JSONDecodeError"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path broken = dir.write("broken.json", c.text);
    EXPECT_EQ(load_failure(broken, whole), c.error);
    // The kind of failure must not depend on the cutting: six pieces have to name the same error
    // as one, even though a piece may run into the damage on its own before the earlier ones are
    // done.
    EXPECT_EQ(load_failure(broken, {0, 6}), c.error);
  }
}

// The compiled form is read instead of the file only while the file is the
// one it was made from, and only when it reads back whole.
TEST(LocalTrendReferenceCompiled, UsedForTheSameFileMadeAnewOtherwise) {
  TempDir dir;
  fs::path file = dir.write("reference.json", tricky_market(300));
  fs::path folder = dir.path() / "compiled";
  // Each call builds a new object on the same file and folder, as a new start would, and gives
  // back whether the compiled form was used along with a full analysis, so that both ways of
  // loading can be compared by their results.
  auto load = [&] {
    LocalTrendReference reference(file, folder);
    LocalTrendReference::LoadReport report = reference.load_report();
    EXPECT_TRUE(report.ready) << report.error;
    return std::make_pair(report.from_compiled, reference.analyze(kTarget, walk_bars(300)));
  };
  auto [first_compiled, expected] = load();
  EXPECT_FALSE(first_compiled);
  fs::path compiled = folder / data::compiled_file_name(file);
  ASSERT_TRUE(fs::is_regular_file(compiled));
  auto [second_compiled, second] = load();
  EXPECT_TRUE(second_compiled);
  EXPECT_EQ(second, expected);

  std::string original = *read_file(file);
  // Puts the old modification time back after the change, so that the time alone cannot give it
  // away.
  auto keep_time = [&](const std::function<void()>& change) {
    auto time = fs::last_write_time(file);
    change();
    fs::last_write_time(file, time);
  };
  struct Case {
    const char* name;
    std::function<void()> change;
  };
  // The first two cases change the library, by its size and then by one character of its content
  // at the same size. The other three leave the library alone and spoil the compiled form instead.
  // In all five the form must be passed over, not reported as an error.
  const Case cases[] = {
      {"one byte longer", [&] { keep_time([&] { dir.write("reference.json", original + " "); }); }},
      {"its head changed, size and time kept",
       [&] {
         std::string changed = original;
         changed.replace(changed.find("ds-1"), 4, "ds-2");
         keep_time([&] { dir.write("reference.json", changed); });
       }},
      {"compiled form damaged",
       [&] {
         // One bit flipped in the middle leaves the length as it was, so the damage has to be
         // found from the content.
         std::string bytes = *read_file(compiled);
         bytes[bytes.size() / 2] ^= 0x20;
         testing_write(compiled, bytes);
       }},
      {"compiled form cut short",
       [&] { testing_write(compiled, read_file(compiled)->substr(0, 100)); }},
      {"compiled form of another file",
       [&] {
         // The data in this form are right and its own digest fits; just the stamp and the digest
         // of its source belong to another file. It must be refused for where it came from, not
         // for what it holds.
         testing_write(compiled, data::compiled_form(*data::read_reference_file(file),
                                                     {{1, 2, 3, 4, 5}, std::string(32, 'x')}));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    dir.write("reference.json", original);
    // Brings a matching compiled form back after the previous case, so that each change starts
    // from a state in which the form would have been used.
    load();  // as it was
    c.change();
    auto [compiled_read, document] = load();
    EXPECT_FALSE(compiled_read);
    // The load that passed over the bad form also wrote a new one, so the next start uses the
    // compiled form again and gives the same document.
    auto [again, next] = load();
    EXPECT_TRUE(again);
    EXPECT_EQ(next, document);
  }
}

// A file touched, or copied back with its old bytes, keeps its compiled
// form: its digest is the one the form names, and the form's stamp is
// brought up to date, so that the next start reads it by its stamp alone.
TEST(LocalTrendReferenceCompiled, SameBytesUnderANewStampKeepTheCompiledForm) {
  TempDir dir;
  fs::path file = dir.write("reference.json", tricky_market(300));
  fs::path folder = dir.path() / "compiled";
  fs::path compiled = folder / data::compiled_file_name(file);
  auto from_compiled = [&] {
    LocalTrendReference reference(file, folder);
    LocalTrendReference::LoadReport report = reference.load_report();
    EXPECT_TRUE(report.ready) << report.error;
    return report.from_compiled;
  };
  EXPECT_FALSE(from_compiled());
  std::string before = *read_file(compiled);
  // A whole second is added so that the new time differs even on file systems that keep times
  // coarsely. The bytes stay the same.
  fs::last_write_time(file, fs::last_write_time(file) + 1s);
  EXPECT_TRUE(from_compiled());
  std::string after = *read_file(compiled);
  // The form was rewritten because it carries the stamp of its source, and its size is unchanged
  // because the stamp has a fixed width.
  EXPECT_NE(after, before);
  EXPECT_EQ(after.size(), before.size());
  EXPECT_TRUE(from_compiled());
  // The third load found the stamp already up to date and left the form as it was; a rewrite on
  // each start would defeat its purpose.
  EXPECT_EQ(*read_file(compiled), after);
}

// A compiled form planted for a file of the same size, modification time,
// head and tail as the real one, but other names, is not served for it: it
// is tied to the digest of all the bytes it was made from.
TEST(LocalTrendReferenceCompiled, FormOfAnotherFileWithTheSameSizeTimeHeadAndTailIsNotUsed) {
  TempDir dir;
  fs::path file = dir.path() / "reference.json";
  fs::path folder = dir.path() / "compiled";
  Json rows = walk_bars(300);
  auto write_library = [&](const std::string& name) {
    Json market_file = market(volatility_of(rows), 12);
    // The first entry is the target itself, so the name in the analysis document shows which of
    // the two libraries was served.
    market_file["securities"][0]["name"] = name;
    // The names sit far from both ends, beyond a digest of the head and tail.
    std::string text = file_text(market_file);
    // Each padding is 100000 bytes, more than the 65536 compared below at either end, so the two
    // files differ nowhere in those stretches. The second insert goes in front of the closing
    // brace.
    text.insert(1, "\"head\": \"" + std::string(100000, 'h') + "\",");
    text.insert(text.size() - 1, ",\"tail\": \"" + std::string(100000, 't') + "\"");
    testing_write(file, text);
    return text;
  };
  auto load = [&] {
    LocalTrendReference reference(file, folder);
    Json document = reference.analyze(kTarget, rows);
    return std::make_pair(reference.load_report().from_compiled, document["name"]);
  };
  // 伪造 and 正品 take the same bytes.
  std::string forged = write_library("伪造名称");
  auto time = fs::last_write_time(file);
  // This load finds no compiled form and leaves one made from the first library in the folder. The
  // genuine file is then written to the same path with the same size and time, where that form
  // lies waiting for it.
  EXPECT_EQ(load(), std::make_pair(false, Json("伪造名称")));
  std::string genuine = write_library("正品名称");
  ASSERT_EQ(genuine.size(), forged.size());
  ASSERT_EQ(genuine.substr(0, 65536), forged.substr(0, 65536));
  ASSERT_EQ(genuine.substr(genuine.size() - 65536), forged.substr(forged.size() - 65536));
  fs::last_write_time(file, time);
  EXPECT_EQ(load(), std::make_pair(false, Json("正品名称")));
  // The load before replaced the form with one of the genuine file, so this one may use it and
  // still gives the right name.
  EXPECT_EQ(load(), std::make_pair(true, Json("正品名称")));
}

// The header of a compiled form up to its body's size, as one who crafts a
// file would read it: name, format version, algorithm version, the source's
// stamp and digest.
constexpr size_t kHeaderBytes = 8 + 4 + 4 + ALGORITHM_VERSION.size() + 5 * 8 + 32;

// Skips the 8 bytes of the body's size and the 32 of its digest, which lie between the header and
// the body.
std::string body_of(const std::string& compiled) {
  return compiled.substr(kHeaderBytes + 8 + 32);
}

// `compiled` with `body` in place of its own, its size and digest made to fit.
std::string with_body(const std::string& compiled, const std::string& body) {
  std::string out = compiled.substr(0, kHeaderBytes);
  // The size is written as the machine holds it in memory, in 64 bits. The sizes and counts made
  // here fit the form only if the form uses the same byte order, which a check in the test below
  // would show.
  std::uint64_t size = body.size();
  out.append(reinterpret_cast<const char*>(&size), sizeof size);
  out += sha256(body);
  return out + body;
}

// Overwrites four bytes in place without a check, so at + 4 must not go past the end of the text.
void put_u32(std::string& bytes, size_t at, std::uint32_t value) {
  std::memcpy(bytes.data() + at, &value, sizeof value);
}

// Crafted compiled forms, each with a digest that fits, are refused: a
// forged value no reference file can give, a count larger than the file can
// hold (refused before anything is allocated for it), another format or
// algorithm. A genuine one reads back to its data and writes again to the
// same bytes.
TEST(LocalTrendReferenceCompiled, CraftedFormsAreRefused) {
  TempDir dir;
  fs::path file = dir.write("reference.json", file_text(market(0.3, 12)));
  std::unique_ptr<const data::ReferenceData> original = data::read_reference_file(file);
  const data::FileIdentity source{*regular_file_stamp(file), sha256(*read_file(file))};
  const std::string genuine = data::compiled_form(*original, source);
  std::optional<data::CompiledReference> read = data::read_compiled_form(genuine);
  ASSERT_TRUE(read);
  EXPECT_TRUE(*read->data == *original);
  EXPECT_EQ(read->source, source);
  // Writing the data that were read back gives the same bytes, so nothing is lost on the way and
  // the form does not depend on the order of a hash table or on leftover memory.
  EXPECT_EQ(data::compiled_form(*read->data, read->source), genuine);

  // The changed copy goes through the real writer, which gives it a digest that fits. So the
  // digest cannot be what refuses it: the reader has to look at the values themselves.
  auto forged = [&](const std::function<void(data::ReferenceData&)>& change) {
    data::ReferenceData copy = *original;
    change(copy);
    return data::compiled_form(copy, source);
  };
  const std::string body = body_of(genuine);
  // Where the counts lie in the body: after the two texts, after the ids,
  // before the events and their offsets.
  const size_t codes_at = (1 + 4 + 4) + (1 + 4 + 10);
  // The ids begin after their 4-byte count, and each takes 4 bytes of length plus its text. The
  // two texts before take 9 and 15 bytes, so codes_at is 24; with 13 ids of 11 bytes the
  // securities' count lies at 28 + 13 × 15 = 223.
  size_t securities_at = codes_at + 4;
  for (const std::string& code : original->codes) securities_at += 4 + code.size();
  // Counted from the end, because the securities and volatilities in between have no fixed size.
  // An event takes 38 bytes and an offset 4: for 48 events and 14 offsets, plus the count itself,
  // that is 1824 + 56 + 4 = 1884 bytes before the end. A change of the event layout has to be
  // followed here.
  const size_t events_at = body.size() - 4 * (original->codes.size() + 1) -
                           original->events.size() * (4 + 4 + 8 + 8 + 10 + 4) - 4;
  auto with_count = [&](size_t at, std::uint32_t count) {
    std::string changed = body;
    put_u32(changed, at, count);
    return with_body(genuine, changed);
  };
  // The header starts with 8 bytes of name, 4 of format version and 4 more before the algorithm
  // version's text, hence the offsets 16 and 8. The replacement text should be as long as the real
  // one, or the fields after it would shift.
  std::string other_algorithm = genuine;
  other_algorithm.replace(16, ALGORITHM_VERSION.size(), "trend-life-v0");
  std::string other_format = genuine;
  put_u32(other_format, 8, 2);
  std::string flipped = genuine;
  flipped[flipped.size() - 100] ^= 1;

  struct Case {
    const char* name;
    std::string compiled;
  };
  // Apart from the first case, which leaves the digest wrong on purpose, the changes to data and
  // counts carry a digest that fits. They break what the reader guarantees to later code: finite
  // lengths, a volatility that agrees with the file's own value, a latest entry that really is the
  // latest, events of one id in file order. An amplitude may be NaN, which stands for no number,
  // but not infinite.
  const Case cases[] = {
      {"a forged byte, its digest not fitted", flipped},
      {"an infinite trend length",
       forged([](data::ReferenceData& d) { d.events[0].trading_days = INFINITY; })},
      {"an infinite amplitude",
       forged([](data::ReferenceData& d) { d.events[3].amplitude_pct = -INFINITY; })},
      {"a volatility other than the file's value",
       forged([](data::ReferenceData& d) { d.volatility_of_code[1].value = kNaN; })},
      {"a volatility without a number",
       forged([](data::ReferenceData& d) { d.volatility_of_code[1].file_value = "0.3"; })},
      {"a name that is no UTF-8",
       forged([](data::ReferenceData& d) { d.securities[0].name = "\xC3\x28"; })},
      {"a latest entry that is not the latest",
       forged([](data::ReferenceData& d) { d.security_of_code[0] = 1; })},
      {"events out of file order",
       forged([](data::ReferenceData& d) { std::swap(d.events[0].order, d.events[1].order); })},
      {"an empty dataset version", forged([](data::ReferenceData& d) { d.dataset_version = ""; })},
      {"4 thousand million ids", with_count(codes_at, UINT32_MAX)},
      {"4 thousand million securities", with_count(securities_at, UINT32_MAX)},
      {"4 thousand million events", with_count(events_at, UINT32_MAX)},
      {"one id more than there are", with_count(codes_at, original->codes.size() + 1)},
      {"another algorithm version", other_algorithm},
      {"another format version", other_format},
      {"cut short", genuine.substr(0, genuine.size() - 1)},
      {"empty", ""},
  };
  ASSERT_EQ(data::read_compiled_form(with_count(codes_at, original->codes.size()))->data->codes,
            original->codes);  // the counts lie where the cases change them
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(data::read_compiled_form(c.compiled));
    // A generous limit: a reader that believed a count of about 4 thousand million and worked
    // through it would be far slower.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  }
}

#ifndef _WIN32
// A FIFO in place of the compiled form is not opened for reading, which
// would hang the load (and the lock it holds) until someone writes to it.
TEST(LocalTrendReferenceCompiled, FifoInPlaceOfTheCompiledFormDoesNotHang) {
  TempDir dir;
  fs::path file = dir.write("reference.json", file_text(market(0.3, 12)));
  fs::path folder = dir.path() / "compiled";
  // The folder is made beforehand, as the FIFO has to be in place under the form's name before the
  // first load.
  fs::create_directories(folder);
  fs::path fifo = folder / data::compiled_file_name(file);
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Loads on another thread so that the test can give up waiting. Destroying or asking this future
  // blocks until the load is over, so a hanging load must be set free first.
  auto loading = std::async(std::launch::async, [&] {
    LocalTrendReference reference(file, folder);
    return reference.load_report();
  });
  if (loading.wait_for(10s) != std::future_status::ready) {
    ADD_FAILURE() << "the load hangs on the FIFO";
    // Opening the writing end and closing it again gives a waiting reader the end of the file.
    // Without blocking, the open fails at once if nobody is reading, so the test itself cannot
    // hang here.
    int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);  // lets it go on
    if (writer >= 0) ::close(writer);
  }
  LocalTrendReference::LoadReport report = loading.get();
  EXPECT_TRUE(report.ready) << report.error;
  EXPECT_FALSE(report.from_compiled);
}
#endif

// A hand-made market: which securities become peers, in which order, and
// which events they bring.
class LocalTrendReferenceDocument : public ::testing::Test {
 protected:
  // Rebuilds the market for each test, placed around the volatility of the 400-bar walk, so that
  // the distances to the target are the small steps chosen here whatever prices the walk gave.
  void SetUp() override {
    rows_ = walk_bars(400);
    double v = volatility_of(rows_);
    Json securities = Json::array({security(kTarget, "I1")});
    Json vol{{kTarget, v}};
    // Adds a security together with its volatility. The value is a Json so that NaN, true and text
    // can be stored as a file might hold them.
    auto add = [&](const std::string& id, const Json& industry, Json value,
                   const Json& special = nullptr) {
      securities.push_back(security(id, industry, special));
      vol[id] = std::move(value);
    };
    // Ten ordinary same-industry peers at growing distance; 100002 and
    // 100003 tie and go by id, 100003 listed first.
    for (int i : {1, 3, 2, 4, 5, 6, 7, 8, 9}) {
      add("XSHE:10000" + std::to_string(i), "I1", v + 0.01 * (i == 3 ? 2 : i));
    }
    add("XSHE:100010", "I1", kNaN);                       // a candidate, sorted last
    add("XSHE:100011", "I1", true);                       // true counts as 1
    add("XSHE:100012", "I1", v, "ST");                    // never a peer
    add("XSHE:100013", "I1", v + 0.001, "normal");        // ordinary: the closest peer
    add("XSHE:100014", "I1", "0.3");                      // text: no volatility
    add("XSHE:100015", "I2", v);                          // other industry
    securities.push_back(security("XSHE:100016", "I1"));  // no volatility entry
    Json events = Json::array();
    // The nine peers bring six events for each level and direction, 54 to a pool. The other three
    // peers, 100010, 100011 and 100013, have none, so a peer without history must still be listed.
    for (int i = 1; i <= 9; ++i) {
      std::string id = "XSHE:10000" + std::to_string(i);
      for (const char* level : {"short", "medium"}) {
        for (const char* direction : {"up", "down"}) {
          for (int k = 0; k < 6; ++k) {
            events.push_back(event(id, level, direction, "2015-06-01", 3 + i + k, 2.0 + k));
          }
        }
      }
    }
    // 100001 brings extra history; only some of it counts by date.
    for (const char* direction : {"up", "down"}) {
      // Of the four, the one without a date and the one on the last bar's date count. The date
      // followed by T1 is equal in its first ten bytes but longer, so it sorts after the date and
      // is left out, as is the one of 2099; comparing ten bytes alone would let it in.
      events.push_back(event("XSHE:100001", "short", direction, nullptr, 40, 30.0));
      events.push_back(event("XSHE:100001", "short", direction, date_of(399), 41, 31.0));
      events.push_back(event("XSHE:100001", "short", direction, date_of(399) + "T1", 42, 32.0));
      events.push_back(event("XSHE:100001", "short", direction, "2099-01-01", 43, 33.0));
    }
    events.push_back(event("XSHE:100015", "short", "up", nullptr, 50, 50.0));  // not a peer
    events.push_back(event(kTarget, "short", "up", nullptr, 50, 50.0));        // itself
    file_ = reference(securities, events, vol);
    path_ = dir_.write("reference.json", file_text(file_));
  }

  // The pool as the rules give it, from the file's own records.
  std::vector<TrendEvent> expected_pool(const Json& peers, const Json& level_entry) {
    std::set<std::string> ids;
    for (const Json& peer : peers) ids.insert(peer["stock_code"].get<std::string>());
    std::vector<TrendEvent> pool;
    for (const Json& record : file_["events"]) {
      // A missing date becomes the empty text, which sorts before every date, so such an event
      // passes the comparison below.
      std::string confirmation = record["confirmation_date"].is_null()
                                     ? ""
                                     : record["confirmation_date"].get<std::string>();
      if (!ids.contains(record["stock_code"].get<std::string>())) continue;
      if (confirmation > date_of(399)) continue;
      if (record["level"] != level_entry["level"] ||
          record["direction"] != level_entry["direction"])
        continue;
      pool.push_back(*event_from_dict(record));
    }
    return pool;
  }

  TempDir dir_;
  Json rows_;
  Json file_;
  fs::path path_;
};

TEST_F(LocalTrendReferenceDocument, PeersLevelsAndMembers) {
  LocalTrendReference reference(path_);
  Json doc = reference.analyze(kTarget, rows_);
  std::vector<std::string> keys;
  for (const auto& [key, value] : doc.items()) keys.push_back(key);
  EXPECT_THAT(
      keys, ::testing::ElementsAre(
                "security_id", "code", "name", "data_date", "dataset_version", "reference_date",
                "calculation_mode", "algorithm_version", "peer_rule_version", "statistics_version",
                "adjustment", "industry_code", "industry_name", "peer_scope", "peer_scope_label",
                "candidate_count", "peer_count", "peers", "levels", "disclaimer", "cached"));
  EXPECT_EQ(doc["code"], "600000");
  EXPECT_EQ(doc["name"], "名称" + kTarget);
  EXPECT_EQ(doc["data_date"], date_of(399));
  EXPECT_EQ(doc["reference_date"], "2024-05-31");
  EXPECT_EQ(doc["industry_code"], "I1");
  EXPECT_EQ(doc["industry_name"], nullptr);
  EXPECT_EQ(doc["peer_scope"], "same_industry");
  EXPECT_EQ(doc["peer_scope_label"], "同一行业、波动率相近");
  // The nine numbered peers plus 100010, 100011 and 100013. Left out are the target itself, the ST
  // security, the one with a text for volatility, the one without an entry and the one of another
  // industry.
  EXPECT_EQ(doc["candidate_count"], 12);
  EXPECT_EQ(doc["peer_count"], 12);

  // Nearest first: 100013 at 0.001, then steps of 0.01, where 100002 and 100003 tie at 0.02 and go
  // by id although the file lists them the other way round. The true value counts as 1 and is
  // further away than 0.09, and NaN comes last.
  std::vector<std::string> order;
  for (const Json& peer : doc["peers"]) order.push_back(peer["stock_code"]);
  EXPECT_THAT(order,
              ::testing::ElementsAre("XSHE:100013", "XSHE:100001", "XSHE:100002", "XSHE:100003",
                                     "XSHE:100004", "XSHE:100005", "XSHE:100006", "XSHE:100007",
                                     "XSHE:100008", "XSHE:100009", "XSHE:100011", "XSHE:100010"));
  // The document shows the volatility as the file has it, here true, while the distance is worked
  // out with its number 1.
  EXPECT_EQ(doc["peers"][10]["volatility_60"], true);
  EXPECT_TRUE(std::isnan(doc["peers"][11]["volatility_60"].get<double>()));
  EXPECT_TRUE(std::isnan(doc["peers"][11]["distance"].get<double>()));
  EXPECT_DOUBLE_EQ(doc["peers"][10]["distance"], std::abs(1.0 - volatility_of(rows_)));

  ASSERT_EQ(doc["levels"].size(), 2u);
  std::vector<DailyBar> bars = prepare_daily_bars(rows_);
  for (size_t level = 0; level < 2; ++level) {
    const Json& entry = doc["levels"][level];
    ASSERT_EQ(entry["state"], "ready");
    // The trend to be compared is the last one detected; it has to be still running, or the level
    // would not be ready.
    TrendEvent current = detect_trends(kTarget, bars, DEFAULT_CONFIGS[level]).back();
    ASSERT_EQ(current.status, TrendStatus::kOngoing);
    Json expected = current.to_dict();
    expected["state"] = "ready";
    std::vector<TrendEvent> pool = expected_pool(doc["peers"], entry);
    expected["statistics"] = analyze_against_history(current, std::span<const TrendEvent>(pool));
    size_t from_first = 0;
    // 100001 has the largest share in both pools, alone in the short one and level with the other
    // eight in the medium one, so counting its events is enough to get the maximum.
    for (const TrendEvent& e : pool) from_first += e.stock_code == "XSHE:100001";
    expected["max_single_peer_share"] = double(from_first) / double(pool.size());
    EXPECT_EQ(entry, expected);
  }
  // The extra events of 100001: the undated one and the one on the data date.
  EXPECT_EQ(doc["levels"][0]["max_single_peer_share"], 8.0 / (9 * 6 + 2));
}

TEST_F(LocalTrendReferenceDocument, NineSameIndustryCandidatesFallBackToTheMarket) {
  Json file = file_;
  // Without a volatility these three are no candidates any more. That leaves nine in the industry,
  // one below the ten needed, which is just enough to bring on the fallback.
  for (const char* id : {"XSHE:100013", "XSHE:100010", "XSHE:100011"}) {
    file["volatility_60"].erase(id);
  }
  // One more security of another industry, listed twice.
  file["securities"].push_back(security("XSHE:100020", "I9"));
  file["securities"].push_back(security("XSHE:100020", "I9"));
  file["volatility_60"]["XSHE:100020"] = 0.2;
  LocalTrendReference reference(dir_.write("fallback.json", file_text(file)));
  Json doc = reference.analyze(kTarget, rows_);
  EXPECT_EQ(doc["peer_scope"], "market_volatility_fallback");
  EXPECT_EQ(doc["peer_scope_label"], "本行业样本不足，采用跨行业波动率相近备用参考");
  EXPECT_EQ(doc["disclaimer"],
            "本行业样本不足，当前为跨行业波动率相近备用参考；历史分位仅表示样本中的相对位置。");
  // Nine in the industry, 100015 of I2, and both entries of 100020.
  EXPECT_EQ(doc["candidate_count"], 12);
  EXPECT_EQ(doc["peers"].size(), 12u);
  // Candidates and listed peers count entries, so the security listed twice counts twice there,
  // while peer_count counts different securities. The ST security stays out of the wider market
  // too.
  EXPECT_EQ(doc["peer_count"], 11);
}

TEST_F(LocalTrendReferenceDocument, TooFewDistinctPeersFail) {
  Json file = file_;
  Json securities = Json::array({security(kTarget, "I1")});
  // Twelve entries, but two different ids: the least number of peers is checked on securities, and
  // the error names 2, not 12.
  for (int i = 0; i < 12; ++i)
    securities.push_back(security(i < 6 ? "XSHE:100001" : "XSHE:100002", "I1"));
  file["securities"] = securities;
  LocalTrendReference reference(dir_.write("few.json", file_text(file)));
  EXPECT_EQ(message_of(reference, rows_), "本地参考库有效同行仅2只，少于10只");
}

TEST_F(LocalTrendReferenceDocument, AnalysisFailures) {
  LocalTrendReference reference(path_);
  Json duplicated = walk_bars(240);
  // Appends the first 60 rows again: 300 rows but 240 dates, so the limit of 250 must be applied
  // after repeated dates have been merged.
  for (int i = 0; i < 60; ++i) duplicated.push_back(duplicated[i]);
  struct Case {
    const char* name;
    Json rows;
    std::string id;
    std::string error;
  };
  const Case cases[] = {
      {"249 bars", walk_bars(249), kTarget, "当前股票日K不足250条"},
      {"300 rows on 240 dates", duplicated, kTarget, "当前股票日K不足250条"},
      {"bars not an array", Json::object(), kTarget, "当前股票日K不足250条"},
      {"unknown security", walk_bars(300), "XSHG:688888", "本地参考库暂未覆盖该股票"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(message_of(reference, c.rows, c.id), c.error);
  }
  // Exactly 250 bars are enough, the other side of the 249 that failed above.
  EXPECT_EQ(reference.analyze(kTarget, walk_bars(250))["cached"], false);
}

TEST_F(LocalTrendReferenceDocument, LevelWithoutRunningTrendIsDataInsufficient) {
  LocalTrendReference reference(path_);
  // One level without a running trend does not fail the analysis. That level's entry is cut down
  // to its name, label and state, while the other is worked out as usual.
  Json doc = reference.analyze(kTarget, swing_bars(300));
  EXPECT_EQ(doc["levels"][0]["state"], "ready");
  EXPECT_EQ(doc["levels"][1],
            (Json{{"level", "medium"}, {"level_label", "中期"}, {"state", "data_insufficient"}}));
}

// The signature is the number of bars and the last close with 12 significant digits, written as
// printf's %.12g does: trailing zeros dropped, and an exponent below 0.0001 or from 13 digits
// before the point. So 12.34567890126 is rounded to 12.3456789013.
TEST(LocalTrendReferenceCache, BarSignature) {
  EXPECT_EQ(LocalTrendReference::bar_signature(1250, 1725.3), "1250:1725.3");
  EXPECT_EQ(LocalTrendReference::bar_signature(300, 10.50), "300:10.5");
  EXPECT_EQ(LocalTrendReference::bar_signature(300, 0.00001), "300:1e-05");
  EXPECT_EQ(LocalTrendReference::bar_signature(300, 0.0001), "300:0.0001");
  EXPECT_EQ(LocalTrendReference::bar_signature(300, 123456789012.0), "300:123456789012");
  EXPECT_EQ(LocalTrendReference::bar_signature(300, 1234567890123.0), "300:1.23456789012e+12");
  EXPECT_EQ(LocalTrendReference::bar_signature(300, 12.34567890126), "300:12.3456789013");
}

TEST_F(LocalTrendReferenceDocument, RepeatedBarsAnswerFromTheCache) {
  LocalTrendReference reference(path_);
  // Replaces the last of the 400 bars and keeps its date, so the number of bars stays the same and
  // the close alone decides the signature.
  auto with_last_close = [&](double close) {
    Json rows = rows_;
    rows.back() = bar(399, close);
    return rows;
  };
  Json first = reference.analyze(kTarget, with_last_close(12.3456789012));
  EXPECT_EQ(first["cached"], false);
  Json again = reference.analyze(kTarget, with_last_close(12.3456789012));
  EXPECT_EQ(again["cached"], true);
  again["cached"] = false;
  EXPECT_EQ(file_text(again), file_text(first));  // NaN, so compared as text

  // Same number of bars and same last close, so the signature is the same and the stored answer is
  // given although bar 100 differs. This fixes what the cache looks at: whoever changes earlier
  // bars alone gets the earlier result.
  Json earlier_changed = with_last_close(12.3456789012);
  earlier_changed[100] = bar(100, 55.0);
  struct Case {
    const char* name;
    Json rows;
    bool cached;
  };
  // 12.34567890124 is rounded to the same 12 digits as the first close and meets its entry, while
  // 12.3456789013 differs in the 12th. The last case keeps the close but has 401 bars, which is
  // enough for a new signature.
  const Case cases[] = {
      {"13th digit differs", with_last_close(12.34567890124), true},
      {"only an earlier bar differs", earlier_changed, true},
      {"12th digit differs", with_last_close(12.3456789013), false},
      {"one bar more",
       [&] {
         Json rows = with_last_close(12.3456789012);
         rows.push_back(bar(400, 12.3456789012));
         return rows;
       }(),
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(reference.analyze(kTarget, c.rows)["cached"], c.cached);
  }
}

TEST_F(LocalTrendReferenceDocument, ConcurrentAnalysesAgree) {
  // The walks have 400, 300 and 500 bars, so their signatures differ and no input can be answered
  // with the result of another.
  const std::vector<Json> inputs = {rows_, walk_bars(300, 11), walk_bars(500, 12)};
  std::vector<Json> expected;
  {
    LocalTrendReference sequential(path_);
    for (const Json& rows : inputs) expected.push_back(sequential.analyze(kTarget, rows));
  }
  LocalTrendReference shared(path_);  // loaded by whichever thread comes first
  // The outer vector gets its full size before the threads start and each thread appends to its
  // own element, so the results need no lock. Starting at input t makes the threads ask for
  // different inputs at the same moment.
  constexpr int kThreads = 8;
  std::vector<std::vector<Json>> results(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 3; ++round) {
        for (size_t i = 0; i < inputs.size(); ++i) {
          results[t].push_back(shared.analyze(kTarget, inputs[(i + t) % inputs.size()]));
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) {
    for (size_t k = 0; k < results[t].size(); ++k) {
      Json result = results[t][k];
      // Which thread finds an answer in the cache depends on timing, so the flag is set to the
      // value it has in the expected documents, each of which was a first use.
      result["cached"] = false;
      // Result k is round k / 3 and input i = k % 3, and whole rounds drop out modulo 3. For
      // thread 2 and k = 4 that is round 1, i = 1: it asked for input (1 + 2) % 3 = 0, and (4 + 2)
      // % 3 is 0 too. Compared as text because the peers include a NaN, which does not equal
      // itself.
      EXPECT_EQ(file_text(result), file_text(expected[(k + t) % inputs.size()]));
    }
  }
}

}  // namespace
}  // namespace corvanel
