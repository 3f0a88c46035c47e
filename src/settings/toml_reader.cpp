#include "settings/toml_reader.h"

#include <cstdio>
#include <exception>
#include <vector>

#include <toml++/toml.h>

namespace quorvel::settings {
namespace {

TextPosition position_at(std::string_view text, std::size_t offset) {
  TextPosition position{1, 1};
  for (std::size_t i = 0; i < offset && i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (text[i] == '\n') {
      ++position.line;
      position.column = 1;
    } else if ((byte & 0xC0) != 0x80) {
      ++position.column;
    }
  }
  return position;
}

// Skips the string that opens at text[i] (a quote); returns the index after it. Single-line
// strings also end at a line feed, so a stray quote never hides the following lines.
std::size_t skip_string(std::string_view text, std::size_t i) {
  const char quote = text[i];
  const bool basic = quote == '"';
  if (text.substr(i, 3) == std::string_view(basic ? "\"\"\"" : "'''")) {
    i += 3;
    while (i < text.size()) {
      if (basic && text[i] == '\\') {
        i += 2;
      } else if (text.substr(i, 3) == std::string_view(basic ? "\"\"\"" : "'''")) {
        i += 3;
        // Up to two more quotes right before the closing three belong to the content.
        for (int extra = 0; extra < 2 && i < text.size() && text[i] == quote; ++extra) ++i;
        return i;
      } else {
        ++i;
      }
    }
    return text.size();
  }
  ++i;
  while (i < text.size() && text[i] != '\n') {
    if (basic && text[i] == '\\') {
      i += (i + 1 < text.size() && text[i + 1] != '\n') ? 2 : 1;
    } else if (text[i] == quote) {
      return i + 1;
    } else {
      ++i;
    }
  }
  return i;
}

std::string two_digits(unsigned value) {
  char buffer[8];
  std::snprintf(buffer, sizeof buffer, "%02u", value % 100);
  return buffer;
}

std::string date_text(const toml::date& d) {
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "%04u", static_cast<unsigned>(d.year) % 10000);
  return std::string(buffer) + "-" + two_digits(d.month) + "-" + two_digits(d.day);
}

std::string time_text(const toml::time& t) {
  std::string text = two_digits(t.hour) + ":" + two_digits(t.minute) + ":" + two_digits(t.second);
  if (t.nanosecond != 0) {
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "%09u", static_cast<unsigned>(t.nanosecond % 1000000000));
    std::string fraction = buffer;
    while (fraction.back() == '0') fraction.pop_back();
    text += "." + fraction;
  }
  return text;
}

std::string date_time_text(const toml::date_time& dt) {
  std::string text = date_text(dt.date) + "T" + time_text(dt.time);
  if (dt.offset) {
    const int minutes = dt.offset->minutes;
    if (minutes == 0) {
      text += "Z";
    } else {
      const unsigned magnitude = static_cast<unsigned>(minutes < 0 ? -minutes : minutes);
      // Appended piece by piece: GCC 12 misreads a literal plus a temporary string as an
      // overlapping copy (-Wrestrict).
      text += minutes < 0 ? '-' : '+';
      text += two_digits(magnitude / 60);
      text += ':';
      text += two_digits(magnitude % 60);
    }
  }
  return text;
}

std::string cause_at(std::string_view description, std::size_t line, std::size_t column) {
  return std::string(description) + " at line " + std::to_string(line) + ", column " +
         std::to_string(column);
}

std::string nesting_cause(std::size_t limit, std::size_t line, std::size_t column) {
  return cause_at("exceeded maximum nesting depth of " + std::to_string(limit), line, column);
}

struct Converter {
  const std::string& origin;
  std::size_t limit;  // the deepest nesting of tables and arrays converted

  template <class T>
  ConfigValue make(T content) const {
    ConfigValue value;
    value.content.emplace<T>(std::move(content));
    value.origin = origin;
    return value;
  }

  // depth is node's own depth, 1 for an entry of the root. For tables and arrays it stays within
  // the limit when find_excess_nesting has passed the document at that limit; the check keeps
  // the recursion bounded even if the two ever disagreed, and says where the reader saw the
  // container begin.
  SettingsResult<ConfigValue> convert(const toml::node& node, std::size_t depth) const {
    if ((node.is_array() || node.is_table()) && depth > limit) {
      const toml::source_position& begin = node.source().begin;
      return tl::unexpected(
          SettingsError{ParseFailure{nesting_cause(limit, begin.line, begin.column), origin}});
    }
    switch (node.type()) {
      case toml::node_type::string:
        return make(std::string(*node.as_string()));
      case toml::node_type::integer:
        return make(static_cast<std::int64_t>(*node.as_integer()));
      case toml::node_type::floating_point:
        return make(static_cast<double>(*node.as_floating_point()));
      case toml::node_type::boolean:
        return make(static_cast<bool>(*node.as_boolean()));
      case toml::node_type::date:
        return make(date_text(node.as_date()->get()));
      case toml::node_type::time:
        return make(time_text(node.as_time()->get()));
      case toml::node_type::date_time:
        return make(date_time_text(node.as_date_time()->get()));
      case toml::node_type::array: {
        ConfigArray array;
        for (const toml::node& element : *node.as_array()) {
          auto converted = convert(element, depth + 1);
          if (!converted) return converted;
          array.push_back(std::move(*converted));
        }
        return make(std::move(array));
      }
      case toml::node_type::table: {
        auto entries = convert_table(*node.as_table(), depth);
        if (!entries) return tl::unexpected(std::move(entries.error()));
        return make(std::move(*entries));
      }
      case toml::node_type::none:
        break;
    }
    return make(Nil{});
  }

  // depth is that of table itself; the root is 0.
  SettingsResult<ConfigTable> convert_table(const toml::table& table, std::size_t depth) const {
    ConfigTable entries;
    for (const auto& [key, node] : table) {
      auto converted = convert(node, depth + 1);
      if (!converted) return tl::unexpected(std::move(converted.error()));
      entries.insert_or_assign(std::string(key.str()), std::move(*converted));
    }
    return entries;
  }
};

}  // namespace

std::optional<TextPosition> find_excess_nesting(std::string_view text, std::size_t limit) {
  // The reader skips a byte-order mark at offset 0 and counts lines and columns after it. Left
  // in, the mark would stand before a first-line table header and hide it from the scan.
  constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
  if (text.starts_with(kByteOrderMark)) text.remove_prefix(kByteOrderMark.size());

  // The depth of a value is estimated as: the depth of the last table header, plus for
  // each enclosing bracket the depth at which it opened, plus the dotted components of the key
  // being read. Dots are counted only where keys stand (never in arrays or after "="), so
  // floats and times in long arrays do not add up.
  struct Frame {
    bool table;              // "{" rather than "["
    std::size_t depth;       // depth of the container that the bracket opened
    std::size_t outer_dots;  // dot count of the enclosing level, restored at the close
  };
  std::vector<Frame> frames;
  std::size_t header = 0;  // depth of the table that the last [header] opened
  // An array of tables holds its tables one level down: `[[a]]` then `[[a.a]]` builds four
  // levels from two components. A header component may name such an array when an earlier (or
  // this) [[header]] had as many components as the path up to it. Names are not compared, so
  // this counts some levels that are not there and misses none.
  std::vector<bool> array_lengths;
  auto component_levels = [&](std::size_t components) -> std::size_t {
    return components < array_lengths.size() && array_lengths[components] ? 2 : 1;
  };
  std::size_t dots = 0;    // dots of the key being read at the current level
  bool in_value = false;   // after "=" at the current level
  bool line_start = true;  // only blanks since the last line feed at the top level

  auto level_depth = [&] { return frames.empty() ? header : frames.back().depth; };
  auto in_keys = [&] { return frames.empty() || frames.back().table; };

  for (std::size_t i = 0; i < text.size();) {
    const char c = text[i];
    if (c == ' ' || c == '\t' || c == '\r') {
      ++i;
      continue;
    }
    if (c == '\n') {
      if (frames.empty()) {
        dots = 0;
        in_value = false;
        line_start = true;
      }
      ++i;
      continue;
    }
    if (c == '#') {
      while (i < text.size() && text[i] != '\n') ++i;
      continue;
    }
    if (c == '"' || c == '\'') {
      line_start = false;
      i = skip_string(text, i);
      continue;
    }
    if (c == '[' && line_start && frames.empty()) {
      // A table header: its components set the depth of what follows.
      line_start = false;
      const std::size_t opening = i;
      ++i;
      const bool array_of_tables = i < text.size() && text[i] == '[';
      if (array_of_tables) ++i;
      std::size_t components = 1;
      std::size_t depth = component_levels(components);
      if (depth > limit) return position_at(text, opening);
      while (i < text.size() && text[i] != ']' && text[i] != '\n') {
        if (text[i] == '"' || text[i] == '\'') {
          i = skip_string(text, i);
          continue;
        }
        if (text[i] == '.') {
          depth += component_levels(++components);
          if (depth > limit) return position_at(text, i);
        }
        ++i;
      }
      if (array_of_tables && component_levels(components) == 1) {
        // The first [[header]] of this length: its own array is the extra level.
        if (array_lengths.size() <= components) array_lengths.resize(components + 1);
        array_lengths[components] = true;
        if (++depth > limit) return position_at(text, i);
      }
      header = depth;
      dots = 0;
      in_value = false;
      continue;
    }
    line_start = false;
    if (c == '[' || c == '{') {
      const std::size_t depth = in_keys() ? level_depth() + dots + 1 : level_depth() + 1;
      if (depth > limit) return position_at(text, i);
      frames.push_back(Frame{c == '{', depth, dots});
      dots = 0;
      in_value = false;
    } else if (c == ']' || c == '}') {
      if (!frames.empty()) {
        dots = frames.back().outer_dots;
        frames.pop_back();
        in_value = true;
      }
    } else if (c == ',') {
      if (in_keys()) {
        dots = 0;
        in_value = false;
      }
    } else if (c == '=') {
      in_value = true;
    } else if (c == '.' && in_keys() && !in_value) {
      ++dots;
      if (level_depth() + dots + 1 > limit) return position_at(text, i);
    }
    ++i;
  }
  return std::nullopt;
}

SettingsResult<ConfigTable> read_toml_document(std::string_view text, const std::string& origin) {
  if (auto position = find_excess_nesting(text, kMaxTomlNesting)) {
    return tl::unexpected(SettingsError{
        ParseFailure{nesting_cause(kMaxTomlNesting, position->line, position->column), origin}});
  }
  return parse_toml_document(text, origin, kMaxTomlNesting);
}

SettingsResult<ConfigTable> parse_toml_document(std::string_view text, const std::string& origin,
                                                std::size_t limit) {
  try {
    const toml::table document = toml::parse(text);
    return Converter{origin, limit}.convert_table(document, 0);
  } catch (const toml::parse_error& error) {
    const toml::source_position& begin = error.source().begin;
    return tl::unexpected(SettingsError{
        ParseFailure{cause_at(error.description(), begin.line, begin.column), origin}});
  } catch (const std::exception& error) {
    return tl::unexpected(SettingsError{ParseFailure{error.what(), origin}});
  }
}

}  // namespace quorvel::settings
