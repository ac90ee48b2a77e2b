/*
 * Collects security entries and daily bars through the cloud client. The full list comes from
 * prefix searches that share one map, which drops repeats and sorts by id; history is fetched from
 * the newest page back and then joined in time order. A response without an items array raises
 * CloudApiError, while a search item without a usable id is passed over.
 */
#include "cloud_series.h"

#include <map>

#include "core/errors.h"
#include "trend_reference_builder.h"

namespace corvanel {
namespace {

constexpr long long kSearchPage = 50;
constexpr size_t kCodeLength = 6;
// Ends the paging of a server that keeps announcing more; at 2000 bars a page the limit is two
// million bars.
constexpr int kMostPages = 1000;

Json items_of(const Json& data) {
  if (!data.is_object() || !data.contains("items") || !data["items"].is_array()) {
    throw CloudApiError("INVALID_RESPONSE", "云端返回的数据缺少items", std::nullopt, false);
  }
  return data["items"];
}

Json entry_of(const Json& item) {
  Json entry = {{"security_id", item["security_id"]},
                {"code", item.value("code", "")},
                {"name", item.value("name", item["security_id"].get<std::string>())},
                {"industry_code", item.value("industry_code", Json(nullptr))},
                {"industry_name", item.value("industry_name", Json(nullptr))}};
  for (const char* key : {"security_type", "special_type"}) {
    if (item.contains(key)) entry[key] = item[key];
  }
  return entry;
}

void collect(const Json& items, std::map<std::string, Json>& found) {
  for (const Json& item : items) {
    if (!item.is_object() || !item.contains("security_id") || !item["security_id"].is_string()) {
      continue;
    }
    std::string id = item["security_id"];
    // try_emplace keeps the first entry, since a refined prefix may return items its parent page
    // already held.
    if (is_reference_security_id(id)) found.try_emplace(id, entry_of(item));
  }
}

void search_prefix(const CloudApiClient& client, const std::string& prefix,
                   std::map<std::string, Json>& found) {
  Json items = items_of(client.search_securities(prefix, kSearchPage));
  collect(items, found);
  // A full page for "6" leads on to "60" through "69". A six-digit prefix is a whole code and
  // cannot be refined, which also bounds the recursion.
  if (static_cast<long long>(items.size()) < kSearchPage || prefix.size() >= kCodeLength) return;
  for (char digit = '0'; digit <= '9'; ++digit) search_prefix(client, prefix + digit, found);
}

std::string stamp_of(const Json& bar) {
  for (const char* key : {"trade_date", "date", "time", "bar_time"}) {
    if (auto value = bar.find(key);
        value != bar.end() && value->is_string() && !value->get<std::string>().empty()) {
      return *value;
    }
  }
  return "";
}

}  // namespace

std::vector<Json> list_cloud_securities(const CloudApiClient& client) {
  std::map<std::string, Json> found;
  for (char digit = '0'; digit <= '9'; ++digit) search_prefix(client, std::string(1, digit), found);
  std::vector<Json> entries;
  for (auto& [id, entry] : found) entries.push_back(std::move(entry));
  return entries;
}

std::vector<Json> find_cloud_securities(const CloudApiClient& client,
                                        const std::vector<std::string>& security_ids) {
  std::vector<Json> entries;
  for (const std::string& id : security_ids) {
    std::map<std::string, Json> found;
    // Only the code is searched, 600519 for XSHG:600519. Several exchanges can share a code, so
    // the match below uses the full id.
    collect(items_of(client.search_securities(id.substr(id.find(':') + 1), kSearchPage)), found);
    auto match = found.find(id);
    entries.push_back(match != found.end() ? match->second : entry_of(Json{{"security_id", id}}));
  }
  return entries;
}

Json fetch_daily_history(const CloudApiClient& client, const std::string& security_id,
                         long long page_size) {
  std::vector<Json> pages;
  std::optional<std::string> before;
  for (int page = 0;; ++page) {
    if (page == kMostPages) throw ValidationError("云端分页过多：" + security_id);
    Json data = client.get_kline(security_id, "1d", page_size, before);
    Json items = items_of(data);
    if (items.empty()) break;
    // Has to be read before the move below empties items. The first bar is taken as the page's
    // oldest.
    std::string earliest = stamp_of(items.front());
    pages.push_back(std::move(items));
    if (!is_truthy(data.value("has_more", Json(false)))) break;
    // Text comparison, so stamps must sort as text in time order, as 2024-06-28 does. Without this
    // test a repeated page would be fetched until kMostPages.
    if (earliest.empty() || (before && earliest >= *before)) {
      throw ValidationError("云端分页没有向前推进：" + security_id);
    }
    before = earliest;
  }
  Json rows = Json::array();
  for (auto page = pages.rbegin(); page != pages.rend(); ++page) {
    for (Json& bar : *page) rows.push_back(std::move(bar));
  }
  return rows;
}

}  // namespace corvanel
