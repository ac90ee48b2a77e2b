/*
 * Creates the metadata stored with cached market content and later checks content against it.
 * Creation records a SHA-256 of the content and an expiry time; validation recomputes the hash,
 * compares it, and reports whether the time has passed. Both paths build records through
 * MarketCacheMetadata::from_dict, and the failures caught here leave as CacheValidationError.
 */
#include "market/cloud_api/cache_metadata.h"

#include <chrono>
#include <string>

#include "core/crypto.h"
#include "core/errors.h"
#include "core/text.h"

namespace corvanel {
namespace {

// Both bounds are themselves allowed: 60 and 604800 seconds pass.
constexpr long long kMinimumLifetimeSeconds = 60;
constexpr long long kMaximumLifetimeSeconds = 7 * 24 * 3600;

// Being noreturn lets callers use what they have checked afterwards without another branch.
[[noreturn]] void fail(const std::string& message) {
  throw CacheValidationError(message);
}

std::string sha256_hex(std::string_view content) {
  std::string digest;
  try {
    digest = sha256(content);
  } catch (const IoError&) {
    fail("缓存内容哈希计算失败");
  }
  return to_hex(digest);
}

// The lifetime in seconds: a whole number (not a boolean) within bounds.
long long lifetime_seconds(const Json& value) {
  // The type test comes first, so the comparisons see integers only; 3600.0 and "3600" are refused
  // as well.
  if (!value.is_number_integer() || value < kMinimumLifetimeSeconds ||
      value > kMaximumLifetimeSeconds) {
    fail("缓存有效期必须在60秒到7天之间");
  }
  return value.get<long long>();
}

}  // namespace

MarketCacheMetadata create_cache_metadata(const std::string& product_id, const Json& status,
                                          std::string_view content,
                                          std::optional<IsoDateTime> cached_at,
                                          const Json& ttl_seconds) {
  if (content.empty()) fail("缓存内容必须是非空字节数据");
  const Json& mode = member(status, "mode");
  // The type is tested before get_ref, which throws on a value that is not a string.
  if (!mode.is_string() || mode.get_ref<const std::string&>() != "published") {
    fail("只有正式发布的数据集可以写入公共行情缓存");
  }
  // An explicit lifetime takes precedence over the one in the status, but has to meet the same
  // bounds.
  long long lifetime =
      lifetime_seconds(ttl_seconds.is_null() ? member(status, "stale_after_seconds") : ttl_seconds);
  IsoDateTime cache_time = cached_at ? *cached_at : utc_now();
  if (!cache_time.offset) fail("cached_at必须包含时区");
  // The copy keeps the offset, so moving the wall time is enough: 10:00:00 at +08:00 with 3600
  // seconds expires at 11:00:00 at +08:00.
  IsoDateTime expiry = cache_time;
  expiry.wall += std::chrono::seconds(lifetime);
  Json metadata = {{"schema_version", "1.0"},
                   {"product_id", product_id},
                   {"dataset_version", member(status, "dataset_version")},
                   {"source", member(status, "source")},
                   {"published_at", member(status, "published_at")},
                   {"cached_at", format_iso_seconds(cache_time)},
                   {"expires_at", format_iso_seconds(expiry)},
                   {"quality", member(status, "quality")},
                   {"content_sha256", sha256_hex(content)}};
  try {
    // The fields taken unchecked from the status, such as source and quality, go through the same
    // from_dict that reads stored metadata.
    return MarketCacheMetadata::from_dict(metadata);
  } catch (const ContractError& error) {
    fail(std::string("云端数据状态不能生成缓存元数据: ") + error.what());
  }
}

Json validate_cached_content(const MarketCacheMetadata& metadata, std::string_view content,
                             const std::string& expected_product_id,
                             std::optional<IsoDateTime> now) {
  // Product, emptiness and hash are checked before the time, so a state is reported only for
  // content that matches its record.
  if (metadata.product_id != expected_product_id) fail("缓存不属于当前产品");
  if (content.empty()) fail("缓存内容为空");
  std::string digest = sha256_hex(content);
  // Both sides are hexadecimal text; to_hex writes lower case, which is also the form
  // create_cache_metadata stores.
  if (!constant_time_equal(digest, metadata.content_sha256)) {
    fail("缓存内容哈希不匹配");
  }
  bool expired = false;
  try {
    expired = metadata.is_expired(now ? *now : utc_now());
  } catch (const ContractError& error) {
    fail(error.what());
  }
  // Expiry is not an error: old content still returns its details, and the caller decides by
  // "state".
  return {{"state", expired ? "expired" : "fresh"},
          {"dataset_version", metadata.dataset_version},
          {"source", metadata.source},
          {"quality", metadata.quality},
          {"expires_at", metadata.expires_at}};
}

Json validate_cached_content(const Json& metadata, std::string_view content,
                             const std::string& expected_product_id,
                             std::optional<IsoDateTime> now) {
  // Declared outside the try so that it outlives it. fail() never returns, so the record is set by
  // the time it is dereferenced.
  std::optional<MarketCacheMetadata> record;
  try {
    record = MarketCacheMetadata::from_dict(metadata);
  } catch (const ContractError& error) {
    fail(std::string("缓存元数据无效: ") + error.what());
  }
  return validate_cached_content(*record, content, expected_product_id, now);
}

}  // namespace corvanel
