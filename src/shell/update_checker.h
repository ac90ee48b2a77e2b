// The once-a-day reminder of a newer release named in the public manifest.
// It only informs: it never downloads or runs anything.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "shell/product_config.h"

namespace corvanel {

inline constexpr double REMIND_INTERVAL_SECONDS = 86400;
inline constexpr const char* kUpdateReminderName = "update_reminder.json";

// A failed manifest request: network, time-out, a reply other than success.
class UpdateCheckError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct AvailableUpdate {
  std::string version;            // as the manifest gives it, trimmed
  std::string download_page_url;  // absolute http or https, normalised
  std::string release_notes;      // empty when there are none
};

// Reads the manifest at `manifest_url`. Nothing when the URL is not absolute
// http or https (no request is made), the manifest is not an object, names no
// newer version or no usable download page. Throws UpdateCheckError on a
// failed request or a body past 1 MiB, and ValidationError on a body that is
// not UTF-8 JSON.
std::optional<AvailableUpdate> fetch_available_update(const std::string& manifest_url,
                                                      const std::string& current_version,
                                                      double timeout_seconds = 3.0);

// Versions are dot-separated decimal numbers after any leading "v"/"V";
// shorter lists count as padded with zeros. Unparsable texts are never newer.
bool is_newer_version(std::string_view candidate, std::string_view current);

// Seconds since 1970-01-01 UTC, with the fraction.
double epoch_seconds_now();

// True unless the state file records `version` less than 24 hours before
// `now`. A missing or damaged state file means no record.
bool should_remind(const std::filesystem::path& state_path, const std::string& version,
                   double now = epoch_seconds_now());

// Writes the state file through a new temporary file beside it
// ("update_reminder.json.{random}.tmp"), renamed over it; throws IoError.
void record_reminder(const std::filesystem::path& state_path, const std::string& version,
                     double now = epoch_seconds_now());

// The two desktop services the reminder uses, so that the launcher wires the
// platform's and tests wire their own.
struct UpdatePrompt {
  // Yes → true, No or closed → false, no box could be shown → nothing.
  std::function<std::optional<bool>(const std::string& caption, const std::string& text)>
      ask_yes_no;
  // False when the page could not be handed to the browser.
  std::function<bool(const std::string& url)> open_url;
};

// The message of the reminder box for `update`.
std::string update_message(const AvailableUpdate& update);

// The body of the "kline-update-check" thread: after `start_delay`, checks
// the manifest of `config` and reminds the user at most once a day per
// version. Never throws; a failure leaves one entry in the startup log.
void check_for_product_update(
    const std::filesystem::path& data_dir, const ProductConfig& config, const UpdatePrompt& prompt,
    std::chrono::milliseconds start_delay = std::chrono::milliseconds(1500));

}  // namespace corvanel
