/*
 * Reads a whole ZIP file into memory and walks it from the back: the end record gives the number
 * of entries and the start of the central directory, and each entry there leads to its local
 * header and data. `number` checks each field it reads against the file's length, and any mismatch
 * ends in `bad`, which throws.
 */
#include "testing/zip_reader.h"

#include <zlib.h>

#include <stdexcept>

#include "core/files.h"

namespace corvanel::testing {
namespace {

[[noreturn]] void bad(const std::string& why) {
  throw std::runtime_error("not a sound ZIP archive: " + why);
}

// ZIP fields are little-endian, so the loop starts at the last byte: 50 4B read with width 2 gives
// 0x4B50.
std::uint32_t number(const std::string& bytes, size_t at, int width) {
  if (at + width > bytes.size()) bad("cut short");
  std::uint32_t value = 0;
  for (int i = width - 1; i >= 0; --i) {
    value = value << 8 | static_cast<unsigned char>(bytes[at + i]);
  }
  return value;
}

std::string inflate_raw(const std::string& packed, size_t size) {
  std::string out(size, '\0');
  // Negative window bits select raw Deflate, since ZIP entries carry no zlib header or trailer.
  // The output buffer has exactly the declared size, so data that inflates to more or less than
  // that fails the check below.
  z_stream stream{};
  if (inflateInit2(&stream, -MAX_WBITS) != Z_OK) bad("inflateInit2");
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(packed.data()));
  stream.avail_in = static_cast<uInt>(packed.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  int status = inflate(&stream, Z_FINISH);
  size_t produced = stream.total_out;
  inflateEnd(&stream);
  if (status != Z_STREAM_END || produced != size) bad("Deflate data");
  return out;
}

}  // namespace

std::vector<ZipRecord> read_zip_records(const std::filesystem::path& path) {
  std::string bytes = read_file(path).value_or("");
  // The end record takes at least 22 bytes. It is the last record of the archive, so the search
  // runs backwards and passes over the same signature inside earlier data.
  size_t end = bytes.size() < 22 ? std::string::npos : bytes.rfind("PK\x05\x06");
  if (end == std::string::npos) bad("no end of central directory");
  std::uint32_t count = number(bytes, end + 10, 2);
  size_t at = number(bytes, end + 16, 4);
  std::vector<ZipRecord> records;
  for (std::uint32_t i = 0; i < count; ++i) {
    if (number(bytes, at, 4) != 0x02014b50) bad("central directory entry");
    ZipRecord record;
    record.method = static_cast<std::uint16_t>(number(bytes, at + 10, 2));
    std::uint32_t crc = number(bytes, at + 16, 4);
    std::uint32_t packed_size = number(bytes, at + 20, 4);
    std::uint32_t size = number(bytes, at + 24, 4);
    size_t name_length = number(bytes, at + 28, 2);
    // Name, extra field and comment follow the 46 fixed bytes and vary in length; the next entry
    // starts after all three.
    size_t skipped = name_length + number(bytes, at + 30, 2) + number(bytes, at + 32, 2);
    size_t local = number(bytes, at + 42, 4);
    record.name = bytes.substr(at + 46, name_length);
    at += 46 + skipped;

    if (number(bytes, local, 4) != 0x04034b50) bad("local header");
    if (bytes.substr(local + 30, number(bytes, local + 26, 2)) != record.name) bad("name");
    // The local header has its own extra field, whose length may differ from the central one, so
    // the data's position comes from the local lengths. A 5-byte name and no extra field put it at
    // local + 35.
    size_t data = local + 30 + number(bytes, local + 26, 2) + number(bytes, local + 28, 2);
    if (data + packed_size > bytes.size()) bad("cut short");
    std::string packed = bytes.substr(data, packed_size);
    // Data of a method other than 8 is taken as it stands; the CRC-32 below then decides whether
    // it is the content.
    record.content = record.method == 8 ? inflate_raw(packed, size) : packed;
    if (crc32(0, reinterpret_cast<const Bytef*>(record.content.data()),
              static_cast<uInt>(record.content.size())) != crc) {
      bad("CRC-32 of " + record.name);
    }
    records.push_back(std::move(record));
  }
  return records;
}

}  // namespace corvanel::testing
