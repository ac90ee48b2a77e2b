// The sample cloud as its clients meet it: the real binary on a loopback
// port, spoken to over real HTTP.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "core/files.h"
#include "core/json.h"
#include "market/cloud_market_gateway.h"
#include "testing/temporary_folder.h"
#include "testing/trend_reference.h"

namespace corvanel {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

// Starts the built sample cloud as a child process and checks its answers over real HTTP. A
// process object takes the port from the first line the child prints, `fetch` opens a new
// connection for each request, and `data_of` unwraps a success envelope for the tests to inspect.
// Tests on the first fixture share one process and leave its state alone; those that need other
// options, faults, session control or a stop start their own. Prices are compared as whole cents,
// so bars of different periods can be matched exactly. The last fixture adds a trend reference and
// also puts a gateway in front of the cloud.
const std::string kBinary = std::string(CORVANEL_BUILD_DIR) + "/bin/corvanel-sample-cloud";
// Passed to the child as its data date, so expected stamps do not depend on the clock. The first
// two days of this March are a weekend, which leaves both its week and its month with a single
// weekday so far.
const std::string kToday = "2025-03-03";  // a Monday

// The binary, started with `args`; stopped with SIGTERM when it goes.
class SampleCloudProcess {
 public:
  // Takes its arguments by value because execv wants mutable `char*`, which each copied string's
  // `data()` gives. Returns once the child has printed a line, closed its output or stayed silent
  // for ten seconds, so a test can use `port()` right away.
  explicit SampleCloudProcess(std::vector<std::string> args) {
    int out[2];
    if (pipe(out) != 0) throw std::runtime_error("pipe");
    pid_ = fork();
    if (pid_ == 0) {
      // Set before execv, which keeps the setting for an ordinary binary, so the signal reaches
      // the server itself.
      prctl(PR_SET_PDEATHSIG, SIGTERM);  // never outlive a test that crashed
      dup2(out[1], STDOUT_FILENO);
      // Standard output now holds the write end; closing both originals leaves the child no spare
      // copy that could keep the pipe open.
      close(out[0]);
      close(out[1]);
      std::vector<char*> argv{const_cast<char*>(kBinary.c_str())};
      for (std::string& arg : args) argv.push_back(arg.data());
      // execv finds the end of the argument list by this null pointer.
      argv.push_back(nullptr);
      execv(kBinary.c_str(), argv.data());
      // Reached when execv fails. `_exit` skips the exit handlers and the buffered output copied
      // from the test process; `stop` then reports 127.
      _exit(127);
    }
    // While the parent holds a write end the pipe cannot reach end of file, and a child that exits
    // without printing would cost `read_line` its full ten seconds.
    close(out[1]);
    stdout_ = out[0];
    first_line_ = read_line();
  }
  // The check on `pid_` matters after an explicit `stop` or a failed fork: it is -1 then, and
  // `kill(-1, ...)` would signal every process the user may signal.
  ~SampleCloudProcess() {
    if (pid_ > 0) stop(SIGTERM);
    if (stdout_ >= 0) close(stdout_);
  }

  const std::string& first_line() const { return first_line_; }
  unsigned short port() const {
    return static_cast<unsigned short>(std::stoi(first_line_.substr(first_line_.rfind(':') + 1)));
  }

  // The exit status, or -1 when it did not exit normally.
  int stop(int signal_number) {
    // A child that has already exited stays waitable, so the signal changes nothing and waitpid
    // still returns the status it exited with. The bad-option test depends on this.
    kill(pid_, signal_number);
    int status = 0;
    waitpid(pid_, &status, 0);
    // The child is reaped and its id may be reused, so the destructor must not signal it again.
    pid_ = -1;
    // Death by the signal itself gives -1, which sets it apart from a process that caught the
    // signal and exited with 0.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  // Reads byte by byte so that nothing after the newline is consumed. The ten seconds apply to
  // each byte; on a timeout or end of file the text so far is returned, which is empty for a child
  // that printed nothing.
  std::string read_line() {
    std::string line;
    char c;
    pollfd poller{stdout_, POLLIN, 0};
    while (poll(&poller, 1, 10000) > 0 && read(stdout_, &c, 1) == 1 && c != '\n') line += c;
    return line;
  }

  // -1 while there is no child to signal: before the fork, after a failed one and after `stop`.
  pid_t pid_ = -1;
  // The pipe's read end, owned here and closed by the destructor after the child has been stopped.
  int stdout_ = -1;
  std::string first_line_;
};

// The defaults stand for a connection that closed without a complete response: `replied` is false
// and the status is 0.
struct Reply {
  bool replied = false;
  int status = 0;
  std::string content_type;
  std::string body;
};

// Makes one blocking request on a connection of its own, as the server answers one request per
// connection. Failing to connect or to send throws and fails the test; an error while reading
// gives a default Reply instead, which is how a dropped connection shows up. There is no timeout.
Reply fetch(unsigned short port, const std::string& target, const std::string& authorization = "",
            http::verb method = http::verb::get) {
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  socket.connect({asio::ip::address_v4::loopback(), port});
  http::request<http::empty_body> request{method, target, 11};
  request.set(http::field::host, "127.0.0.1");
  request.set(http::field::accept, "application/json");
  if (!authorization.empty()) request.set(http::field::authorization, authorization);
  http::write(socket, request);
  beast::flat_buffer buffer;
  http::response<http::string_body> response;
  beast::error_code error;
  http::read(socket, buffer, response, error);
  if (error) return {};
  return {true, static_cast<int>(response.result_int()),
          std::string(response[http::field::content_type]), response.body()};
}

// A body that does not parse is recorded as a failure, with the body in the message, and a default
// Json is returned.
Json parse_or_fail(const std::string& body) {
  std::optional<Json> parsed = parse_json(body);
  EXPECT_TRUE(parsed.has_value()) << body;
  return parsed.value_or(Json());
}

// The envelope's `data`, after checking that the answer is a success.
Json data_of(const Reply& reply) {
  // Checks with EXPECT because the ASSERT macros work only in functions that return void. A failed
  // check therefore does not stop the caller.
  EXPECT_TRUE(reply.replied);
  EXPECT_EQ(reply.status, 200) << reply.body;
  Json envelope = parse_or_fail(reply.body);
  EXPECT_EQ(envelope.value("api_version", ""), "v1");
  EXPECT_TRUE(envelope["error"].is_null());
  return envelope["data"];
}

// One process serves every test of this fixture, started without `--control`. A test that needs
// faults, a partial session or a stopped server must start its own process, or it would disturb
// the others.
class SampleCloudTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { cloud_ = new SampleCloudProcess({"--today", kToday}); }
  static void TearDownTestSuite() { delete cloud_; }
  static Reply get(const std::string& target) { return fetch(cloud_->port(), target); }
  // `query` goes into the target as it stands, so callers must percent-encode it themselves.
  static Json kline(const std::string& id, const std::string& query) {
    return data_of(get("/api/v1/market/kline/" + id + "?" + query));
  }
  static SampleCloudProcess* cloud_;
};
SampleCloudProcess* SampleCloudTest::cloud_ = nullptr;

// Turns a price string into whole cents so that comparisons are exact. The pattern demands two
// decimals, no sign and no leading zeros: "0.29" passes, "00.29" and "0.3" fail. Rounding is
// needed because 0.29 * 100 is slightly below 29 in floating point, and a plain cast would give
// 28.
long long cents(const Json& text) {
  static const std::regex decimal("(0|[1-9][0-9]*)\\.[0-9]{2}");
  std::string value = text.get<std::string>();
  EXPECT_TRUE(std::regex_match(value, decimal)) << value;
  return std::llround(std::stod(value) * 100);
}

// Volumes arrive as JSON strings too, but as whole numbers without decimals.
long long shares(const Json& text) {
  return std::stoll(text.get<std::string>());
}

// `amount` is in cents, so shares times a price in cents bounds it directly. With 200 shares
// between 10.00 and 10.50 it must lie from 200000 to 210000, that is "2000.00" to "2100.00". A bar
// without volume must have a zero amount.
void expect_sound_bar(const Json& bar) {
  long long open = cents(bar["open"]), high = cents(bar["high"]);
  long long low = cents(bar["low"]), close = cents(bar["close"]);
  long long volume = shares(bar["volume"]), amount = cents(bar["amount"]);
  EXPECT_GT(low, 0) << bar.dump();
  EXPECT_LE(low, std::min(open, close)) << bar.dump();
  EXPECT_GE(high, std::max(open, close)) << bar.dump();
  EXPECT_EQ(volume % 100, 0) << bar.dump();
  EXPECT_GE(amount, volume * low) << bar.dump();
  EXPECT_LE(amount, volume * high) << bar.dump();
}

// Minute bars are identified by `bar_time`, longer ones by `trade_date`. Both are fixed-width with
// the year first, so comparing two stamps of the same kind as text orders them by time.
std::string stamp_of(const Json& bar) {
  return bar["bar_time"].is_string() ? bar["bar_time"].get<std::string>()
                                     : bar["trade_date"].get<std::string>();
}

TEST_F(SampleCloudTest, PrintsItsBaseUrlFirst) {
  // `port()` ignores text after the digits, so rebuilding the URL from it also catches a trailing
  // slash or other extra characters.
  EXPECT_EQ(cloud_->first_line(), "http://127.0.0.1:" + std::to_string(cloud_->port()));
}

TEST_F(SampleCloudTest, FailuresCarryTheErrorEnvelope) {
  struct Case {
    std::string target;
    int status;
    std::string code;
  };
  // The limits 0, 2001 and 51 lie just outside the accepted ranges. An id without its exchange is
  // malformed and gives 400, while a well-formed id that the market does not hold gives 404.
  const std::vector<Case> cases = {
      {"/api/v1/nothing", 404, "NOT_FOUND"},
      {"/api/v1/market/kline/600519?period=1d", 400, "INVALID_SECURITY_ID"},
      {"/api/v1/market/kline/XSHG:600000", 404, "SECURITY_NOT_FOUND"},
      {"/api/v1/market/kline/XSHG:600519?period=2d", 400, "INVALID_PERIOD"},
      {"/api/v1/market/kline/XSHG:600519?limit=0", 400, "INVALID_PARAMETER"},
      {"/api/v1/market/kline/XSHG:600519?limit=2001", 400, "INVALID_PARAMETER"},
      {"/api/v1/market/kline/XSHG:600519?limit=abc", 400, "INVALID_PARAMETER"},
      {"/api/v1/market/kline/XSHG:600519?before=yesterday", 400, "INVALID_PARAMETER"},
      {"/api/v1/securities/search?limit=5", 400, "INVALID_PARAMETER"},
      {"/api/v1/securities/search?q=600519&limit=51", 400, "INVALID_PARAMETER"},
  };
  // The checks do not abort the loop, so one run reports every failing target by name.
  for (const Case& c : cases) {
    Reply reply = get(c.target);
    EXPECT_EQ(reply.status, c.status) << c.target;
    Json envelope = parse_or_fail(reply.body);
    EXPECT_EQ(envelope["api_version"], "v1") << c.target;
    EXPECT_TRUE(envelope["data"].is_null()) << c.target;
    EXPECT_EQ(envelope["error"]["code"], c.code) << c.target;
    EXPECT_FALSE(envelope["error"]["message"].get<std::string>().empty()) << c.target;
    EXPECT_TRUE(envelope["error"]["retryable"].is_boolean()) << c.target;
    EXPECT_TRUE(envelope["request_id"].is_string()) << c.target;
  }
  Reply post = fetch(cloud_->port(), "/api/v1/meta", "", http::verb::post);
  EXPECT_EQ(post.status, 405);
}

TEST_F(SampleCloudTest, StatusAndMetaNameTheSampleSource) {
  Json status = data_of(get("/api/v1/data/status"));
  EXPECT_EQ(status["source"], "示例数据（非真实行情）");
  EXPECT_EQ(status["latest_trade_date"], kToday);
  // A lower bound, so adding securities to the sample market does not break the test.
  EXPECT_GE(status["security_count"].get<int>(), 300);
  Json meta = data_of(get("/api/v1/meta"));
  EXPECT_EQ(meta["api_version"], "v1");
  // One entry for each period the K-line endpoint accepts, from 1m to 1mo.
  EXPECT_EQ(meta["periods"].size(), 8u);
}

TEST_F(SampleCloudTest, DailyPagesCoverTenYearsAscendingWithoutRepeats) {
  std::vector<Json> bars;
  std::string before;
  // About 2500 bars in pages of 700 take four rounds. The cap of ten ends the loop if `has_more`
  // were never to turn false.
  for (int page = 0; page < 10; ++page) {
    Json data =
        kline("XSHG:600519", "period=1d&limit=700" + (before.empty() ? "" : "&before=" + before));
    ASSERT_FALSE(data["items"].empty());
    // Each page is older than those before it, so it goes in front to keep the whole series
    // ascending.
    bars.insert(bars.begin(), data["items"].begin(), data["items"].end());
    if (!data["has_more"].get<bool>()) break;
    // Items ascend, so the first is the oldest. `before` excludes its own date, which makes the
    // next page end one bar earlier, with neither a repeat nor a gap.
    before = data["items"][0]["trade_date"];
  }
  EXPECT_EQ(stamp_of(bars.front()) >= "2015-03-03", true);
  // The series may begin up to a week after the ten-year mark, since that day need not be a
  // trading day.
  EXPECT_LE(stamp_of(bars.front()), "2015-03-10");
  EXPECT_EQ(stamp_of(bars.back()), kToday);
  EXPECT_GT(bars.size(), 2480u);  // about 252 trading days a year
  EXPECT_LT(bars.size(), 2560u);
  for (size_t i = 0; i < bars.size(); ++i) {
    expect_sound_bar(bars[i]);
    if (i > 0) {
      // A strict comparison catches a bar repeated at the join of two pages as well as a wrong
      // order.
      ASSERT_LT(stamp_of(bars[i - 1]), stamp_of(bars[i]));
    }
  }
  // One large page is the same series as the small pages.
  Json whole = kline("XSHG:600519", "period=1d&limit=2000");
  EXPECT_TRUE(whole["has_more"].get<bool>());
  ASSERT_EQ(whole["items"].size(), 2000u);
  // The large page holds the latest 2000 bars, so its first one sits 2000 from the end of the
  // joined series: with 2520 bars, at index 520.
  EXPECT_EQ(whole["items"][0], bars[bars.size() - 2000]);
  EXPECT_EQ(whole["quality_report"]["status"], "validated");
}

// Builds the expected stamps of one full day, each being the end of its bar. Width 60 gives 10:30,
// 11:30, 14:00 and 15:00; width 1 gives 240 stamps from 09:31 to 15:00 with the lunch break left
// out. `width` must divide 120, or the last bar of a session would be missing.
std::vector<std::string> trading_minutes(int width) {
  std::vector<std::string> stamps;
  for (int session_start : {9 * 60 + 30, 13 * 60}) {
    for (int minute = width; minute <= 120; minute += width) {
      // Minutes since midnight: 570 for 09:30 plus 5 is 575, printed as 09:35.
      int clock = session_start + minute;
      char text[40];
      std::snprintf(text, sizeof text, "%sT%02d:%02d:00+08:00", kToday.c_str(), clock / 60,
                    clock % 60);
      stamps.push_back(text);
    }
  }
  return stamps;
}

// Open of the first, close of the last, the extremes and the sums.
std::vector<long long> merged(const std::vector<Json>& bars) {
  // `bars` must not be empty and must ascend, since the open comes from the front and the close
  // from the back. The result has the same order as that of `values`, so the two can be compared
  // directly.
  long long high = 0, low = LLONG_MAX, volume = 0;
  for (const Json& bar : bars) {
    high = std::max(high, cents(bar["high"]));
    low = std::min(low, cents(bar["low"]));
    volume += shares(bar["volume"]);
  }
  return {cents(bars.front()["open"]), high, low, cents(bars.back()["close"]), volume};
}

// Leaves out `amount`, so comparisons with `merged` do not cover it.
std::vector<long long> values(const Json& bar) {
  return {cents(bar["open"]), cents(bar["high"]), cents(bar["low"]), cents(bar["close"]),
          shares(bar["volume"])};
}

TEST_F(SampleCloudTest, MinuteBarsFillTradingHoursAndAddUpToTheirDay) {
  // 240 bars are exactly one full day, so the page holds no bar of the day before.
  Json one = kline("XSHG:600519", "period=1m&limit=240");
  std::vector<Json> minutes(one["items"].begin(), one["items"].end());
  ASSERT_EQ(minutes.size(), 240u);
  std::vector<std::string> stamps;
  for (const Json& bar : minutes) {
    stamps.push_back(bar["bar_time"]);
    EXPECT_EQ(bar["trade_date"], kToday);
    expect_sound_bar(bar);
  }
  EXPECT_EQ(stamps, trading_minutes(1));
  EXPECT_EQ(merged(minutes), values(kline("XSHG:600519", "period=1d&limit=1")["items"][0]));

  for (int width : {5, 15, 30, 60}) {
    Json wide = kline("XSHG:600519",
                      "period=" + std::to_string(width) + "m&limit=" + std::to_string(240 / width));
    ASSERT_EQ(wide["items"].size(), static_cast<size_t>(240 / width));
    for (size_t i = 0; i < wide["items"].size(); ++i) {
      const Json& bar = wide["items"][i];
      EXPECT_EQ(bar["bar_time"], trading_minutes(width)[i]);
      // Takes the minutes that make up bar `i`. For width 15 and `i` 1 these are indexes 15 to 29,
      // stamped 09:46 to 10:00, and the wide bar is stamped 10:00. As each width divides 120, no
      // slice spans the lunch break.
      std::vector<Json> part(minutes.begin() + i * width, minutes.begin() + (i + 1) * width);
      EXPECT_EQ(values(bar), merged(part)) << width << "m " << bar["bar_time"];
    }
  }
  // Paging by a full stamp stays within the minutes.
  Json earlier = kline("XSHG:600519", "period=5m&limit=3&before=" + kToday + "T09:50:00%2B08:00");
  // The bar stamped 09:50 itself is excluded, leaving 09:35, 09:40 and 09:45. These are the first
  // three of the day, so `has_more` below must refer to the minutes of earlier days. The plus sign
  // of the offset is sent as %2B because a bare one in a query can be read as a space.
  ASSERT_EQ(earlier["items"].size(), 3u);
  EXPECT_EQ(earlier["items"][2]["bar_time"], kToday + "T09:45:00+08:00");
  EXPECT_TRUE(earlier["has_more"].get<bool>());
}

TEST_F(SampleCloudTest, WeeksAndMonthsAreMadeOfTheirDays) {
  // Sixty trading days reach back well past the start of the last week and the last month.
  Json days = kline("XSHE:300750", "period=1d&limit=60");
  struct Case {
    std::string period;
    std::string group_start;  // the first day of the last group
  };
  for (const Case& c : {Case{"1w", "2025-03-03"}, Case{"1mo", "2025-03-01"}}) {
    Json groups = kline("XSHE:300750", "period=" + c.period + "&limit=2");
    ASSERT_EQ(groups["items"].size(), 2u);
    // Serves only to mark the boundary: a group carries the date of its last day, so every later
    // day belongs to the group after it.
    const Json& previous = groups["items"][0];
    std::vector<Json> members;
    for (const Json& day : days["items"]) {
      if (day["trade_date"] > previous["trade_date"]) members.push_back(day);
    }
    ASSERT_FALSE(members.empty());
    // Guards against a last group that reaches back across the start of its week or month.
    EXPECT_GE(members.front()["trade_date"].get<std::string>(), c.group_start);
    EXPECT_EQ(values(groups["items"][1]), merged(members)) << c.period;
    EXPECT_EQ(groups["items"][1]["trade_date"], kToday);
  }
  Json weeks = kline("XSHE:300750", "period=1w&limit=2000");
  // The limit exceeds the number of weeks in ten years, so nothing older may remain.
  EXPECT_FALSE(weeks["has_more"].get<bool>());
  // Ten years hold about 522 weeks; the margin leaves room for weeks without trading and for
  // partial ones at the ends.
  EXPECT_NEAR(static_cast<double>(weeks["items"].size()), 522, 5);
}

TEST_F(SampleCloudTest, ServesEveryKindOfSecurity) {
  struct Case {
    std::string id;
    std::string type;
  };
  // Code 000001 appears twice, as a Shenzhen stock and as a Shanghai index, so the exchange has to
  // take part in the lookup.
  const std::vector<Case> cases = {
      {"XSHG:600519", "stock"}, {"XSHE:000001", "stock"}, {"XSHG:000001", "index"},
      {"XSHE:399001", "index"}, {"XSHG:510300", "etf"},   {"XSHE:159915", "etf"},
      {"XSHE:300750", "stock"}, {"XSHG:688981", "stock"}, {"XBSE:830799", "stock"},
      {"XBSE:430047", "stock"},
  };
  std::set<std::string> closes;
  for (const Case& c : cases) {
    Json data = kline(c.id, "period=1d&limit=5");
    EXPECT_EQ(data["security_id"], c.id);
    ASSERT_EQ(data["items"].size(), 5u) << c.id;
    closes.insert(data["items"][4]["close"]);
    Json found = data_of(get("/api/v1/securities/search?q=" + c.id + "&limit=1"))["items"];
    ASSERT_EQ(found.size(), 1u) << c.id;
    EXPECT_EQ(found[0]["security_type"], c.type) << c.id;
  }
  // With ten securities at least nine different closes are required, which tolerates a single
  // chance match.
  EXPECT_GT(closes.size(), cases.size() - 2) << "series look alike";
  // Beijing codes reach the cloud as Shenzhen ids.
  EXPECT_EQ(kline("XSHE:830799", "period=1d&limit=5")["items"],
            kline("XBSE:830799", "period=1d&limit=5")["items"]);
}

TEST_F(SampleCloudTest, SearchFindsByCodeNameAndInitials) {
  struct Case {
    std::string query;
    std::string first_id;
  };
  // Only the first hit is checked, so these cases also pin the ranking. Letter case must not
  // matter, in initials or in the exchange prefix.
  const std::vector<Case> cases = {
      {"600519", "XSHG:600519"},
      {"%E7%A4%BA%E4%BE%8B%E8%8C%85%E5%8F%B0", "XSHG:600519"},
      {"%E8%8C%85%E5%8F%B0", "XSHG:600519"},
      {"slmt", "XSHG:600519"},
      {"SLMT", "XSHG:600519"},
      {"xshg:000001", "XSHG:000001"},
      {"399001", "XSHE:399001"},
      {"159915", "XSHE:159915"},
  };
  for (const Case& c : cases) {
    Json items = data_of(get("/api/v1/securities/search?q=" + c.query))["items"];
    ASSERT_FALSE(items.empty()) << c.query;
    EXPECT_EQ(items[0]["security_id"], c.first_id) << c.query;
  }
  Json both = data_of(get("/api/v1/securities/search?q=000001&limit=2"))["items"];
  ASSERT_EQ(both.size(), 2u);
  // Compared as sets because the order of two equally good matches is left open.
  EXPECT_EQ(std::set<std::string>({both[0]["security_id"], both[1]["security_id"]}),
            std::set<std::string>({"XSHE:000001", "XSHG:000001"}));

  Json star = data_of(get("/api/v1/securities/search?q=688&limit=10"))["items"];
  EXPECT_EQ(star.size(), 10u);
  for (const Json& item : star) {
    EXPECT_TRUE(item["code"].get<std::string>().starts_with("688")) << item.dump();
  }
  Json funds = data_of(get("/api/v1/securities/search?q=etf&limit=7"))["items"];
  EXPECT_EQ(funds.size(), 7u);
  for (const Json& item : funds) {
    EXPECT_NE(item["name"].get<std::string>().find("ETF"), std::string::npos);
  }
  // A search without matches is a success with an empty list, not an error.
  EXPECT_TRUE(data_of(get("/api/v1/securities/search?q=QQQQ"))["items"].empty());

  // The initials must contain SL, at any position.
  std::regex initials("[A-Z0-9]*SL[A-Z0-9]*");
  Json named = data_of(get("/api/v1/securities/search?q=SL&limit=50"))["items"];
  EXPECT_EQ(named.size(), 50u);
  for (const Json& item : named) {
    EXPECT_NE(item["name"].get<std::string>().find("示例"), std::string::npos) << item.dump();
    EXPECT_TRUE(std::regex_match(item["pinyin"].get<std::string>(), initials)) << item.dump();
  }
}

// Covers the status, search and K-line endpoints, with daily, minute and monthly bars of a stock,
// an index and a fund.
const std::vector<std::string> kProbes = {
    "/api/v1/data/status",
    "/api/v1/securities/search?q=sl&limit=50",
    "/api/v1/market/kline/XSHG:600519?period=1d&limit=2000",
    "/api/v1/market/kline/XSHG:000001?period=5m&limit=500&before=2025-03-01",
    "/api/v1/market/kline/XSHE:159915?period=1mo&limit=100",
};

TEST(SampleCloudProcessTest, SameBytesOnEveryRun) {
  // Whole bodies are compared, including each envelope's `request_id`. Both runs must therefore
  // send the same probes in the same order, with no other request in between.
  std::vector<std::string> first, second;
  {
    SampleCloudProcess cloud({"--today", kToday});
    for (const std::string& probe : kProbes) first.push_back(fetch(cloud.port(), probe).body);
  }
  {
    SampleCloudProcess cloud({"--today", kToday, "--port", "0"});
    for (const std::string& probe : kProbes) second.push_back(fetch(cloud.port(), probe).body);
  }
  EXPECT_EQ(first, second);
  // A past day's bar does not depend on which day the cloud thinks it is.
  const std::string day = "/api/v1/market/kline/XSHG:600519?period=1d&limit=1&before=2025-03-04";
  // `before` is the day after kToday, so both clouds return the bar of kToday: one as a day long
  // past, the other as its current day.
  SampleCloudProcess later({"--today", "2025-06-16"});
  SampleCloudProcess earlier({"--today", kToday});
  EXPECT_EQ(data_of(fetch(later.port(), day))["items"],
            data_of(fetch(earlier.port(), day))["items"]);
}

TEST(SampleCloudProcessTest, RequiresTheBearerTokenWhenGivenOne) {
  SampleCloudProcess cloud({"--token", "s3cret", "--today", kToday});
  struct Case {
    std::string authorization;
    int status;
  };
  // The third case sends the right token without the Bearer scheme, which must be refused as well.
  for (const Case& c : {Case{"", 401}, Case{"Bearer wrong", 401}, Case{"s3cret", 401},
                        Case{"Bearer s3cret", 200}}) {
    Reply reply = fetch(cloud.port(), "/api/v1/data/status", c.authorization);
    EXPECT_EQ(reply.status, c.status) << c.authorization;
    Json envelope = parse_or_fail(reply.body);
    EXPECT_EQ(envelope["api_version"], "v1");
    if (c.status == 401) {
      EXPECT_EQ(envelope["error"]["code"], "UNAUTHORIZED");
    }
  }
}

TEST(SampleCloudProcessTest, InjectsEachKindOfFault) {
  // The prefixes overlap: the first covers all K-line requests, yet the narrower ones listed after
  // it must decide for their own ids. XSHG:600519 matches just the wide one and gets the 503.
  SampleCloudProcess cloud({"--today", kToday, "--fault", "/api/v1/market=status:503", "--fault",
                            "/api/v1/market/kline/XSHE=empty", "--fault",
                            "/api/v1/market/kline/XSHG:000001=badversion", "--fault",
                            "/api/v1/data=notjson", "--fault", "/api/v1/securities=drop", "--fault",
                            "/api/v1/meta=delay:300"});
  Reply status = fetch(cloud.port(), "/api/v1/market/kline/XSHG:600519");
  EXPECT_EQ(status.status, 503);
  Json envelope = parse_or_fail(status.body);
  EXPECT_TRUE(envelope["error"]["retryable"].get<bool>());
  EXPECT_FALSE(envelope["error"]["message"].get<std::string>().empty());

  // This fault still answers with a valid success envelope, so it passes the checks in `data_of`.
  Json empty = data_of(fetch(cloud.port(), "/api/v1/market/kline/XSHE:000001"));
  EXPECT_TRUE(empty["items"].is_array() && empty["items"].empty());
  EXPECT_EQ(
      parse_or_fail(fetch(cloud.port(), "/api/v1/market/kline/XSHG:000001").body)["api_version"],
      "v0");

  Reply not_json = fetch(cloud.port(), "/api/v1/data/status");
  EXPECT_TRUE(not_json.replied);
  EXPECT_FALSE(parse_json(not_json.body).has_value());

  EXPECT_FALSE(fetch(cloud.port(), "/api/v1/securities/search?q=600519").replied);

  // The steady clock is unaffected by changes of the system time. There is no upper bound, since a
  // busy machine may take longer than the injected 300 ms.
  auto started = std::chrono::steady_clock::now();
  data_of(fetch(cloud.port(), "/api/v1/meta"));
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(300));
}

TEST(SampleCloudProcessTest, ControlEndpointChangesFaultsWhileRunning) {
  SampleCloudProcess cloud({"--today", kToday, "--control"});
  const std::string meta = "/api/v1/meta";
  data_of(fetch(cloud.port(), meta));
  EXPECT_EQ(
      fetch(cloud.port(), "/__control/fault?path=/api/v1&kind=drop", "", http::verb::post).status,
      200);
  // The fault covers `/api/v1` but not `/__control`, so the control requests below still get
  // through.
  EXPECT_FALSE(fetch(cloud.port(), meta).replied);
  EXPECT_EQ(
      fetch(cloud.port(), "/__control/fault?path=/api/v1&kind=bogus", "", http::verb::post).status,
      400);
  EXPECT_FALSE(fetch(cloud.port(), meta).replied) << "a rejected change keeps the fault";
  EXPECT_EQ(fetch(cloud.port(), "/__control/reset", "", http::verb::post).status, 200);
  data_of(fetch(cloud.port(), meta));

  // Without `--control` the path gets no special treatment: the POST is refused with 405 and sets
  // no fault, as the request after it confirms.
  SampleCloudProcess closed({"--today", kToday});
  EXPECT_EQ(
      fetch(closed.port(), "/__control/fault?path=/api&kind=drop", "", http::verb::post).status,
      405);
  data_of(fetch(closed.port(), meta));
}

// The bars of kToday in a K-line page.
std::vector<Json> todays(const Json& data) {
  // A page counts bars, not days. With 33 minutes traded, a page of 240 is filled up with 207 bars
  // of earlier days, which are dropped here.
  std::vector<Json> bars;
  for (const Json& bar : data["items"]) {
    if (bar["trade_date"] == kToday) bars.push_back(bar);
  }
  return bars;
}

// A session in progress: the data date's bars are those of its first
// minutes, and they move on as the minutes do.
TEST(SampleCloudProcessTest, SessionControlServesTheDaySoFar) {
  SampleCloudProcess cloud({"--today", kToday, "--control"});
  // Takes text rather than a number so that malformed values can be sent too.
  auto set_minutes = [&](const std::string& minutes) {
    return fetch(cloud.port(), "/__control/session?minutes=" + minutes, "", http::verb::post);
  };
  auto kline = [&](const std::string& query) {
    return data_of(fetch(cloud.port(), "/api/v1/market/kline/XSHG:600519?" + query));
  };
  // Fetched before any session change, while the day is still complete, as the reference for
  // everything below. Item 0 is the day before, item 1 is kToday.
  Json closed_day = kline("period=1d&limit=2");
  Json closed_minutes = kline("period=1m&limit=240");

  // Just outside the range on both sides, not a number, and empty.
  for (const char* bad : {"-1", "241", "abc", ""}) {
    EXPECT_EQ(set_minutes(bad).status, 400) << bad;
  }
  // Not yet open: the day before is the last, in days and in minutes.
  ASSERT_EQ(set_minutes("0").status, 200);
  EXPECT_EQ(kline("period=1d&limit=1")["items"][0], closed_day["items"][0]);
  EXPECT_TRUE(todays(kline("period=1m&limit=240")).empty());

  struct Case {
    int minutes;
    std::string last_1m;  // the stamp of the last minute bar
    std::string last_5m;
  };
  // The first minute of the day, a point inside a five-minute bar, and the first minute after
  // lunch. An unfinished bar already carries the stamp of its end: after 33 minutes the last
  // minute is 10:03 and the five-minute bar says 10:05.
  for (const Case& c :
       {Case{1, "T09:31", "T09:35"}, Case{33, "T10:03", "T10:05"}, Case{121, "T13:01", "T13:05"}}) {
    Reply reply = set_minutes(std::to_string(c.minutes));
    ASSERT_EQ(reply.status, 200);
    EXPECT_EQ(parse_or_fail(reply.body)["session_minutes"], c.minutes);
    Json day = kline("period=1d&limit=2");
    EXPECT_EQ(day["items"][0], closed_day["items"][0]) << "earlier days stay as they were";
    EXPECT_EQ(day["items"][1]["trade_date"], kToday);
    // A shorter session hides later minutes but does not alter earlier ones, so the first N bars
    // of the closed day are the expected ones.
    std::vector<Json> traded(closed_minutes["items"].begin(),
                             closed_minutes["items"].begin() + c.minutes);
    EXPECT_EQ(values(day["items"][1]), merged(traded)) << c.minutes;

    std::vector<Json> ones = todays(kline("period=1m&limit=240"));
    ASSERT_EQ(ones.size(), static_cast<size_t>(c.minutes));
    EXPECT_EQ(ones.back(), traded.back());
    EXPECT_EQ(ones.back()["bar_time"], kToday + c.last_1m + ":00+08:00");
    std::vector<Json> fives = todays(kline("period=5m&limit=48"));
    // Rounds up, so a bar just begun counts: 33 minutes give 37 / 5 = 7 bars, 121 give 25.
    EXPECT_EQ(fives.size(), static_cast<size_t>((c.minutes + 4) / 5));
    const Json& open_bar = fives.back();
    EXPECT_EQ(open_bar["bar_time"], kToday + c.last_5m + ":00+08:00");
    // Index of the minute that opens the unfinished bar. For 33 minutes it is 32 / 5 * 5 = 30, so
    // minutes 30 to 32 are merged. Subtracting 1 first keeps a full bar whole: 35 minutes also
    // give 30, not an empty range starting at 35.
    int first = (c.minutes - 1) / 5 * 5;
    EXPECT_EQ(values(open_bar), merged(std::vector<Json>(traded.begin() + first, traded.end())));
  }
  // A reset must close the session as well as clear the faults, so the complete day has to come
  // back.
  EXPECT_EQ(fetch(cloud.port(), "/__control/reset", "", http::verb::post).status, 200);
  EXPECT_EQ(kline("period=1d&limit=2"), closed_day);
  EXPECT_EQ(set_minutes("240").status, 200);
  EXPECT_EQ(kline("period=1m&limit=240"), closed_minutes);
}

TEST(SampleCloudProcessTest, StopsCleanlyOnSignals) {
  for (int signal_number : {SIGTERM, SIGINT}) {
    SampleCloudProcess cloud({"--today", kToday});
    // An answered request shows that the server is up and has handled a connection before the
    // signal arrives.
    data_of(fetch(cloud.port(), "/api/v1/meta"));
    EXPECT_EQ(cloud.stop(signal_number), 0) << signal_number;
  }
}

TEST(SampleCloudProcessTest, RejectsBadOptions) {
  for (const std::vector<std::string>& args : {std::vector<std::string>{"--port", "70000"},
                                               {"--fault", "/api=explode"},
                                               {"--fault", "nopath"},
                                               {"--today", "2025-02-30"},
                                               {"--trend-reference", " "},
                                               {"--bogus"}}) {
    SampleCloudProcess cloud(args);
    // A refused command line must end the process before it prints a URL; the pipe then reaches
    // end of file and the line stays empty.
    EXPECT_EQ(cloud.first_line(), "") << args[0];
    // The 2 is the process's own exit status, since it has ended by itself. A server still running
    // would exit with 0 on this signal.
    EXPECT_EQ(cloud.stop(SIGTERM), 2) << args[0];
  }
}

// A small trend reference whose target is a sample security, so that the
// cloud analyses the sample bars it serves.
class TrendLifeEndpointTest : public ::testing::Test {
 protected:
  static constexpr const char* kTarget = "XSHG:600519";
  static constexpr const char* kBeijing = "XBSE:830799";

  // Writes the shared test reference, then adds the two sample securities to its industry I1 with
  // the volatility entry of the reference's own target, so the cloud can analyse them against the
  // peers already there.
  void SetUp() override {
    root_ = folder_.path();
    reference_ = root_ / "trend-reference.json";
    testing::write_trend_reference(reference_);
    Json file = parse_json(read_file(reference_).value()).value();
    Json& volatility = file["volatility_60"];
    for (const char* id : {kTarget, kBeijing}) {
      file["securities"].push_back({{"security_id", id}, {"industry_code", "I1"}});
      volatility[id] = volatility[testing::kReferenceTarget];
    }
    // The temporary stream is flushed and closed at the end of this statement, so the file is
    // complete before a test starts a process that reads it.
    std::ofstream(reference_, std::ios::binary | std::ios::trunc) << write_json(file);
  }

  // A gateway with no local reference of its own, on the cloud at `port`.
  CloudMarketGateway gateway(unsigned short port) const {
    return CloudMarketGateway("http://127.0.0.1:" + std::to_string(port), root_ / "cache",
                              [] { return std::optional<std::string>(); });
  }

  testing::TempFolder folder_;

  std::filesystem::path root_;
  std::filesystem::path reference_;
};

TEST_F(TrendLifeEndpointTest, GatewayAcceptsTheCloudDocumentOfTheSampleBars) {
  SampleCloudProcess cloud({"--today", kToday, "--trend-reference", reference_.string()});
  CloudMarketGateway market = gateway(cloud.port());
  // With a usable local reference the gateway could answer by itself, and the checks below would
  // not be about the cloud.
  ASSERT_EQ(market.trend_reference().status(), "unavailable");

  Json reply = market.fetch_trend_life("600519", "stock");
  ASSERT_EQ(reply["ok"], true) << reply.dump();
  EXPECT_FALSE(reply.contains("calculation_mode")) << "a local answer, not the cloud's";
  EXPECT_EQ(reply["stale"], false);
  EXPECT_EQ(reply["cached"], false);
  const Json& result = reply["result"];
  EXPECT_EQ(result["security_id"], kTarget);
  EXPECT_EQ(result["calculation_mode"], "cloud");
  EXPECT_EQ(result["dataset_version"], "ds-1");
  EXPECT_EQ(result["data_date"], kToday);
  EXPECT_EQ(result["peer_count"], 14);  // every other entry of the fixture
  ASSERT_EQ(result["levels"].size(), 2u);
  EXPECT_EQ(result["levels"][0]["level"], "short");
  EXPECT_EQ(result["levels"][1]["level"], "medium");

  // The current trends end at the close the K-line endpoint serves for today.
  Json today = data_of(fetch(cloud.port(), "/api/v1/market/kline/XSHG:600519?limit=1"));
  // The request names no period, so the daily default applies and the single item is today's bar.
  double close = std::stod(today["items"][0]["close"].get<std::string>());
  // Levels that are not ready are skipped in the loop; the count makes sure that at least one was
  // really compared.
  int ready = 0;
  for (const Json& level : result["levels"]) {
    if (level["state"] != "ready") continue;
    ++ready;
    EXPECT_DOUBLE_EQ(level["current_price"].get<double>(), close) << level.dump();
    EXPECT_EQ(level["statistics"]["peer_count"].is_number(), true) << level.dump();
  }
  EXPECT_GT(ready, 0) << result.dump();

  // The same gateway asks again, so the answer must come from its cache with unchanged levels.
  Json again = market.fetch_trend_life("600519", "stock");
  EXPECT_EQ(again["cached"], true) << "the cloud's own result cache";
  EXPECT_EQ(again["result"]["levels"], result["levels"]);

  // A Beijing code reaches the cloud as a Shenzhen id, and is answered so.
  Json beijing = market.fetch_trend_life("830799", "stock");
  ASSERT_EQ(beijing["ok"], true) << beijing.dump();
  EXPECT_EQ(beijing["result"]["security_id"], "XSHE:830799");
  EXPECT_EQ(beijing["result"]["code"], "830799");
}

TEST_F(TrendLifeEndpointTest, AnswersTheErrorEnvelopeWhenItCannotAnalyse) {
  struct Case {
    std::vector<std::string> args;
    std::string id;
    int status;
    std::string code;
    std::string message;
  };
  // This file is not created. The cloud must still start with such a path and report the problem
  // when the endpoint is asked.
  const std::string missing = (root_ / "missing.json").string();
  // From no reference at all, through a path without a file, to a working reference. The last two
  // differ in where the lookup fails: XSHE:300750 is in the sample market but not in the
  // reference, XSHG:600000 is not in the market.
  const std::vector<Case> cases = {
      {{}, kTarget, 503, "TREND_REFERENCE_UNAVAILABLE", "示例云端未配置趋势参考库"},
      {{"--trend-reference", missing},
       kTarget,
       503,
       "TREND_REFERENCE_UNAVAILABLE",
       "示例云端趋势参考库不可用：本地趋势参考库尚未安装"},
      {{"--trend-reference", reference_.string()},
       "XSHE:300750",
       422,
       "TREND_LIFE_UNAVAILABLE",
       "本地参考库暂未覆盖该股票"},
      {{"--trend-reference", reference_.string()},
       "XSHG:600000",
       404,
       "SECURITY_NOT_FOUND",
       "未找到该证券：XSHG:600000"},
  };
  for (const Case& c : cases) {
    // The reference is fixed when the process starts, so each case needs a process of its own.
    std::vector<std::string> args = {"--today", kToday};
    args.insert(args.end(), c.args.begin(), c.args.end());
    SampleCloudProcess cloud(args);
    Reply reply = fetch(cloud.port(), "/api/v1/analysis/trend-life/" + c.id);
    EXPECT_EQ(reply.status, c.status) << c.id;
    Json envelope = parse_or_fail(reply.body);
    EXPECT_EQ(envelope["api_version"], "v1");
    EXPECT_TRUE(envelope["data"].is_null());
    EXPECT_EQ(envelope["error"]["code"], c.code) << c.id;
    EXPECT_EQ(envelope["error"]["message"], c.message) << c.id;
  }

  // Neither side has a reference here. The gateway's message must give both reasons, its own first
  // and then the one from the cloud's error envelope.
  SampleCloudProcess bare({"--today", kToday});
  Json reply = gateway(bare.port()).fetch_trend_life("600519", "stock");
  EXPECT_EQ(reply["ok"], false);
  EXPECT_EQ(reply["error"], "趋势寿命暂不可用：本地趋势参考库尚未安装；示例云端未配置趋势参考库");
}

}  // namespace
}  // namespace corvanel
