/*
 * Asks a web manifest for a newer version and, when the user has not been told of it lately,
 * offers to open its download page. check_for_product_update drives the steps in order: fetch and
 * filter the manifest, consult the state file, write the new record, show the box, open the
 * browser. An unusable manifest ends the run without a word, while a failure travels as an
 * exception to the catch at the end of that function and becomes a log entry. The state file
 * carries the memory from one run to the next.
 */
#include "shell/update_checker.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

#include "core/errors.h"
#include "core/files.h"
#include "core/http_get.h"
#include "core/json.h"
#include "core/startup_log.h"
#include "core/text.h"

namespace corvanel {
namespace fs = std::filesystem;

namespace {

constexpr size_t kReleaseNotesShown = 180;
// An honest manifest is a few hundred bytes; a larger body is refused as it
// arrives, and a manifest that drips ends after the deadline.
constexpr size_t kMaxManifestBytes = 1024 * 1024;
constexpr std::chrono::milliseconds kManifestDeadline = std::chrono::seconds(30);

// ---- versions -------------------------------------------------------------

// The numbers of a version text, each without leading zeros; nothing when the
// text is not of the version form. Kept as digit strings: any size compares.
std::optional<std::vector<std::string>> parse_version(std::string_view text) {
  // The whole run of leading v's goes, so "vV1.02" reads as 1.02; a text of nothing else, or an
  // empty one, is no version.
  size_t start = text.find_first_not_of("vV");
  if (start == std::string_view::npos) return std::nullopt;
  std::vector<std::string> parts;
  std::string_view rest = text.substr(start);
  while (true) {
    size_t dot = rest.find('.');
    std::string_view part = rest.substr(0, dot);
    if (part.empty() || part.find_first_not_of("0123456789") != std::string_view::npos) {
      return std::nullopt;
    }
    // Zero becomes the empty string: "1.02.0" gives "1", "2", "". is_newer_version relies on this
    // when it pads the shorter list.
    size_t nonzero = part.find_first_not_of('0');
    parts.emplace_back(nonzero == std::string_view::npos ? "" : part.substr(nonzero));
    if (dot == std::string_view::npos) return parts;
    rest.remove_prefix(dot + 1);
  }
}

// Works only on digits without leading zeros, as parse_version leaves them: more digits then mean
// a larger number, so "29" beats "3", and equal lengths compare as text.
int compare_numbers(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
}

// ---- URLs -----------------------------------------------------------------

struct SplitUrl {
  std::string scheme;  // lower case
  std::string rest;    // everything after "scheme:"
  std::string netloc;  // between "//" and the path; empty when absent
};

std::optional<SplitUrl> split_url(std::string_view url) {
  size_t colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  for (size_t i = 0; i < colon; ++i) {
    char c = url[i];
    bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    bool other = (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    if (!letter && !(i > 0 && other)) return std::nullopt;
  }
  SplitUrl split{to_lower_ascii(url.substr(0, colon)), std::string(url.substr(colon + 1)), ""};
  if (split.rest.rfind("//", 0) == 0) {
    // For "//e/d?a=1" the search from position 2 stops at 3 and leaves "e". With no delimiter the
    // count stays huge and substr takes all to the end.
    split.netloc = split.rest.substr(2, split.rest.find_first_of("/?#", 2) - 2);
  }
  return split;
}

bool is_absolute_web_url(const std::optional<SplitUrl>& url) {
  return url && (url->scheme == "http" || url->scheme == "https") && !url->netloc.empty();
}

// Lower-case scheme; a "?" or "#" with nothing behind it is dropped.
std::string normalise_url(const SplitUrl& url) {
  std::string rest = url.rest;
  size_t hash = rest.find('#');
  std::string fragment = hash == std::string::npos ? "" : rest.substr(hash + 1);
  rest = rest.substr(0, hash);
  size_t question = rest.find('?');
  std::string query = question == std::string::npos ? "" : rest.substr(question + 1);
  rest = rest.substr(0, question);
  if (!query.empty()) rest += "?" + query;
  if (!fragment.empty()) rest += "#" + fragment;
  return url.scheme + ":" + rest;
}

// ---- the manifest request -------------------------------------------------

// One GET of `url`; the body of a 2xx reply.
std::string manifest_body(const std::string& url, double timeout_seconds) {
  HttpGetResult reply =
      http_get(url, {}, HttpGetLimits{timeout_seconds, kManifestDeadline, kMaxManifestBytes});
  if (reply.failure == HttpFailure::kTooLarge) {
    throw UpdateCheckError("版本清单超过 1 MiB，已拒绝");
  }
  if (!reply.ok()) throw UpdateCheckError("无法读取版本清单：" + reply.error);
  if (reply.status < 200 || reply.status >= 300) {
    throw UpdateCheckError("无法读取版本清单：HTTP " + std::to_string(reply.status));
  }
  return std::move(reply.body);
}

// A manifest value as text: missing or null as empty, then trimmed.
std::string manifest_text(const Json& manifest, const char* key) {
  auto it = manifest.find(key);
  if (it == manifest.end() || it->is_null()) return "";
  if (it->is_string()) return trim(it->get<std::string>());
  // A bare number is accepted as a version, so 9 reads as "9". Other kinds become their JSON text,
  // which parse_version refuses.
  if (it->is_number_float()) return format_double(it->get<double>());
  if (it->is_number()) return it->dump();
  return trim(write_json(*it));
}

// ---- reminder state -------------------------------------------------------

std::optional<double> parse_decimal(std::string_view text) {
  std::string trimmed = trim(text);
  std::string_view digits = trimmed;
  // from_chars takes a minus sign but no plus, so a plus is removed by hand; the check of `end`
  // refuses text with anything left over, as in "12x".
  if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
  double value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

// `reminded_at` as seconds: missing, null, false, 0 and empty values count as
// 0. A value that is no finite moment does not convert.
std::optional<double> reminded_at(const Json& state) {
  auto it = state.find("reminded_at");
  if (it == state.end() || it->is_null()) return 0.0;
  std::optional<double> value;
  if (it->is_boolean()) {
    value = it->get<bool>() ? 1.0 : 0.0;
  } else if (it->is_number()) {
    value = it->get<double>();
  } else if (it->is_string()) {
    const std::string& text = it->get_ref<const std::string&>();
    // Only a truly empty text is 0; blanks alone fail to parse and give nothing, which
    // should_remind takes as due.
    value = text.empty() ? 0.0 : parse_decimal(text);
  } else if (it->empty()) {
    value = 0.0;
  }
  // Text such as "inf" gets through from_chars, so infinity and not-a-number are stopped here.
  if (value && !std::isfinite(*value)) return std::nullopt;
  return value;
}

}  // namespace

std::optional<AvailableUpdate> fetch_available_update(const std::string& manifest_url,
                                                      const std::string& current_version,
                                                      double timeout_seconds) {
  std::string url = trim(manifest_url);
  if (url.empty() || !is_absolute_web_url(split_url(url))) return std::nullopt;
  std::string body = manifest_body(url, timeout_seconds);
  if (!is_valid_utf8(body)) throw ValidationError("版本清单不是有效的 UTF-8 文本");
  std::optional<Json> manifest = parse_json(body);
  if (!manifest) throw ValidationError("版本清单不是有效的 JSON");
  if (!manifest->is_object()) return std::nullopt;
  std::string version = manifest_text(*manifest, "version");
  std::optional<SplitUrl> page = split_url(manifest_text(*manifest, "download_page_url"));
  if (!is_newer_version(version, current_version) || !is_absolute_web_url(page)) {
    return std::nullopt;
  }
  // The version keeps its "v" and zeros: should_remind compares this text exactly, so "v0.2" and
  // "0.2" count as different releases there.
  return AvailableUpdate{version, normalise_url(*page), manifest_text(*manifest, "release_notes")};
}

bool is_newer_version(std::string_view candidate, std::string_view current) {
  auto a = parse_version(trim(candidate));
  auto b = parse_version(trim(current));
  if (!a || !b) return false;
  size_t length = std::max(a->size(), b->size());
  a->resize(length);  // padding with "" = 0
  b->resize(length);
  for (size_t i = 0; i < length; ++i) {
    int order = compare_numbers((*a)[i], (*b)[i]);
    if (order != 0) return order > 0;
  }
  return false;
}

double epoch_seconds_now() {
  using namespace std::chrono;
  // The wall clock, since the value is stored and compared in a later run of the program; a steady
  // clock has no epoch to share between them.
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

bool should_remind(const fs::path& state_path, const std::string& version, double now) {
  std::optional<std::string> text = read_file(state_path);
  std::optional<Json> state = text ? parse_json(*text) : std::nullopt;
  if (!state || !state->is_object()) return true;
  auto recorded = state->find("version");
  // The file holds one version only, so a release other than the recorded one is due at once,
  // however recent the record.
  if (recorded == state->end() || !recorded->is_string() || *recorded != version) return true;
  std::optional<double> at = reminded_at(*state);
  // Exactly 86400 s is due again. A record from the future gives a negative difference and stays
  // quiet; a missing time counts as 0 and is long past.
  return !at || now - *at >= REMIND_INTERVAL_SECONDS;
}

void record_reminder(const fs::path& state_path, const std::string& version, double now) {
  fs::path folder = state_path.parent_path();
  std::error_code ec;
  if (!folder.empty()) fs::create_directories(folder, ec);
  // Both ways of failing, here and in the write, arrive as IoError, the type
  // check_for_product_update catches to go on with the reminder.
  if (ec) throw IoError::from_errno(ec.value(), folder.string());
  Json state = Json::object();
  state["version"] = version;
  state["reminded_at"] = now;
  // A temporary of a new, unique name beside it, as the snapshots have: a
  // file or link planted under any name is never written through.
  replace_file_atomically(state_path, write_json(state, JsonStyle::kReply),
                          state_path.filename().string() + ".", ".tmp");
}

std::string update_message(const AvailableUpdate& update) {
  std::string message = "Corvanel " + update.version + " 已发布。\n\n是否前往官网下载新版？";
  if (!update.release_notes.empty()) {
    message +=
        "\n\n更新内容：" + std::string(first_characters(update.release_notes, kReleaseNotesShown));
  }
  return message;
}

void check_for_product_update(const fs::path& data_dir, const ProductConfig& config,
                              const UpdatePrompt& prompt, std::chrono::milliseconds start_delay) {
  try {
    std::this_thread::sleep_for(start_delay);
    std::optional<AvailableUpdate> update =
        fetch_available_update(config.update_manifest_url, config.product_version);
    if (!update) return;
    fs::path state_path = data_dir / kUpdateReminderName;
    if (!should_remind(state_path, update->version)) return;
    // Recorded before the box is shown: the 24 hours count from showing it,
    // whatever the answer.
    try {
      // Has its own catch: in the outer one, a state file that cannot be written would also cost
      // the user the box.
      record_reminder(state_path, update->version);
    } catch (const IoError&) {
      append_startup_log(data_dir, "无法保存版本提醒时间，仍继续展示本次提醒。");
    }
    std::optional<bool> answer = prompt.ask_yes_no("发现新版本", update_message(*update));
    if (!answer) throw UpdateCheckError("无法显示新版本提醒对话框");
    if (*answer && !prompt.open_url(update->download_page_url)) {
      throw UpdateCheckError("无法在默认浏览器中打开下载页面：" + update->download_page_url);
    }
  } catch (const std::exception& error) {
    // The edge of the update thread: nothing may escape it.
    append_startup_log(data_dir, "检查版本更新失败（不影响使用）：\n" + error_report(error));
  }
}

}  // namespace corvanel
