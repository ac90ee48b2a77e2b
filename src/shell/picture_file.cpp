/*
 * Takes a picture in three steps: the bytes are checked for the outline of a PNG, the proposed
 * text is reduced to a name part without separators or dots, and the file is created under the
 * first free number. The check reads only the signature, the IHDR fields and the last chunk;
 * pixels and the IHDR checksum are not examined. The reply function wraps these steps, logs the
 * outcome and passes failures on to its caller.
 */
#include "shell/picture_file.h"

#include "core/errors.h"
#include "core/files.h"
#include "core/startup_log.h"
#include "core/text.h"

namespace corvanel {
namespace {
namespace fs = std::filesystem;

constexpr std::string_view kPngSignature{"\x89PNG\r\n\x1a\n", 8};
constexpr std::string_view kFilePrefix = "K线图";
constexpr std::size_t kMaxPartCharacters = 64;
constexpr int kMaxNumberedNames = 1000;

std::uint32_t big_endian(std::string_view bytes, std::size_t at) {
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < 4; ++i)
    value = value << 8 | static_cast<unsigned char>(bytes[at + i]);
  return value;
}

bool is_chinese(char32_t c) {
  return (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3400 && c <= 0x4DBF);
}

bool is_kept_ascii(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || is_digit(c) || c == '-' || c == '_';
}

std::string trim_underscores(std::string_view text) {
  std::size_t first = text.find_first_not_of('_');
  if (first == std::string_view::npos) return "";
  return std::string(text.substr(first, text.find_last_not_of('_') - first + 1));
}

// The code point of the valid sequence of `length` bytes at `i`.
char32_t code_point_at(std::string_view text, std::size_t i, std::size_t length) {
  return code_points(text.substr(i, length)).front();
}

// The proposed part with only the kept characters, each other run as one
// "_", without "_" at either end.
std::string kept_part(std::string_view proposed) {
  std::string part;
  for (std::size_t i = 0; i < proposed.size();) {
    std::size_t length = utf8_sequence_length(proposed, i);
    if (length == 1 && is_kept_ascii(proposed[i])) {
      part += proposed[i];
    } else if (length > 1 && is_chinese(code_point_at(proposed, i, length))) {
      part.append(proposed.substr(i, length));
    } else if (!part.empty() && part.back() != '_') {
      part += '_';
    }
    // Length 0 marks an invalid byte; stepping over one byte keeps the loop moving.
    i += length == 0 ? 1 : length;
  }
  return trim_underscores(part);
}

std::string numbered(const std::string& name, int number) {
  if (number == 1) return name;
  std::string stem = name.substr(0, name.size() - 4);  // without ".png"
  return stem + " (" + std::to_string(number) + ").png";
}

}  // namespace

PictureSize png_picture_size(std::string_view png) {
  if (png.size() > kMaxPictureBytes) throw ValidationError("图片过大");
  // Signature, IHDR (length, type, 13 bytes of data, CRC), ..., IEND.
  constexpr std::string_view kEnd{"\0\0\0\0IEND\xae\x42\x60\x82", 12};
  // The size test comes first so that the reads after it stay inside the bytes: signature 8, IHDR
  // 25 and IEND 12 make at least 45.
  bool whole = png.size() >= 8 + 25 + 12 && png.substr(0, 8) == kPngSignature &&
               big_endian(png, 8) == 13 && png.substr(12, 4) == "IHDR" &&
               png.substr(png.size() - 12) == kEnd;
  PictureSize size;
  // Width follows the 8-byte signature, the 4-byte length and the 4-byte type, at 16.
  if (whole) size = {big_endian(png, 16), big_endian(png, 20)};
  if (!whole || size.width == 0 || size.height == 0) throw ValidationError("图片不是 PNG 格式");
  return size;
}

std::string picture_file_name(std::string_view proposed) {
  // Trimmed again because the cut can end on "_": 63 letters, "/" and "b" become 65 characters,
  // the cut keeps 64, and the trim leaves 63.
  std::string part = trim_underscores(first_characters(kept_part(proposed), kMaxPartCharacters));
  return std::string(kFilePrefix) + (part.empty() ? "" : "_" + part) + ".png";
}

fs::path save_picture(const fs::path& folder, std::string_view proposed, std::string_view png) {
  png_picture_size(png);
  std::string name = picture_file_name(proposed);
  try {
    for (int number = 1; number <= kMaxNumberedNames; ++number) {
      fs::path path = folder / utf8_path(numbered(name, number));
      // False means the name is taken, and the next number is tried.
      if (create_file_atomically(path, png, ".picture_", ".part")) return path;
    }
    // Thrown inside the try so that running out of numbers also reaches the caller as a
    // PictureError.
    throw IoError::from_errno(EEXIST, (folder / utf8_path(name)).string());
  } catch (const IoError& error) {
    throw PictureError("无法保存图片：" + error_kind(error) + "（" + utf8_text(folder) + "）");
  }
}

Json save_picture_reply(const fs::path& data_dir, const fs::path& folder, std::string_view proposed,
                        std::string_view png) {
  try {
    PictureSize size = png_picture_size(png);
    fs::path path = save_picture(folder, proposed, png);
    append_startup_log(data_dir, "已保存图片：" + utf8_text(path));
    return Json{{"path", utf8_text(path)},
                {"name", utf8_text(path.filename())},
                {"folder", utf8_text(folder)},
                {"width", size.width},
                {"height", size.height}};
  } catch (const std::exception& error) {
    append_startup_log(data_dir, "保存图片失败：\n" + error_report(error));
    throw;
  }
}

}  // namespace corvanel
