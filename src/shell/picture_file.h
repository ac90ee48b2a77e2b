// 保存图片: the chart's PNG, written into a folder of the user's under a
// name the program makes from the part the page proposes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/json.h"

namespace corvanel {

// The largest picture taken: a 4K chart at twice the pixels is far below.
inline constexpr std::size_t kMaxPictureBytes = 32u << 20;

struct PictureSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// The size in the header of a whole PNG: its signature, the IHDR chunk
// first and the IEND chunk last. Throws ValidationError ("图片不是 PNG 格式",
// "图片过大") for anything else.
PictureSize png_picture_size(std::string_view png);

// The file name made of the part the page proposed (a code, a period, a
// time): "K线图_{part}.png", where the part keeps ASCII letters and digits,
// "-", "_" and Chinese characters, any run of other characters (separators,
// dots, drive colons, spaces, controls, invalid UTF-8) stands as one "_", at
// most 64 characters are kept, and "_" is trimmed at both ends; "K线图.png"
// when nothing is left.
std::string picture_file_name(std::string_view proposed);

// Writes a checked PNG into `folder` under picture_file_name(proposed), or
// under "{name} (2).png", "{name} (3).png", ... the first name that is free;
// a file already there is never replaced. Returns the file's path. Throws
// ValidationError for a picture that png_picture_size() refuses, and
// PictureError "无法保存图片：{kind}（{folder}）" when it cannot be written.
std::filesystem::path save_picture(const std::filesystem::path& folder, std::string_view proposed,
                                   std::string_view png);

// save_picture() for the page, with the outcome in the startup log of
// `data_dir`: "已保存图片：{path}", or "保存图片失败：" and the report. Answers
// {"path": ..., "name": ..., "folder": ..., "width": ..., "height": ...};
// throws as save_picture().
Json save_picture_reply(const std::filesystem::path& data_dir, const std::filesystem::path& folder,
                        std::string_view proposed, std::string_view png);

}  // namespace corvanel
