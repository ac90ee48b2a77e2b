// Package vexor_cloud_sdk, module cache: the checks of the metadata that
// guards a cached market content (which product owns it, how long it is
// valid, the SHA-256 digest of its bytes). Failures throw
// CacheValidationError (core/errors.h).
//
// No caller in the program: the package offers these checks, the gateway's
// snapshots carry their own.
#pragma once

#include <optional>
#include <string_view>

#include "core/json.h"
#include "market/contracts/iso_time.h"
#include "market/contracts/models.h"

namespace corvanel {

// Metadata for `content` from a published data set's status (members mode,
// stale_after_seconds, dataset_version, source, published_at, quality).
// The lifetime is `ttl_seconds` unless it is null, else the status's
// stale_after_seconds: a whole number from 60 to 604800. `cached_at`
// defaults to the current UTC time.
MarketCacheMetadata create_cache_metadata(const std::string& product_id, const Json& status,
                                          std::string_view content,
                                          std::optional<IsoDateTime> cached_at = std::nullopt,
                                          const Json& ttl_seconds = nullptr);

// Checks that `content` belongs to `expected_product_id` and matches the
// digest, and answers {state ("fresh" or "expired"), dataset_version, source,
// quality, expires_at}. An expired content is an answer, not a failure.
// `now` defaults to the current UTC time.
Json validate_cached_content(const MarketCacheMetadata& metadata, std::string_view content,
                             const std::string& expected_product_id,
                             std::optional<IsoDateTime> now = std::nullopt);
// The same for metadata in its JSON form.
Json validate_cached_content(const Json& metadata, std::string_view content,
                             const std::string& expected_product_id,
                             std::optional<IsoDateTime> now = std::nullopt);

}  // namespace corvanel
