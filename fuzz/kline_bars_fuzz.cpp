// Any bytes as the cloud's answer to a K-line request, through the real
// gateway with its snapshot cache in a temporary folder.
//
// Properties: an answer the gateway takes gives one bar per item (the latest
// 500 of more), each with a calendar date, finite prices, low <= open,
// close <= high, no negative volume or amount, and time stamps in strictly
// rising order; the reply reads back from its own text; its snapshot is
// stored, and once the cloud is gone the stale fallback serves exactly those
// bars. An answer the gateway refuses is never stored.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/errors.h"
#include "fuzz_support.h"
#include "market/cloud_market_gateway.h"
#include "testing/temporary_folder.h"

namespace corvanel::fuzz {
namespace {
namespace fs = std::filesystem;

constexpr long long kLimit = 500;

// The cloud of one input: it answers with that input, or has gone away.
struct Cloud {
  std::optional<std::string> answer;
};

class Harness {
 public:
  Harness()
      : gateway_(
            "http://cloud.test", cache_.path(), [] { return std::nullopt; },
            GatewayOptions{1.0, [this](const std::string&, double, const HttpHeaders&) {
                             if (!cloud_.answer) {
                               throw CloudApiError("NETWORK_ERROR", "无法连接云端服务",
                                                   std::nullopt, true);
                             }
                             return std::make_pair(200, *cloud_.answer);
                           }}) {}

  // Fresh from the cloud's `answer`, with nothing stored before.
  Json fetch_fresh(std::string_view answer) {
    std::error_code ignored;
    fs::remove_all(gateway_.cache_root(), ignored);
    cloud_.answer = std::string(answer);
    return fetch();
  }
  Json fetch_without_cloud() {
    cloud_.answer.reset();
    return fetch();
  }
  bool stored_anything() const {
    std::error_code ignored;
    return fs::exists(gateway_.cache_root(), ignored) && !fs::is_empty(gateway_.cache_root());
  }

 private:
  Json fetch() const { return gateway_.fetch_kline("600519", "stock", "day", kLimit); }

  testing::TempFolder cache_;
  Cloud cloud_;
  CloudMarketGateway gateway_;
};

Harness* harness = nullptr;

// The items of the answer, as a plain reading of it sees them.
size_t item_count(std::string_view answer) {
  std::optional<Json> envelope = parse_json(answer);
  require(envelope && envelope->is_object(), "a taken answer is a JSON object", answer);
  const Json& items = (*envelope)["data"]["items"];
  require(items.is_array(), "a taken answer has its items", answer);
  return items.size();
}

void check_bars(const Json& bars, std::string_view answer) {
  require(bars.is_array() && !bars.empty(), "a taken answer has bars", answer);
  require(bars.size() == std::min<size_t>(item_count(answer), kLimit),
          "one bar per item, the latest as many as asked for", answer);
  std::string previous;
  for (const Json& bar : bars) {
    std::string text = write_json(bar);
    require(bar.is_object() && bar.size() == 8, "a bar has its eight members", text);
    for (const char* key : {"open", "high", "low", "close", "volume", "amount"}) {
      require(bar.contains(key) && bar[key].is_number() && std::isfinite(bar[key].get<double>()),
              "bar values are finite numbers", text);
    }
    double open = bar["open"], high = bar["high"], low = bar["low"], close = bar["close"];
    require(low <= open && low <= close && open <= high && close <= high,
            "low and high bound open and close", text);
    require(bar["volume"].get<double>() >= 0 && bar["amount"].get<double>() >= 0,
            "volume and amount are not negative", text);
    require(bar.contains("time") && bar["time"].is_string() && bar.contains("date") &&
                bar["date"].is_string(),
            "a bar has its time", text);
    std::string time = bar["time"];
    require(!time.empty() && (previous.empty() || previous < time), "times rise strictly", text);
    std::string date = bar["date"];
    require(time.starts_with(date), "the date begins the time", text);
    require(date.size() == 10 && date[4] == '-' && date[7] == '-' && date >= "0001-01-01" &&
                date.substr(5, 2) >= "01" && date.substr(5, 2) <= "12" &&
                date.substr(8, 2) >= "01" && date.substr(8, 2) <= "31",
            "the date is a calendar date", text);
    previous = time;
  }
}

}  // namespace
}  // namespace corvanel::fuzz

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  corvanel::fuzz::harness = corvanel::fuzz::start_with_files<corvanel::fuzz::Harness>();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace corvanel;
  using fuzz::require;
  std::string_view answer(reinterpret_cast<const char*>(data), size);
  Json fresh = fuzz::harness->fetch_fresh(answer);
  if (!fresh.value("ok", false)) {
    require(!fuzz::harness->stored_anything(), "a refused answer is never stored", answer);
    return 0;
  }
  require(!fresh.value("cached", true), "a taken answer is fresh", answer);
  fuzz::check_bars(fresh["bars"], answer);
  std::optional<Json> reply = parse_json(write_json(fresh));
  require(reply && fuzz::same_value(*reply, fresh), "the reply reads back", answer);

  Json stale = fuzz::harness->fetch_without_cloud();
  require(stale.value("ok", false) && stale.value("cached", false),
          "the stored answer serves when the cloud is gone", write_json(stale));
  require(fuzz::same_value(stale["bars"], fresh["bars"]), "the fallback serves the same bars",
          answer);
  return 0;
}
