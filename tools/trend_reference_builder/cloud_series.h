// Daily bar series from the cloud market-data API.
#pragma once

#include <string>
#include <vector>

#include "core/json.h"
#include "market/cloud_api/client.h"

namespace corvanel {

// Every security the cloud's search reaches, as security entries ordered by
// id. The API has no listing, so the search is asked for code prefixes "0"
// to "9", and a prefix whose answer fills a whole page is refined by one more
// digit: a page that is not full holds every match of its prefix. Throws
// CloudApiError.
std::vector<Json> list_cloud_securities(const CloudApiClient& client);

// The entries of the given ids, with the cloud's metadata where its search
// finds the id (else the id alone). Throws CloudApiError.
std::vector<Json> find_cloud_securities(const CloudApiClient& client,
                                        const std::vector<std::string>& security_ids);

// The security's whole daily history, oldest page first: pages of
// `page_size` bars, each asked for with `before` set to the earliest stamp of
// the page after it, while the cloud says `has_more`. Throws CloudApiError,
// and ValidationError when the paging does not move back in time.
Json fetch_daily_history(const CloudApiClient& client, const std::string& security_id,
                         long long page_size = 2000);

}  // namespace corvanel
