/*
 * Builds a ZIP archive as one string. zip_archive compresses each entry with deflate_raw, appends
 * its local header, name and data to the archive, and collects a matching directory record in a
 * second string. That directory follows the last entry, and an end record tells readers where it
 * starts. Sizes and checksums are known before a header is written, so nothing is patched
 * afterwards.
 */
#include "core/zip_writer.h"

#include <zlib.h>

#include <cstdint>
#include <stdexcept>

namespace corvanel {
namespace {

constexpr std::uint16_t kVersion = 20;  // 2.0: Deflate
// Bit 11 of the flags field, which tells readers that the name is UTF-8.
constexpr std::uint16_t kUtf8Names = 0x0800;
constexpr std::uint16_t kDeflate = 8;

// ZIP numbers are little-endian: 0x0800 is written as 00 08 on any host.
void put16(std::string& out, std::uint16_t value) {
  out += static_cast<char>(value & 0xFF);
  out += static_cast<char>(value >> 8);
}

void put32(std::string& out, std::uint32_t value) {
  put16(out, static_cast<std::uint16_t>(value & 0xFFFF));
  put16(out, static_cast<std::uint16_t>(value >> 16));
}

// Raw Deflate (no zlib header), as ZIP keeps it.
std::string deflate_raw(const std::string& content) {
  z_stream stream{};
  // Negative window bits make zlib leave out its own header and checksum; the archive carries a
  // CRC-32 instead.
  if (deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) !=
      Z_OK) {
    throw std::runtime_error("deflateInit2 failed");
  }
  // The bound is large enough for the whole result, so one deflate call with Z_FINISH can complete
  // the stream.
  std::string out(deflateBound(&stream, static_cast<uLong>(content.size())), '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(content.data()));
  stream.avail_in = static_cast<uInt>(content.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  int status = deflate(&stream, Z_FINISH);
  out.resize(stream.total_out);
  // Frees zlib's state before the status check, so the throw doesn't leak it.
  deflateEnd(&stream);
  if (status != Z_STREAM_END) throw std::runtime_error("deflate failed");
  return out;
}

struct DosTime {
  std::uint16_t time;
  std::uint16_t date;
};

DosTime dos_time(SystemTime when) {
  std::tm tm = local_calendar(when);
  // The format's years start at 1980; an earlier one would give a negative offset and spoil the
  // packed field.
  int year = tm.tm_year + 1900 < 1980 ? 1980 : tm.tm_year + 1900;
  // 15:04:05 packs to 15 << 11 | 4 << 5 | 2 = 30850, and 2025-03-03 to 45 << 9 | 3 << 5 | 3 =
  // 23139. tm_mon counts from 0, hence the + 1.
  return {static_cast<std::uint16_t>(tm.tm_hour << 11 | tm.tm_min << 5 | tm.tm_sec / 2),
          static_cast<std::uint16_t>((year - 1980) << 9 | (tm.tm_mon + 1) << 5 | tm.tm_mday)};
}

// The fields that the local header and the central directory share.
void put_common(std::string& out, DosTime when, std::uint32_t crc, std::uint32_t packed_size,
                std::uint32_t size, const std::string& name) {
  put16(out, kVersion);
  put16(out, kUtf8Names);
  put16(out, kDeflate);
  put16(out, when.time);
  put16(out, when.date);
  put32(out, crc);
  put32(out, packed_size);
  put32(out, size);
  // Just the length is written here. The name itself is left to the caller, since the directory
  // record has more fields before it.
  put16(out, static_cast<std::uint16_t>(name.size()));
  put16(out, 0);  // no extra field
}

}  // namespace

std::string zip_archive(const std::vector<ZipEntry>& entries, SystemTime modified) {
  DosTime when = dos_time(modified);
  std::string archive;
  std::string directory;
  for (const ZipEntry& entry : entries) {
    std::string packed = deflate_raw(entry.content);
    auto crc =
        static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(entry.content.data()),
                                         static_cast<uInt>(entry.content.size())));
    // Must be read before the header is appended, because the directory points at the header's
    // first byte. After a first entry with a 5-byte name and 10 packed bytes, the second starts at
    // 30 + 5 + 10 = 45.
    auto offset = static_cast<std::uint32_t>(archive.size());
    auto packed_size = static_cast<std::uint32_t>(packed.size());
    auto size = static_cast<std::uint32_t>(entry.content.size());

    put32(archive, 0x04034b50);
    put_common(archive, when, crc, packed_size, size, entry.name);
    archive += entry.name;
    archive += packed;

    put32(directory, 0x02014b50);
    put16(directory, kVersion);  // made by: MS-DOS attributes, version 2.0
    put_common(directory, when, crc, packed_size, size, entry.name);
    put16(directory, 0);  // no comment
    put16(directory, 0);  // disk 0
    put16(directory, 0);  // internal attributes
    put32(directory, 0);  // external attributes
    put32(directory, offset);
    directory += entry.name;
  }
  // Taken before the directory is appended, so it marks the directory's start.
  auto directory_offset = static_cast<std::uint32_t>(archive.size());
  archive += directory;
  put32(archive, 0x06054b50);
  put16(archive, 0);
  put16(archive, 0);
  // The count appears twice, for this disk and for the whole archive, which are the same in a
  // single-file archive. With no entries the result is just this 22-byte end record.
  put16(archive, static_cast<std::uint16_t>(entries.size()));
  put16(archive, static_cast<std::uint16_t>(entries.size()));
  put32(archive, static_cast<std::uint32_t>(directory.size()));
  put32(archive, directory_offset);
  put16(archive, 0);  // no comment
  return archive;
}

}  // namespace corvanel
