// The cloud as a substitute transport for tests: it answers what the test
// set, or fails as an unreachable cloud does, and remembers every request.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/errors.h"
#include "core/json.h"
#include "market/cloud_api/client.h"

namespace corvanel::testing {

class SubstituteCloud {
 public:
  // Every later request gets this status and body.
  void answer(std::string body, int status = 200) {
    std::lock_guard<std::mutex> lock(mutex_);
    reply_ = std::make_pair(status, std::move(body));
  }
  // Every later request gets `data` in the v1 envelope.
  void answer_data(const Json& data) {
    answer(write_json({{"api_version", "v1"}, {"data", data}}, JsonStyle::kCompact));
  }
  // Every later request fails as an unreachable cloud does.
  void go_away() {
    std::lock_guard<std::mutex> lock(mutex_);
    reply_.reset();
  }

  std::vector<std::string> urls() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return urls_;
  }
  std::string last_url() const {
    std::vector<std::string> all = urls();
    return all.empty() ? "" : all.back();
  }
  std::vector<HttpHeaders> headers() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return headers_;
  }

  Transport transport() {
    return [this](const std::string& url, double, const HttpHeaders& headers) {
      std::lock_guard<std::mutex> lock(mutex_);
      urls_.push_back(url);
      headers_.push_back(headers);
      if (!reply_) throw CloudApiError("NETWORK_ERROR", "无法连接云端服务", std::nullopt, true);
      return *reply_;
    };
  }

 private:
  mutable std::mutex mutex_;
  std::optional<std::pair<int, std::string>> reply_;
  std::vector<std::string> urls_;
  std::vector<HttpHeaders> headers_;
};

}  // namespace corvanel::testing
