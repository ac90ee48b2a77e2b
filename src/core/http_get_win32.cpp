#include "core/http_get.h"

#include <windows.h>

#include <winhttp.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "core/text.h"
#include "core/wide_text.h"

namespace corvanel {
namespace {

// Redirects are followed here rather than by WinHTTP, so that the cap, the
// allowed schemes and the headers sent on to another host are the program's.
struct Target {
  bool secure = false;
  std::wstring host;
  INTERNET_PORT port = 0;
  std::wstring path_and_query;  // "/" at least

  // Scheme and port count as well as the host: a step from http to https on one host changes the
  // origin, while host names that differ only in case match.
  bool same_origin(const Target& other) const {
    return secure == other.secure && port == other.port &&
           to_lower_ascii(to_utf8(host)) == to_lower_ascii(to_utf8(other.host));
  }
};

// Owns one WinHTTP handle. Copying is barred, since two owners would close it twice; locals are
// destroyed in reverse order, so a request is closed before its connection.
struct InternetHandle {
  explicit InternetHandle(HINTERNET h = nullptr) : handle(h) {}
  ~InternetHandle() {
    if (handle) ::WinHttpCloseHandle(handle);
  }
  InternetHandle(const InternetHandle&) = delete;
  InternetHandle& operator=(const InternetHandle&) = delete;
  HINTERNET handle;
};

std::optional<Target> parse_target(const std::string& url) {
  std::wstring wide = to_wide(url);
  URL_COMPONENTS parts{};
  parts.dwStructSize = sizeof parts;
  // A length of -1 with a null pointer asks for a pointer into `wide` instead of a copy, so `wide`
  // must live until the parts are assigned to the target.
  parts.dwSchemeLength = static_cast<DWORD>(-1);
  parts.dwHostNameLength = static_cast<DWORD>(-1);
  parts.dwUrlPathLength = static_cast<DWORD>(-1);
  parts.dwExtraInfoLength = static_cast<DWORD>(-1);
  if (wide.empty() ||
      !::WinHttpCrackUrl(wide.c_str(), static_cast<DWORD>(wide.size()), 0, &parts)) {
    return std::nullopt;
  }
  if (parts.nScheme != INTERNET_SCHEME_HTTP && parts.nScheme != INTERNET_SCHEME_HTTPS) {
    return std::nullopt;
  }
  if (parts.dwHostNameLength == 0) return std::nullopt;
  Target target;
  target.secure = parts.nScheme == INTERNET_SCHEME_HTTPS;
  target.host.assign(parts.lpszHostName, parts.dwHostNameLength);
  target.port = parts.nPort;
  target.path_and_query.assign(parts.lpszUrlPath, parts.dwUrlPathLength);
  // The extra info holds the query and the fragment: "/a" with "?b=1#c" becomes "/a?b=1" after the
  // cut below. Without a "#", find() gives npos and the text stays whole.
  target.path_and_query.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
  // The fragment stays with the client.
  target.path_and_query = target.path_and_query.substr(0, target.path_and_query.find(L'#'));
  // A URL with a query but no path gives "?x=1" here and is sent as "/?x=1".
  if (target.path_and_query.empty() || target.path_and_query[0] != L'/') {
    target.path_and_query.insert(0, L"/");
  }
  return target;
}

std::string origin_of(const Target& target) {
  std::string origin = std::string(target.secure ? "https" : "http") + "://" +
                       to_utf8(target.host) + ":" + std::to_string(target.port);
  return origin;
}

// The URL a Location header points at, read against the current target.
std::string resolve_location(const Target& current, const std::string& location) {
  size_t colon = location.find(':');
  size_t first_special = location.find_first_of("/?#");
  // A colon before the first "/", "?" or "#" ends a scheme, so the location is absolute; in "/a:b"
  // the colon belongs to the path. With none of the three present, npos is greater than the
  // colon's position.
  if (colon != std::string::npos && colon > 0 && colon < first_special) return location;
  std::string scheme = current.secure ? "https:" : "http:";
  if (location.rfind("//", 0) == 0) return scheme + location;
  std::string origin = origin_of(current);
  if (!location.empty() && location[0] == '/') return origin + location;
  std::string path = to_utf8(current.path_and_query);
  path = path.substr(0, path.find('?'));
  if (!location.empty() && location[0] == '?') return origin + path + location;
  // From "/a/b?x=1", the location "c" drops the query and the last segment and yields "/a/c";
  // "?y=2" above yields "/a/b?y=2".
  return origin + path.substr(0, path.rfind('/') + 1) + location;
}

bool is_redirect(DWORD status) {
  // Other 3xx codes, 304 among them, are final replies.
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

HttpFailure failure_of(DWORD error, bool reply_began) {
  if (error == ERROR_WINHTTP_TIMEOUT) return HttpFailure::kTimeout;
  return reply_began ? HttpFailure::kBrokenReply : HttpFailure::kNoReply;
}

std::string error_text(DWORD error) {
  wchar_t* message = nullptr;
  // WinHTTP's own error codes have their texts in winhttp.dll, others in the system's table. The
  // call allocates the buffer, which LocalFree() releases once the text is converted.
  DWORD length = ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_HMODULE |
                                      FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                  ::GetModuleHandleW(L"winhttp.dll"), error, 0,
                                  reinterpret_cast<wchar_t*>(&message), 0, nullptr);
  std::string text = length ? trim(to_utf8(std::wstring_view(message, length))) : "";
  ::LocalFree(message);
  return "WinHTTP error " + std::to_string(error) + (text.empty() ? "" : ": " + text);
}

std::optional<std::wstring> query_header(HINTERNET request, DWORD info) {
  DWORD size = 0;
  ::WinHttpQueryHeaders(request, info, WINHTTP_HEADER_NAME_BY_INDEX, WINHTTP_NO_OUTPUT_BUFFER,
                        &size, WINHTTP_NO_HEADER_INDEX);
  // The first call must fail for want of a buffer and thereby tell the size in bytes; another
  // error, such as an absent header, means no value.
  if (::GetLastError() != ERROR_INSUFFICIENT_BUFFER || size == 0) return std::nullopt;
  std::wstring value(size / sizeof(wchar_t), L'\0');
  if (!::WinHttpQueryHeaders(request, info, WINHTTP_HEADER_NAME_BY_INDEX, value.data(), &size,
                             WINHTTP_NO_HEADER_INDEX)) {
    return std::nullopt;
  }
  // The size asked for includes the terminating null, the size returned does not: "/next" takes 12
  // bytes, then reports 10, leaving 5 characters.
  value.resize(size / sizeof(wchar_t));
  return value;
}

// Headers that belong to the first host only.
bool is_credential_header(const std::string& line) {
  std::string name = to_lower_ascii(line.substr(0, line.find(':')));
  return name == "authorization" || name == "cookie";
}

// What the caller and the thread that runs the exchange share. The caller
// may stop waiting (deadline, cancellation) and close the request handle
// that the exchange waits on, which ends that wait; the thread then finishes
// on its own and the last of the two frees this.
struct SharedExchange {
  std::mutex mutex;  // guards all below
  std::condition_variable changed;
  bool done = false;
  bool cancelled = false;
  bool abandoned = false;
  HINTERNET request = nullptr;  // the open request handle, while there is one
  HttpGetResult result;

  // Closes the request handle unless the caller has already closed it.
  void close_request(HINTERNET handle) {
    std::lock_guard lock(mutex);
    if (request != handle) return;
    ::WinHttpCloseHandle(handle);
    request = nullptr;
  }
};

// One exchange without deadline or cancellation (the caller keeps those):
// each wait lasts at most the time-out, and the body stops at its limit.
class Exchange {
 public:
  Exchange(HINTERNET session, const HttpGetLimits& limits, SharedExchange& shared)
      : session_(session),
        shared_(shared),
        timeout_ms_(
            static_cast<int>(std::lround(std::max(limits.timeout_seconds, 0.001) * 1000.0))),
        max_body_(limits.max_body) {}

  // One request without redirects; fills status, body and failure.
  void run(const Target& target, const std::vector<std::string>& header_lines,
           HttpGetResult& result, std::string& location) {
    InternetHandle connection(::WinHttpConnect(session_, target.host.c_str(), target.port, 0));
    if (!connection.handle) return fail(result, ::GetLastError(), false);
    HINTERNET request = ::WinHttpOpenRequest(
        connection.handle, L"GET", target.path_and_query.c_str(), nullptr, WINHTTP_NO_REFERER,
        WINHTTP_DEFAULT_ACCEPT_TYPES, target.secure ? WINHTTP_FLAG_SECURE : 0);
    if (!request) return fail(result, ::GetLastError(), false);
    {
      std::lock_guard lock(shared_.mutex);
      if (shared_.abandoned) {
        ::WinHttpCloseHandle(request);
        return fail(result, ERROR_WINHTTP_OPERATION_CANCELLED, false);
      }
      shared_.request = request;
    }
    exchange(request, header_lines, result, location);
    shared_.close_request(request);
  }

 private:
  void exchange(HINTERNET request, const std::vector<std::string>& header_lines,
                HttpGetResult& result, std::string& location) {
    configure(request);
    std::wstring headers;
    for (const std::string& line : header_lines) headers += to_wide(line) + L"\r\n";
    if (!::WinHttpSendRequest(
            request, headers.empty() ? WINHTTP_NO_ADDITIONAL_HEADERS : headers.c_str(),
            static_cast<DWORD>(headers.size()), WINHTTP_NO_REQUEST_DATA, 0, 0, 0) ||
        !::WinHttpReceiveResponse(request, nullptr)) {
      return fail(result, ::GetLastError(), false);
    }
    DWORD status = 0;
    DWORD size = sizeof status;
    ::WinHttpQueryHeaders(request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                          WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX);
    result.status = static_cast<long>(status);
    location.clear();
    // Only a proxy answers 407, to the request or to the tunnel of https.
    if (status == 407) {
      result.failure = HttpFailure::kProxyAuth;
      result.failure_kind = "HTTP 407";
      result.error = "HTTP 407: proxy authentication required";
      return;
    }
    if (is_redirect(status)) {
      if (auto value = query_header(request, WINHTTP_QUERY_LOCATION)) {
        location = to_utf8(*value);
        return;
      }
    }
    read_body(request, result);
  }

  void configure(HINTERNET request) const {
    // Connecting and every wait for data; the receive time-out also through
    // its own option, the one that Wine honours.
    ::WinHttpSetTimeouts(request, timeout_ms_, timeout_ms_, timeout_ms_, timeout_ms_);
    DWORD receive = static_cast<DWORD>(timeout_ms_);
    ::WinHttpSetOption(request, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &receive, sizeof receive);
    DWORD never = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
    ::WinHttpSetOption(request, WINHTTP_OPTION_REDIRECT_POLICY, &never, sizeof never);
    DWORD no_redirects = WINHTTP_DISABLE_REDIRECTS;
    ::WinHttpSetOption(request, WINHTTP_OPTION_DISABLE_FEATURE, &no_redirects, sizeof no_redirects);
  }

  void read_body(HINTERNET request, HttpGetResult& result) const {
    for (;;) {
      DWORD available = 0;
      if (!::WinHttpQueryDataAvailable(request, &available)) {
        return fail(result, ::GetLastError(), true);
      }
      if (available == 0) break;
      size_t at = result.body.size();
      if (available > max_body_ - std::min(max_body_, at)) {
        result.body = std::string();
        result.failure = HttpFailure::kTooLarge;
        result.failure_kind = "body too large";
        result.error = "body larger than " + std::to_string(max_body_) + " bytes";
        return;
      }
      result.body.resize(at + available);
      DWORD read = 0;
      if (!::WinHttpReadData(request, result.body.data() + at, available, &read)) {
        result.body.resize(at);
        return fail(result, ::GetLastError(), true);
      }
      result.body.resize(at + read);
      if (read == 0) break;
    }
    // A connection closed before the announced length is a broken reply.
    if (auto length = query_header(request, WINHTTP_QUERY_CONTENT_LENGTH)) {
      auto expected = parse_integer(trim(to_utf8(*length)));
      if (expected && *expected >= 0 && static_cast<size_t>(*expected) != result.body.size()) {
        result.failure = HttpFailure::kBrokenReply;
        result.failure_kind = "reply cut short";
        result.error = "reply ended after " + std::to_string(result.body.size()) + " of " +
                       std::to_string(*expected) + " bytes";
      }
    }
  }

  static void fail(HttpGetResult& result, DWORD error, bool reply_began) {
    result.failure = failure_of(error, reply_began);
    result.failure_kind = "WinHTTP " + std::to_string(error);
    result.error = error_text(error);
  }

  HINTERNET session_;
  SharedExchange& shared_;
  int timeout_ms_;
  size_t max_body_;
};

// The whole exchange, redirects included, on the thread that runs it.
HttpGetResult exchange_following_redirects(Target target, std::vector<std::string> headers,
                                           const HttpGetLimits& limits, SharedExchange& shared) {
  HttpGetResult result;
  // The user's proxy settings (automatic detection included); older systems
  // take the machine's WinHTTP settings.
  InternetHandle session(::WinHttpOpen(L"Corvanel", WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY,
                                       WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0));
  if (!session.handle) {
    session.handle = ::WinHttpOpen(L"Corvanel", WINHTTP_ACCESS_TYPE_DEFAULT_PROXY,
                                   WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0);
  }
  if (!session.handle) {
    DWORD error = ::GetLastError();
    result.failure = HttpFailure::kNoReply;
    result.failure_kind = "WinHTTP " + std::to_string(error);
    result.error = error_text(error);
    return result;
  }
  Exchange exchange(session.handle, limits, shared);
  const Target first = target;
  for (int redirects = 0;; ++redirects) {
    std::string location;
    result.body.clear();
    exchange.run(target, headers, result, location);
    if (!result.ok() || location.empty()) return result;
    if (redirects == kMaxRedirects) {
      result.failure = HttpFailure::kBrokenReply;
      result.failure_kind = "too many redirects";
      result.error = "more than " + std::to_string(kMaxRedirects) + " redirects";
      return result;
    }
    std::string next = resolve_location(target, location);
    std::optional<Target> parsed = parse_target(next);
    if (!parsed) {
      size_t colon = next.find(':');
      std::string scheme = colon == std::string::npos ? "" : to_lower_ascii(next.substr(0, colon));
      result.failure = HttpFailure::kBrokenReply;
      result.failure_kind = "redirect not followed";
      result.error = "redirect not followed, scheme \"" + scheme + "\" or URL unusable: " + next;
      return result;
    }
    target = std::move(*parsed);
    if (!target.same_origin(first)) std::erase_if(headers, is_credential_header);
  }
}

}  // namespace

// WinHTTP's waits restart with every byte that comes, and a blocked call is
// not always ended by closing its handle (Wine's is not): the exchange runs
// on a thread of its own, and the caller waits for it until the deadline or
// the cancellation, then closes the request handle and goes.
HttpGetResult http_get(const std::string& url, const std::vector<std::string>& header_lines,
                       const HttpGetLimits& limits) {
  HttpGetResult result;
  std::optional<Target> target = parse_target(url);
  if (!target) {
    result.failure = HttpFailure::kBadUrl;
    result.failure_kind = "URL unusable";
    result.error = "URL unusable: " + url;
    return result;
  }
  auto shared = std::make_shared<SharedExchange>();
  HttpGetLimits own_limits = limits;
  own_limits.cancellation = nullptr;  // the caller's to look at
  std::thread([shared, target = *target, header_lines, own_limits] {
    HttpGetResult done = exchange_following_redirects(target, header_lines, own_limits, *shared);
    std::lock_guard lock(shared->mutex);
    shared->result = std::move(done);
    shared->done = true;
    shared->changed.notify_all();
  }).detach();

  // Declared before the lock: its end takes the cancellation's lock, which
  // cancel() holds while it takes this exchange's.
  Cancellation::Registration registration;
  if (limits.cancellation) {
    limits.cancellation->on_cancel(
        [shared] {
          std::lock_guard lock(shared->mutex);
          shared->cancelled = true;
          shared->changed.notify_all();
        },
        registration);
  }
  std::unique_lock lock(shared->mutex);
  auto over = [&] { return shared->done || shared->cancelled; };
  if (limits.deadline.count() > 0) {
    shared->changed.wait_for(lock, limits.deadline, over);
  } else {
    shared->changed.wait(lock, over);
  }
  if (shared->done) return std::move(shared->result);
  shared->abandoned = true;
  if (shared->request) {
    ::WinHttpCloseHandle(shared->request);
    shared->request = nullptr;
  }
  result.failure = shared->cancelled ? HttpFailure::kCancelled : HttpFailure::kTimeout;
  result.failure_kind = shared->cancelled ? "cancelled" : "deadline passed";
  result.error = shared->cancelled ? "exchange cancelled" : "exchange deadline passed";
  return result;
}

}  // namespace corvanel
