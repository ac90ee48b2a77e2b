#include "core/json.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <vector>

#include <rapidjson/error/en.h>
#include <rapidjson/reader.h>

#include "core/text.h"

namespace corvanel {
namespace {

// Builds an ordered_json from RapidJSON's SAX events.
class DocumentBuilder : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, DocumentBuilder> {
 public:
  bool Null() { return put(nullptr); }
  bool Bool(bool b) { return put(b); }
  bool Int(int i) { return put(static_cast<std::int64_t>(i)); }
  bool Uint(unsigned u) { return put(static_cast<std::int64_t>(u)); }
  bool Int64(std::int64_t i) { return put(i); }
  bool Uint64(std::uint64_t u) { return put(u); }
  bool Double(double d) { return put(d); }
  bool String(const char* s, rapidjson::SizeType n, bool) { return put(std::string(s, n)); }
  bool Key(const char* s, rapidjson::SizeType n, bool) {
    key_.assign(s, n);
    return true;
  }
  bool StartObject() {
    Json object = Json::object();
    // Most objects here are bars of eight members; growing from zero would
    // reallocate four times.
    object.get_ref<Json::object_t&>().reserve(8);
    return open(std::move(object));
  }
  bool EndObject(rapidjson::SizeType) { return close(); }
  bool StartArray() { return open(Json::array()); }
  bool EndArray(rapidjson::SizeType) { return close(); }

  Json take() { return std::move(root_); }

 private:
  // Places a value in the open container, or makes it the root. Returns a
  // pointer to where it now lives.
  Json* place(Json&& value) {
    if (stack_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    Json& parent = *stack_.back();
    if (parent.is_array()) {
      parent.push_back(std::move(value));
      return &parent.back();
    }
    Json& slot = parent[key_];  // a repeated key keeps its first position
    slot = std::move(value);
    return &slot;
  }
  bool put(Json&& value) {
    place(std::move(value));
    return true;
  }
  bool open(Json&& container) {
    stack_.push_back(place(std::move(container)));
    return true;
  }
  bool close() {
    stack_.pop_back();
    return true;
  }

  Json root_;
  std::vector<Json*> stack_;
  std::string key_;
};

bool needs_escape(unsigned char c) {
  return c < 0x20 || c == '"' || c == '\\';
}

void write_string(std::string& out, const std::string& text) {
  out += '"';
  size_t run = 0;  // start of the pending run of characters written as they are
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (!needs_escape(c)) continue;
    out.append(text, run, i - run);
    run = i + 1;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      default:
        char buffer[8];
        std::snprintf(buffer, sizeof buffer, "\\u%04x", c);
        out += buffer;
    }
  }
  out.append(text, run, std::string::npos);
  out += '"';
}

class Writer {
 public:
  explicit Writer(JsonStyle style) : style_(style) {}

  void write(const Json& value, int depth) {
    switch (value.type()) {
      case Json::value_t::object:
        return write_object(value, depth);
      case Json::value_t::array:
        return write_array(value, depth);
      case Json::value_t::string:
        return write_string(out_, value.get_ref<const std::string&>());
      case Json::value_t::boolean:
        out_ += value.get<bool>() ? "true" : "false";
        return;
      case Json::value_t::number_integer:
        out_ += std::to_string(value.get<std::int64_t>());
        return;
      case Json::value_t::number_unsigned:
        out_ += std::to_string(value.get<std::uint64_t>());
        return;
      case Json::value_t::number_float:
        out_ += format_double(value.get<double>());
        return;
      default:
        out_ += "null";
        return;
    }
  }

  std::string take() { return std::move(out_); }

 private:
  void write_object(const Json& value, int depth) {
    if (value.empty()) {
      out_ += "{}";
      return;
    }
    out_ += '{';
    bool first = true;
    for (const auto& [key, member] : value.items()) {
      separate(first, depth + 1);
      write_string(out_, key);
      out_ += style_ == JsonStyle::kCompact ? ":" : ": ";
      write(member, depth + 1);
    }
    end(depth, '}');
  }
  void write_array(const Json& value, int depth) {
    if (value.empty()) {
      out_ += "[]";
      return;
    }
    out_ += '[';
    bool first = true;
    for (const Json& member : value) {
      separate(first, depth + 1);
      write(member, depth + 1);
    }
    end(depth, ']');
  }
  void separate(bool& first, int depth) {
    if (!first) out_ += style_ == JsonStyle::kReply ? ", " : ",";
    first = false;
    if (style_ == JsonStyle::kIndented) newline(depth);
  }
  void end(int depth, char bracket) {
    if (style_ == JsonStyle::kIndented) newline(depth);
    out_ += bracket;
  }
  void newline(int depth) {
    out_ += '\n';
    out_.append(static_cast<size_t>(depth) * 2, ' ');
  }

  JsonStyle style_;
  std::string out_;
};

}  // namespace

std::optional<Json> parse_json(std::string_view text) {
  if (text.empty() || text.substr(0, 3) == "\xEF\xBB\xBF" || !is_valid_utf8(text)) {
    return std::nullopt;
  }
  DocumentBuilder builder;
  rapidjson::Reader reader;
  rapidjson::MemoryStream stream(text.data(), text.size());
  constexpr unsigned kFlags = rapidjson::kParseFullPrecisionFlag | rapidjson::kParseNanAndInfFlag |
                              rapidjson::kParseStopWhenDoneFlag;
  rapidjson::EncodedInputStream<rapidjson::UTF8<>, rapidjson::MemoryStream> input(stream);
  if (reader.Parse<kFlags>(input, builder).IsError()) return std::nullopt;
  // Only whitespace may follow the value.
  for (size_t i = input.Tell(); i < text.size(); ++i) {
    char c = text[i];
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return std::nullopt;
  }
  return builder.take();
}

std::string write_json(const Json& value, JsonStyle style) {
  Writer writer(style);
  writer.write(value, 0);
  return writer.take();
}

const Json& member(const Json& value, const char* key) {
  static const Json kAbsent;
  if (!value.is_object()) return kAbsent;
  auto found = value.find(key);
  return found == value.end() ? kAbsent : *found;
}

Json whole_or_double(double value) {
  if (std::isfinite(value) && value == std::trunc(value) && std::fabs(value) < 9.0e15) {
    return static_cast<std::int64_t>(value);
  }
  return value;
}

bool is_truthy(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return false;
    case Json::value_t::boolean:
      return value.get<bool>();
    case Json::value_t::number_integer:
      return value.get<std::int64_t>() != 0;
    case Json::value_t::number_unsigned:
      return value.get<std::uint64_t>() != 0;
    case Json::value_t::number_float:
      return value.get<double>() != 0.0;
    case Json::value_t::string:
      return !value.get_ref<const std::string&>().empty();
    case Json::value_t::array:
    case Json::value_t::object:
      return !value.empty();
    default:
      return true;
  }
}

std::string to_text(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  return write_json(value, JsonStyle::kReply);
}

std::string format_double(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "Infinity" : "-Infinity";
  char buffer[64];
  {
    // Fast path: the shortest form, when it is already in fixed notation
    // with an exponent from -4 to 15, is the text we want.
    auto shortest = std::to_chars(buffer, buffer + sizeof buffer, value);
    std::string_view text(buffer, static_cast<size_t>(shortest.ptr - buffer));
    if (text.find('e') == std::string_view::npos) {
      if (text.find('.') != std::string_view::npos) return std::string(text);
      size_t digits = text.size() - (text[0] == '-' ? 1 : 0);
      if (digits <= 16) return std::string(text) + ".0";
    }
  }
  auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  std::string scientific(buffer, result.ptr);  // "-d.ddde+XX"
  size_t e = scientific.find('e');
  int exponent = std::stoi(scientific.substr(e + 1));
  std::string sign = scientific[0] == '-' ? "-" : "";
  std::string digits;
  for (size_t i = sign.size(); i < e; ++i) {
    if (scientific[i] != '.') digits += scientific[i];
  }
  if (exponent < -4 || exponent > 15) {
    std::string mantissa = digits.substr(0, 1);
    if (digits.size() > 1) mantissa += "." + digits.substr(1);
    char exp_text[16];
    std::snprintf(exp_text, sizeof exp_text, "e%c%02d", exponent < 0 ? '-' : '+',
                  exponent < 0 ? -exponent : exponent);
    return sign + mantissa + exp_text;
  }
  std::string fixed;
  if (exponent < 0) {
    fixed = "0." + std::string(static_cast<size_t>(-exponent - 1), '0') + digits;
  } else if (static_cast<size_t>(exponent) + 1 >= digits.size()) {
    fixed = digits + std::string(exponent + 1 - digits.size(), '0') + ".0";
  } else {
    fixed = digits.substr(0, exponent + 1) + "." + digits.substr(exponent + 1);
  }
  return sign + fixed;
}

}  // namespace corvanel
