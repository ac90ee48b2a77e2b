// Any bytes as the compiled form of the local trend reference, the binary
// file the reference keeps beside the cache and reads instead of its library
// file while that is unchanged.
//
// Each input is read as it is, and once more with the size and digest of its
// body made to fit (the digest would otherwise stop nearly every mutation
// before the body is read), so that the body's reader is explored too.
//
// Properties: the reader never allocates for a count the bytes cannot hold
// (libFuzzer's memory limit); what it accepts writes again to exactly the
// same bytes, so it accepts only what the writer makes of a loaded form; and
// an accepted form, put beside a library file with the stamp it names, loads
// as the reference and analyses daily bars into a document whose reply is
// plain JSON (no NaN or Infinity words), or fails with the reference's error.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>

#include "analytics/local_trend_reference.h"
#include "analytics/local_trend_reference_data.h"
#include "core/crypto.h"
#include "core/errors.h"
#include "core/regular_file.h"
#include "core/text.h"
#include "fuzz_support.h"
#include "testing/temporary_folder.h"
#include "testing/trend_reference.h"

namespace corvanel::fuzz {
namespace {
namespace fs = std::filesystem;
namespace data = reference_internal;

// The header up to the body's size: name, format version, algorithm
// version, the source's stamp (five 8-byte fields) and digest.
constexpr size_t kStampAt = 8 + 4 + 4 + ALGORITHM_VERSION.size();
constexpr size_t kHeaderBytes = kStampAt + 5 * 8 + 32;
constexpr size_t kBodyAt = kHeaderBytes + 8 + 32;

// `compiled` with the size and digest of its body made to fit.
std::optional<std::string> with_fitted_body(std::string_view compiled) {
  if (compiled.size() < kBodyAt) return std::nullopt;
  std::string_view body = compiled.substr(kBodyAt);
  std::string out(compiled.substr(0, kHeaderBytes));
  std::uint64_t size = body.size();
  out.append(reinterpret_cast<const char*>(&size), sizeof size);
  out += sha256(body);
  out += body;
  return out;
}

// The reference on a library file, with the compiled form beside it.
class Harness {
 public:
  Harness() : library_(folder_.path() / "trend-reference.json") {
    testing::write_trend_reference(library_);
    compiled_ = folder_.path() / "compiled" / data::compiled_file_name(library_);
    fs::create_directories(compiled_.parent_path());
    bars_ = testing::walk_bars(300);
  }

  // Loads the accepted `form` as the reference of the library (its stamp
  // made the library's) and analyses the bars for the first security.
  void analyse(std::string compiled, const data::ReferenceData& loaded) {
    FileStamp stamp = *regular_file_stamp(library_);
    std::memcpy(compiled.data() + kStampAt, &stamp.size, 8);
    std::memcpy(compiled.data() + kStampAt + 8, &stamp.modified, 8);
    std::memcpy(compiled.data() + kStampAt + 16, &stamp.changed, 8);
    std::memcpy(compiled.data() + kStampAt + 24, &stamp.device, 8);
    std::memcpy(compiled.data() + kStampAt + 32, &stamp.file, 8);
    std::ofstream(compiled_, std::ios::binary | std::ios::trunc) << compiled;
    LocalTrendReference reference(library_, compiled_.parent_path());
    LocalTrendReference::LoadReport report = reference.load_report();
    require(report.ready && report.from_compiled, "an accepted form loads as the reference",
            report.error);
    std::string id = loaded.securities.empty() ? testing::kReferenceTarget
                                               : loaded.codes[loaded.securities.front().code];
    try {
      Json document = reference.analyze(id, bars_);
      std::string reply = write_json(document);
      require(is_valid_utf8(reply), "the document writes UTF-8", reply);
      Json plain = Json::parse(reply, nullptr, /*allow_exceptions=*/false);
      require(!plain.is_discarded(), "the document's reply is plain JSON", reply);
    } catch (const LocalTrendReferenceError&) {
      // too few peers, not covered, ...: a failure the gateway handles
    }
  }

 private:
  testing::TempFolder folder_;
  fs::path library_;
  fs::path compiled_;
  Json bars_;
};

Harness* harness = nullptr;

void check(std::string_view compiled) {
  std::optional<data::CompiledReference> read = data::read_compiled_form(compiled);
  if (!read) return;
  require(data::compiled_form(*read->data, read->source) == compiled,
          "an accepted form writes again to the same bytes");
  harness->analyse(std::string(compiled), *read->data);
}

}  // namespace
}  // namespace corvanel::fuzz

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  corvanel::fuzz::harness = corvanel::fuzz::start_with_files<corvanel::fuzz::Harness>();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  corvanel::fuzz::check(input);
  if (std::optional<std::string> fitted = corvanel::fuzz::with_fitted_body(input)) {
    if (*fitted != input) corvanel::fuzz::check(*fitted);
  }
  return 0;
}
