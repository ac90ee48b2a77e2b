/*
 * Puts an admission check in front of the GET, POST and DELETE handlers of a handler type. The
 * installer replaces the three with wrappers that ask decide, then either run the original handler
 * or send a 403 through refuse. A GET with the token parameter in its query is judged by that
 * alone; any other request needs a cookie equal to the token. decide and the end-of-headers
 * wrapper share a flag on the Handler: admission by query sets it, and the next headers written
 * carry the cookie and clear it.
 */
#include "server/local_session_gate.h"

#include <stdexcept>
#include <string_view>

#include "core/crypto.h"
#include "core/text.h"

namespace corvanel {
namespace {

constexpr std::string_view kTokenParameter = "local_session";

bool is_ascii(std::string_view text) {
  for (char c : text) {
    // The cast matters where char is signed: 0xC3 would be negative there and pass as less than
    // 0x80.
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

// Constant time over the whole value; only the length can tell early.
bool equals_token(std::string_view value, const std::string& token) {
  return is_ascii(value) && constant_time_equal(value, token);
}

std::string_view trim_spaces(std::string_view text) {
  size_t start = text.find_first_not_of(" \t");
  // Without this return, blank text would call substr with npos as its start, which throws
  // std::out_of_range.
  if (start == text.npos) return {};
  return text.substr(start, text.find_last_not_of(" \t") - start + 1);
}

bool is_token_char(char c) {
  // Non-ASCII bytes fail whether char is signed or not: they are either negative, so below 0x20,
  // or above 0x7F.
  if (c <= 0x20 || c >= 0x7F) return false;
  return std::string_view("()<>@,;:\\\"/[]?={}").find(c) == std::string_view::npos;
}

// A quoted cookie value without its quotes and backslash escapes; nothing
// when the quotes do not close.
std::optional<std::string> unquote(std::string_view value) {
  // The size check keeps a lone quote from counting as both the opening and the closing one.
  if (value.size() < 2 || value.back() != '"') return std::nullopt;
  std::string out;
  for (size_t i = 1; i + 1 < value.size(); ++i) {
    // Skips the backslash and copies what follows unread, so "a\"b" gives a"b, while a bare inner
    // quote rejects the value.
    if (value[i] == '\\' && i + 2 < value.size())
      ++i;
    else if (value[i] == '"')
      return std::nullopt;
    out += value[i];
  }
  return out;
}

// The value of `name` in a Cookie header ("a=1; b=2"); the last occurrence
// counts. A header that does not parse holds no cookie at all.
std::string cookie_value(std::string_view header, std::string_view name) {
  std::string found;
  while (!header.empty()) {
    size_t end = header.find(';');
    std::string_view pair = trim_spaces(header.substr(0, end));
    header = end == header.npos ? std::string_view() : header.substr(end + 1);
    if (pair.empty()) continue;
    size_t equals = pair.find('=');
    // This also drops a match found earlier, so a good cookie followed by garbage yields nothing.
    if (equals == pair.npos) return "";
    std::string_view key = trim_spaces(pair.substr(0, equals));
    std::string_view raw = trim_spaces(pair.substr(equals + 1));
    if (key.empty()) return "";
    for (char c : key) {
      if (!is_token_char(c)) return "";
    }
    std::string value(raw);
    if (raw.starts_with('"')) {
      std::optional<std::string> unquoted = unquote(raw);
      if (!unquoted) return "";
      value = std::move(*unquoted);
    }
    if (key == name) found = std::move(value);
  }
  return found;
}

// The decoded path travels with the verdict because refuse picks the form of the 403 by it.
struct Decision {
  bool admitted = false;
  std::string decoded_path;
};

Decision decide(Handler& handler, bool is_get, const std::string& token) {
  std::string_view target = handler.target();
  size_t end = target.find_first_of("?#");
  Decision decision{false, percent_decode(target.substr(0, end))};
  if (is_get && end != target.npos && target[end] == '?') {
    std::string_view query = target.substr(end + 1);
    for (const auto& [name, value] : parse_query(query.substr(0, query.find('#')))) {
      if (name != kTokenParameter) continue;
      // A token in the query is decisive, whatever cookie comes with it.
      const std::string& path = decision.decoded_path;
      // The first token parameter settles the request. The path is compared after decoding, so
      // /%6Bline counts as /kline, but /kline// does not.
      decision.admitted = (path == "/kline" || path == "/kline/") && equals_token(value, token);
      handler.vexor_issue_session_cookie = decision.admitted;
      return decision;
    }
  }
  std::optional<std::string> header = handler.header("Cookie");
  decision.admitted = header && equals_token(cookie_value(*header, COOKIE_NAME), token);
  return decision;
}

void refuse(Handler& handler, const std::string& decoded_path) {
  if (decoded_path.starts_with("/api/")) {
    handler.send_json({{"ok", false}, {"error", "local_session_required"}}, 403);
  } else {
    handler.send_error(403);
  }
}

std::function<void(Handler&)> gated(std::function<void(Handler&)> inner, bool is_get,
                                    const std::string& token) {
  // The closure owns copies of the handler and the token, so the caller's string may go away after
  // installation.
  return [inner = std::move(inner), is_get, token](Handler& handler) {
    Decision decision = decide(handler, is_get, token);
    if (decision.admitted) {
      inner(handler);
    } else {
      refuse(handler, decision.decoded_path);
    }
  };
}

}  // namespace

void install_local_session_gate(HandlerType& type, const std::string& token) {
  // Tested before the token, so a repeated call neither wraps the wrappers nor replaces the first
  // token, and does not throw even for an empty one.
  if (type.vexor_local_gate_installed) return;
  // An empty token would admit every request that brings no cookie.
  if (token.empty()) throw std::invalid_argument("the local session token is empty");
  type.do_GET = gated(std::move(type.do_GET), true, token);
  type.do_POST = gated(std::move(type.do_POST), false, token);
  type.do_DELETE = gated(std::move(type.do_DELETE), false, token);
  type.end_headers = [inner = std::move(type.end_headers), token](Handler& handler,
                                                                  Headers& headers) {
    // The earlier hook runs first so that the cookie headers come last. They are appended, not
    // replaced: a Cache-Control already there stays beside no-store.
    if (inner) inner(handler, headers);
    if (!handler.vexor_issue_session_cookie) return;
    headers.emplace_back(
        "Set-Cookie", std::string(COOKIE_NAME) + "=" + token + "; Path=/; HttpOnly; SameSite=Lax");
    headers.emplace_back("Cache-Control", "no-store");
    headers.emplace_back("Referrer-Policy", "no-referrer");
    handler.vexor_issue_session_cookie = false;
  };
  type.vexor_local_gate_installed = true;
}

}  // namespace corvanel
