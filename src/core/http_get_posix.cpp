/*
 * Performs one blocking GET on a libcurl easy handle made for that call. http_get checks the URL,
 * sets the options and runs the transfer, during which libcurl calls back with body data and, if
 * asked, to poll the cancellation. The sink appends straight into the result and remembers an
 * overrun; afterwards the libcurl code, the status and that flag are turned into one HttpFailure,
 * with a proxy's 407 applied last. libcurl holds plain pointers to the sink, the header list, the
 * error buffer and the cancellation, so all of them must outlive the transfer.
 */
#include "core/http_get.h"

#include <curl/curl.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>

#include "core/text.h"

namespace corvanel {
namespace {

void ensure_curl_initialised() {
  // curl_global_init is not safe to race; a function-local static runs once.
  static const CURLcode init = curl_global_init(CURL_GLOBAL_DEFAULT);
  (void)init;
}

// Where the body goes, up to its limit.
struct BodySink {
  std::string& body;
  std::size_t max_body;
  bool too_large = false;
};

// May run many times for one reply. Returning anything but the number of bytes handed over makes
// libcurl fail the transfer.
size_t collect_body(char* data, size_t size, size_t count, void* sink_data) {
  auto& sink = *static_cast<BodySink*>(sink_data);
  size_t bytes = size * count;
  // Compares with the room left, clamped so that the subtraction cannot wrap. With a limit of 10
  // and 8 bytes held, 2 more fit and 3 end the transfer.
  if (bytes > sink.max_body - std::min(sink.max_body, sink.body.size())) {
    sink.too_large = true;
    sink.body = std::string();
    return CURL_WRITEFUNC_ERROR;  // ends the transfer
  }
  sink.body.append(data, bytes);
  return bytes;
}

// libcurl calls it at least once a second, also while nothing arrives.
int look_at_cancellation(void* cancellation, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  // Non-zero ends the transfer with CURLE_ABORTED_BY_CALLBACK, which failure_of reads as
  // kCancelled.
  return static_cast<const Cancellation*>(cancellation)->cancelled() ? 1 : 0;
}

struct HeaderList {
  ~HeaderList() { curl_slist_free_all(list); }
  curl_slist* list = nullptr;
};

// An absolute URL with the scheme http or https, as libcurl reads it.
bool is_usable_url(const std::string& url) {
  // With flags of 0 no scheme is guessed, so "example.com/x" is refused rather than taken as http.
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> parsed(curl_url(), curl_url_cleanup);
  char* scheme = nullptr;
  bool parsed_well = parsed &&
                     curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
                     curl_url_get(parsed.get(), CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK;
  std::string name = scheme ? to_lower_ascii(scheme) : "";
  curl_free(scheme);
  return parsed_well && (name == "http" || name == "https");
}

// Failures where no reply was obtained at all.
bool is_no_reply(CURLcode code) {
  // Some of these, such as CURLE_RECV_ERROR, can also strike in mid-reply; failure_of therefore
  // asks only when the status is 0.
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_GOT_NOTHING:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
      return true;
    default:
      return false;
  }
}

constexpr long kProxyAuthStatus = 407;

// Only a proxy answers 407, whether to a forwarded request or to the CONNECT
// of an https tunnel (which libcurl reports as a failed connection).
void mark_proxy_auth(HttpGetResult& result) {
  result.failure = HttpFailure::kProxyAuth;
  result.status = kProxyAuthStatus;
  result.failure_kind = "HTTP 407";
  // Keeps libcurl's own text in brackets when the tunnel failed; a 407 that arrived as an ordinary
  // reply has none.
  std::string detail = result.error.empty() ? "" : " (" + result.error + ")";
  result.error = "HTTP 407: proxy authentication required" + detail;
}

// The order decides. Time-out and cancellation win whatever the status; the sink's flag comes
// before the last two lines because its stop reaches here as a write error, which would otherwise
// count as a broken reply. A redirect too many, with its 3xx status, falls through to
// kBrokenReply.
HttpFailure failure_of(CURLcode code, long status, const BodySink& sink) {
  if (code == CURLE_OK) return HttpFailure::kNone;
  if (code == CURLE_OPERATION_TIMEDOUT) return HttpFailure::kTimeout;
  if (code == CURLE_ABORTED_BY_CALLBACK) return HttpFailure::kCancelled;
  if (sink.too_large || code == CURLE_FILESIZE_EXCEEDED) return HttpFailure::kTooLarge;
  if (status == 0 && is_no_reply(code)) return HttpFailure::kNoReply;
  return HttpFailure::kBrokenReply;
}

}  // namespace

HttpGetResult http_get(const std::string& url, const std::vector<std::string>& header_lines,
                       const HttpGetLimits& limits) {
  ensure_curl_initialised();
  HttpGetResult result;
  if (!is_usable_url(url)) {
    result.failure = HttpFailure::kBadUrl;
    result.failure_kind = "URL unusable";
    result.error = "URL unusable: " + url;
    return result;
  }
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  HeaderList headers;
  for (const std::string& line : header_lines) {
    curl_slist* next = curl_slist_append(headers.list, line.c_str());
    // A failed append leaves the old list intact, so it is kept for the destructor to free;
    // dropping the handle leads to the out-of-memory result below.
    if (!next) curl.reset();
    headers.list = next ? next : headers.list;
  }
  if (!curl) {
    result.failure = HttpFailure::kNoReply;
    result.failure_kind = "libcurl " + std::to_string(static_cast<int>(CURLE_OUT_OF_MEMORY));
    result.error = result.failure_kind + ": " + curl_easy_strerror(CURLE_OUT_OF_MEMORY);
    return result;
  }
  char error_text[CURL_ERROR_SIZE] = "";
  double timeout_seconds = limits.timeout_seconds;
  // At least 1 ms, since libcurl takes 0 as its own default time-out: 2.5 seconds gives 2500.
  long timeout_ms = std::lround(std::max(timeout_seconds, 0.001) * 1000.0);
  // The stall check counts whole seconds and 0 would switch it off, so 2.5 becomes 3 and 0.2
  // becomes 1.
  long stall_seconds = std::max(1L, static_cast<long>(std::ceil(timeout_seconds)));
  CURL* h = curl.get();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.list);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, static_cast<long>(kMaxRedirects));
  curl_easy_setopt(h, CURLOPT_UNRESTRICTED_AUTH, 0L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  // Keeps libcurl from using signals for time-outs, which do not mix with threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, timeout_ms);
  // Less than 1 byte a second over stall_seconds counts as a time-out; a slow reply that keeps
  // moving goes on.
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, stall_seconds);
  if (limits.deadline.count() > 0) {
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(limits.deadline.count()));
  }
  BodySink sink{result.body, limits.max_body};
  // The default limit, the largest size_t, would not fit curl_off_t and is left unset. libcurl
  // reads a limit of 0 as none, but collect_body still enforces it.
  if (limits.max_body < static_cast<std::size_t>(std::numeric_limits<curl_off_t>::max())) {
    // A length announced past the limit ends the exchange before any body.
    curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(limits.max_body));
  }
  if (limits.cancellation) {
    // The progress callback is off by default and would not be called without this.
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, look_at_cancellation);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, limits.cancellation);
  }
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_text);
  CURLcode code = curl_easy_perform(h);
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &result.status);
  long tunnel_status = 0;
  // The proxy's answer to CONNECT is kept apart from the response code, so a 407 there shows only
  // here.
  curl_easy_getinfo(h, CURLINFO_HTTP_CONNECTCODE, &tunnel_status);
  result.failure = failure_of(code, result.status, sink);
  if (result.failure == HttpFailure::kTooLarge) result.body = std::string();
  if (code != CURLE_OK) {
    result.failure_kind = "libcurl " + std::to_string(static_cast<int>(code));
    result.error = result.failure_kind + ": " + curl_easy_strerror(code);
    if (error_text[0]) result.error += std::string(" (") + error_text + ")";
  }
  // Catches a 407 that libcurl counts as success as well as a refused tunnel. Cancellation and
  // time-out keep their own failure.
  bool proxy_refused = result.status == kProxyAuthStatus || tunnel_status == kProxyAuthStatus;
  if (proxy_refused && result.failure != HttpFailure::kCancelled &&
      result.failure != HttpFailure::kTimeout) {
    mark_proxy_auth(result);
  }
  return result;
}

}  // namespace corvanel
