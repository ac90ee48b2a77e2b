/*
 * These tests cover both halves of the cache checks: building metadata from a data set's status
 * and a content, then judging a content against that metadata later. They start from one valid
 * status and the three bytes "abc", and vary one or two inputs per case. A helper turns a refusal
 * into its message text, so accepted and refused inputs are compared in the same way. Times are
 * passed in explicitly except where the default clock is itself under test, which keeps the
 * expected timestamps fixed.
 */
#include "market/cloud_api/cache_metadata.h"

#include <chrono>

#include <gtest/gtest.h>

namespace corvanel {
namespace {

Json json(const std::string& text) {
  return parse_json(text).value();
}
IsoDateTime at(const char* text) {
  return parse_iso_date_time(text).value();
}

// The +08:00 offset of published_at must come back unchanged in the metadata, and the 3600 seconds
// apply when no explicit lifetime is given.
const char* kStatus =
    R"({"mode": "published", "stale_after_seconds": 3600, "dataset_version": "2025.03.03", )"
    R"("source": "vexor", "published_at": "2025-03-03T15:00:00+08:00", "quality": "fresh"})";
const char* kAbcDigest = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

// The CacheValidationError text of `action`, or "" when it succeeds.
template <typename Action>
std::string error_of(Action action) {
  // Another type of exception is not caught here and fails the test, so a matching text also
  // proves the type.
  try {
    action();
    return "";
  } catch (const CacheValidationError& error) {
    return error.what();
  }
}

TEST(CreateCacheMetadata, BuildsMetadataToTheSecondWithTheCacheTimesOffset) {
  // The fraction .789 is dropped, and 23:30:05 plus 3600 seconds crosses midnight to 00:30:05 on
  // the next day, still at +08:00. Comparing the written text also fixes the order of the members.
  MarketCacheMetadata metadata = create_cache_metadata("kline-desktop", json(kStatus), "abc",
                                                       at("2025-03-03T23:30:05.789+08:00"));
  EXPECT_EQ(write_json(metadata.to_dict()),
            R"({"schema_version": "1.0", "product_id": "kline-desktop", )"
            R"("dataset_version": "2025.03.03", "source": "vexor", )"
            R"("published_at": "2025-03-03T15:00:00+08:00", )"
            R"("cached_at": "2025-03-03T23:30:05+08:00", )"
            R"("expires_at": "2025-03-04T00:30:05+08:00", "quality": "fresh", )"
            R"("content_sha256": ")" +
                std::string(kAbcDigest) + R"("})");
}

TEST(CreateCacheMetadata, DefaultsToTheCurrentUtcTime) {
  // The stored time has whole seconds, so the lower bound is floored too; otherwise a cached_at
  // from the same second could compare as earlier than `before`.
  auto before = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  MarketCacheMetadata metadata = create_cache_metadata("kline-desktop", json(kStatus), "abc");
  auto cached = at(metadata.cached_at.c_str());
  // The date and time to the second take 19 characters, so the remainder is the offset alone,
  // which also shows that no fraction was written.
  EXPECT_EQ(metadata.cached_at.substr(19), "+00:00");
  EXPECT_GE(cached.instant(), before);
  EXPECT_LE(cached.instant(), before + std::chrono::seconds(5));
  EXPECT_EQ(at(metadata.expires_at.c_str()).instant() - cached.instant(),
            std::chrono::seconds(3600));
}

TEST(CreateCacheMetadata, RefusesWhatCannotBeCached) {
  struct Case {
    std::string status_patch, ttl, content, cached_at, error;
  };
  const std::string prefix = "云端数据状态不能生成缓存元数据: ";
  // An empty error means the call must succeed, and an empty cached_at means the default clock.
  // The bounds 60 and 604800 are themselves accepted. Rows with two faults fix the order of the
  // checks: a draft with empty content reports the content, while a draft with a bad lifetime
  // reports the mode.
  const std::vector<Case> cases = {
      {"{}", "60", "abc", "", ""},
      {"{}", "604800", "abc", "", ""},
      {"{}", "null", "abc", "", ""},
      {"{}", "59", "abc", "", "缓存有效期必须在60秒到7天之间"},
      {"{}", "604801", "abc", "", "缓存有效期必须在60秒到7天之间"},
      {"{}", "true", "abc", "", "缓存有效期必须在60秒到7天之间"},
      {"{}", "60.0", "abc", "", "缓存有效期必须在60秒到7天之间"},
      {R"({"stale_after_seconds": 59})", "null", "abc", "", "缓存有效期必须在60秒到7天之间"},
      {R"({"stale_after_seconds": 59})", "120", "abc", "", ""},
      {R"({"mode": "draft"})", "true", "abc", "", "只有正式发布的数据集可以写入公共行情缓存"},
      {R"({"mode": null})", "60", "abc", "", "只有正式发布的数据集可以写入公共行情缓存"},
      {R"({"mode": "draft"})", "60", "", "", "缓存内容必须是非空字节数据"},
      {"{}", "60", "abc", "2025-03-03T15:04:05", "cached_at必须包含时区"},
      {R"({"dataset_version": null})", "60", "abc", "", prefix + "dataset_version必须是非空字符串"},
      {R"({"quality": "stale"})", "60", "abc", "", prefix + "quality不在允许范围内: 'stale'"},
      {R"({"published_at": "2025-03-03"})", "60", "abc", "", prefix + "published_at必须包含时区"},
      // The expiry would fall after year 9999.
      {"{}", "60", "abc", "9999-12-31T23:59:30+00:00", prefix + "expires_at不是有效ISO 8601时间"},
  };
  for (const Case& c : cases) {
    Json status = json(kStatus);
    // The patch replaces members of the valid status by name, so {"mode": null} tests a null value
    // and not a missing member.
    status.update(json(c.status_patch));
    std::optional<IsoDateTime> cached_at;
    if (!c.cached_at.empty()) cached_at = at(c.cached_at.c_str());
    EXPECT_EQ(error_of([&] {
                create_cache_metadata("kline-desktop", status, c.content, cached_at, json(c.ttl));
              }),
              c.error)
        << c.status_patch << " ttl=" << c.ttl;
  }
  // The table fixes the product and the status's type, so these two are tried apart. An array as
  // status is reported as not published, not as a type error.
  EXPECT_EQ(error_of([&] { create_cache_metadata("Kline Desktop", json(kStatus), "abc"); }),
            prefix + "product_id格式错误");
  EXPECT_EQ(error_of([&] { create_cache_metadata("kline-desktop", json("[]"), "abc"); }),
            "只有正式发布的数据集可以写入公共行情缓存");
}

class ValidateCachedContent : public ::testing::Test {
 protected:
  // The explicit 600 seconds win over the status's 3600, so this metadata expires at
  // 15:14:05+08:00.
  MarketCacheMetadata metadata = create_cache_metadata("kline-desktop", json(kStatus), "abc",
                                                       at("2025-03-03T15:04:05+08:00"), Json(600));
};

TEST_F(ValidateCachedContent, AnswersFreshUntilExpiresAtThenExpired) {
  // One microsecond before the expiry still counts as fresh.
  Json fresh = validate_cached_content(metadata, "abc", "kline-desktop",
                                       at("2025-03-03T15:14:04.999999+08:00"));
  EXPECT_EQ(write_json(fresh), R"({"state": "fresh", "dataset_version": "2025.03.03", )"
                               R"("source": "vexor", "quality": "fresh", )"
                               R"("expires_at": "2025-03-03T15:14:05+08:00"})");
  // 07:14:05Z is the same instant as 15:14:05+08:00, so the expiry instant itself already counts
  // as expired. These calls go through the overload that takes JSON metadata.
  for (const char* now : {"2025-03-03T07:14:05Z", "2026-01-01T00:00:00+14:00"}) {
    EXPECT_EQ(validate_cached_content(metadata.to_dict(), "abc", "kline-desktop", at(now))["state"],
              "expired")
        << now;
  }
  EXPECT_EQ(validate_cached_content(metadata, "abc", "kline-desktop")["state"], "expired");
}

TEST_F(ValidateCachedContent, RefusesForeignEmptyOrChangedContent) {
  std::string changed = "abd";
  Json broken = metadata.to_dict();
  broken.erase("content_sha256");
  struct Case {
    Json metadata;
    std::string content, product, now, error;
  };
  // The first row has both a foreign product and empty content and reports the product, so
  // ownership is checked first. The digest covers exact bytes: one trailing space is enough to be
  // refused.
  const std::vector<Case> cases = {
      {metadata.to_dict(), "", "other-product", "", "缓存不属于当前产品"},
      {metadata.to_dict(), "", "kline-desktop", "", "缓存内容为空"},
      {metadata.to_dict(), changed, "kline-desktop", "", "缓存内容哈希不匹配"},
      {metadata.to_dict(), "abc ", "kline-desktop", "", "缓存内容哈希不匹配"},
      {broken, "abc", "kline-desktop", "", "缓存元数据无效: content_sha256必须是64位小写SHA-256"},
      {json("[]"), "abc", "kline-desktop", "", "缓存元数据无效: 领域对象必须是JSON对象"},
      {metadata.to_dict(), "abc", "kline-desktop", "2025-03-03T15:04:05", "now必须包含时区"},
  };
  for (const Case& c : cases) {
    std::optional<IsoDateTime> now;
    if (!c.now.empty()) now = at(c.now.c_str());
    EXPECT_EQ(error_of([&] { validate_cached_content(c.metadata, c.content, c.product, now); }),
              c.error)
        << c.content << " " << c.product;
  }
}

}  // namespace
}  // namespace corvanel
