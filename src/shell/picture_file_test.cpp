/*
 * Builds small PNGs in memory with zlib, then checks the name making, the outline check, the
 * saving and the page's reply. Names and refused pictures run through tables of cases, each
 * failure tagged with its case. The saving tests work in temporary folders; one compares whole
 * folder listings, so a stray file would show up, and the last reads the startup log back from the
 * folder it passed as data folder.
 */
#include "shell/picture_file.h"

#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "core/errors.h"
#include "core/files.h"
#include "testing/temporary_folder.h"

namespace corvanel {
namespace {
namespace fs = std::filesystem;

void put_number(std::string& out, std::uint32_t value) {
  // Most significant byte first, as PNG stores numbers: 258 becomes 00 00 01 02.
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>(value >> shift & 0xFF);
}

void put_chunk(std::string& out, const std::string& type, const std::string& data) {
  // The length counts the data alone, while the CRC covers type and data; hence the joined body.
  put_number(out, static_cast<std::uint32_t>(data.size()));
  std::string body = type + data;
  out += body;
  put_number(out, static_cast<std::uint32_t>(
                      crc32(0, reinterpret_cast<const Bytef*>(body.data()), body.size())));
}

// A real PNG of `width` × `height` grey pixels.
std::string png_of(std::uint32_t width, std::uint32_t height) {
  std::string header;
  put_number(header, width);
  put_number(header, height);
  header += std::string("\x08\x00\x00\x00\x00", 5);  // 8-bit grey, no interlace
  std::string rows;
  // Each row starts with its filter byte, 0 for no filter, so a 7 × 3 picture has 3 × 8 = 24 bytes
  // before packing.
  for (std::uint32_t y = 0; y < height; ++y) rows += '\0' + std::string(width, '\x80');
  uLongf size = compressBound(rows.size());
  std::string packed(size, '\0');
  // compress() takes the room available in `size` and leaves the number of bytes used there, which
  // the resize then cuts to.
  compress(reinterpret_cast<Bytef*>(packed.data()), &size,
           reinterpret_cast<const Bytef*>(rows.data()), rows.size());
  packed.resize(size);
  std::string png("\x89PNG\r\n\x1a\n", 8);
  put_chunk(png, "IHDR", header);
  put_chunk(png, "IDAT", packed);
  put_chunk(png, "IEND", "");
  return png;
}

std::set<std::string> names_in(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    names.insert(utf8_text(entry.path().filename()));
  }
  return names;
}

TEST(PictureFile, FileNameKeepsOnlyWhatCannotChangeThePath) {
  struct Case {
    std::string proposed;
    std::string name;
  };
  const Case cases[] = {
      {"600519_日K线_20270102-093000", "K线图_600519_日K线_20270102-093000.png"},
      {"000001_5分钟_20270102-100500", "K线图_000001_5分钟_20270102-100500.png"},
      {"", "K线图.png"},
      {"../../.bashrc", "K线图_bashrc.png"},
      {"..", "K线图.png"},
      {"/etc/passwd", "K线图_etc_passwd.png"},
      {"..\\..\\Windows\\System32\\x", "K线图_Windows_System32_x.png"},
      {"C:\\Users\\a", "K线图_C_Users_a.png"},
      {"\\\\server\\share\\p", "K线图_server_share_p.png"},
      {"CON", "K线图_CON.png"},
      {"a.png.exe", "K线图_a_png_exe.png"},
      {"name with  spaces\t\n", "K线图_name_with_spaces.png"},
      {std::string("a\0b", 3), "K线图_a_b.png"},
      {"x\xff\xfe"
       "y",
       "K线图_x_y.png"},
      {"\xe2\x80\xae"
       "gnp.exe",
       "K线图_gnp_exe.png"},  // right-to-left override
      {"a\xef\xbc\x8f"
       "b",
       "K线图_a_b.png"},  // full-width solidus
      {"<>:\"|?*", "K线图.png"},
      {"___x___", "K线图_x.png"},
      {std::string(100, 'a'), "K线图_" + std::string(64, 'a') + ".png"},
      {std::string(63, 'a') + "/b", "K线图_" + std::string(63, 'a') + ".png"},
      {std::string(30, '_') + "中" + std::string(90, 'b'),
       "K线图_中" + std::string(63, 'b') + ".png"},
  };
  for (const Case& c : cases) EXPECT_EQ(picture_file_name(c.proposed), c.name) << c.proposed;
}

TEST(PictureFile, OnlyAWholePngIsTaken) {
  std::string png = png_of(7, 3);
  PictureSize size = png_picture_size(png);
  EXPECT_EQ(size.width, 7u);
  EXPECT_EQ(size.height, 3u);
  struct Case {
    const char* name;
    std::string bytes;
    const char* message;
  };
  std::string wrong_first = png;
  // Bytes 12 to 15 are the type of the first chunk. Its CRC is left as it was, since the check
  // refuses the type without looking at the CRC.
  wrong_first.replace(12, 4, "IDAT");
  // Whole in its outline, so only the test for a zero width can refuse it.
  std::string empty_width = png_of(0, 3);
  const Case cases[] = {
      {"nothing", "", "图片不是 PNG 格式"},
      {"the signature alone", png.substr(0, 8), "图片不是 PNG 格式"},
      {"cut short", png.substr(0, png.size() - 1), "图片不是 PNG 格式"},
      {"another signature", "GIF89a" + png.substr(6), "图片不是 PNG 格式"},
      {"IHDR not first", wrong_first, "图片不是 PNG 格式"},
      {"no width", empty_width, "图片不是 PNG 格式"},
      {"text", "<svg xmlns='http://www.w3.org/2000/svg'/>", "图片不是 PNG 格式"},
      {"too big", png + std::string(kMaxPictureBytes, '\0'), "图片过大"},
  };
  for (const Case& c : cases) {
    try {
      png_picture_size(c.bytes);
      // Reached only if nothing was thrown; an exception of another type fails the test by
      // escaping.
      ADD_FAILURE() << "took " << c.name;
    } catch (const ValidationError& error) {
      EXPECT_STREQ(error.what(), c.message) << c.name;
    }
  }
}

TEST(PictureFile, SavesUnderAFreeNameAndNeverReplacesAFile) {
  testing::TempFolder root;
  fs::path folder = root.path() / utf8_path("图片");
  fs::create_directory(folder);
  // Takes number 2 beforehand, so the second save has to skip from the plain name to 3.
  std::ofstream(folder / utf8_path("K线图_600519_日K线_1 (2).png")) << "the user's own";
  std::string png = png_of(4, 2);
  fs::path first = save_picture(folder, "600519_日K线_1", png);
  fs::path second = save_picture(folder, "600519_日K线_1", png);
  // The "/" and ":" each turn into "_", which gives the same name as before and so number 4.
  fs::path third = save_picture(folder, "600519/日K线:1", png);
  EXPECT_EQ(first, folder / utf8_path("K线图_600519_日K线_1.png"));
  EXPECT_EQ(second, folder / utf8_path("K线图_600519_日K线_1 (3).png"));
  EXPECT_EQ(third, folder / utf8_path("K线图_600519_日K线_1 (4).png"));
  EXPECT_EQ(read_file(first), png);
  EXPECT_EQ(read_file(folder / utf8_path("K线图_600519_日K线_1 (2).png")), "the user's own");
  // A hostile name stays in the folder; no temporary file is left.
  fs::path hostile = save_picture(folder, "../../x", png);
  EXPECT_EQ(hostile, folder / utf8_path("K线图_x.png"));
  // The root still holds just the one folder, so "../../x" left nothing beside it.
  EXPECT_EQ(names_in(root.path()), std::set<std::string>{"图片"});
  EXPECT_EQ(names_in(folder),
            (std::set<std::string>{"K线图_600519_日K线_1.png", "K线图_600519_日K线_1 (2).png",
                                   "K线图_600519_日K线_1 (3).png", "K线图_600519_日K线_1 (4).png",
                                   "K线图_x.png"}));
  EXPECT_THROW(save_picture(folder, "bad", "not a png"), ValidationError);
}

TEST(PictureFile, FailuresSayWhereInChineseAndAreLogged) {
  testing::TempFolder root;
  // Never created, so that the save fails on the folder and not on the picture, which is valid.
  fs::path missing = root.path() / utf8_path("没有的文件夹");
  try {
    save_picture_reply(root.path(), missing, "600519", png_of(2, 2));
    ADD_FAILURE() << "saved into a missing folder";
  } catch (const PictureError& error) {
    EXPECT_EQ(error.what(), "无法保存图片：文件夹不存在（" + utf8_text(missing) + "）");
  }
  // Six bytes fall short of the least 45, so the picture is refused before a file is created.
  EXPECT_THROW(save_picture_reply(root.path(), root.path(), "600519", "GIF89a"), ValidationError);
  std::string log = testing::read_text_lines(root.path() / "startup.log");
  // Both reports stand in one log, since the failed calls shared a data folder and each added its
  // own entry.
  EXPECT_NE(log.find("保存图片失败：\nPictureError: 无法保存图片：文件夹不存在"), std::string::npos)
      << log;
  EXPECT_NE(log.find("保存图片失败：\nValidationError: 图片不是 PNG 格式"), std::string::npos)
      << log;

  // Width and height differ so that a swap would show.
  Json reply = save_picture_reply(root.path(), root.path(), "600519", png_of(5, 6));
  fs::path path = utf8_path(reply.at("path").get<std::string>());
  EXPECT_EQ(path, root.path() / utf8_path("K线图_600519.png"));
  EXPECT_EQ(reply.at("name"), "K线图_600519.png");
  EXPECT_EQ(reply.at("folder"), utf8_text(root.path()));
  EXPECT_EQ(reply.at("width"), 5);
  EXPECT_EQ(reply.at("height"), 6);
  EXPECT_NE(
      testing::read_text_lines(root.path() / "startup.log").find("已保存图片：" + utf8_text(path)),
      std::string::npos);
}

}  // namespace
}  // namespace corvanel
