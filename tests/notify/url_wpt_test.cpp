// Conformance of the URL parser with the URL Standard's shared test data
// (web-platform-tests url/resources/urltestdata.json and toascii.json, copied into
// tests/data/wpt/). A missing or unreadable file fails the test.

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "core/utf8.h"
#include "notify/url.h"

namespace quorvel::notify {
namespace {

// A JSON value: just what the test data uses (no numbers).
struct Json {
  using Object = std::map<std::string, Json>;
  using Array = std::vector<Json>;
  // Arrays and objects sit behind shared_ptr because Json is still an incomplete type inside its
  // own definition, so copying a Json shares its children rather than duplicating them.
  std::variant<std::nullptr_t, bool, std::string, std::shared_ptr<Array>, std::shared_ptr<Object>>
      value;

  [[nodiscard]] bool is_null() const { return std::holds_alternative<std::nullptr_t>(value); }
  [[nodiscard]] const std::string* string() const { return std::get_if<std::string>(&value); }
  // Each accessor returns null when the value holds another alternative, so a caller can test the
  // kind and read the value in one step.
  [[nodiscard]] const Array* array() const {
    const auto* p = std::get_if<std::shared_ptr<Array>>(&value);
    return p ? p->get() : nullptr;
  }
  [[nodiscard]] const Object* object() const {
    const auto* p = std::get_if<std::shared_ptr<Object>>(&value);
    return p ? p->get() : nullptr;
  }
  // Null both when this value is not an object and when the name is absent; the tests read that
  // null as "key not given", for example for "failure".
  [[nodiscard]] const Json* member(const std::string& name) const {
    const Object* o = object();
    if (o == nullptr) return nullptr;
    const auto it = o->find(name);
    return it == o->end() ? nullptr : &it->second;
  }
};

// A strict reader for objects, arrays, strings (with \uXXXX escapes and surrogate pairs),
// booleans and null. Unpaired surrogates become U+FFFD, as a browser's UTF-8 encoder makes them.
class JsonReader {
 public:
  explicit JsonReader(std::string text) : text_(std::move(text)) {}

  // Succeeds only when one value spans the whole text with nothing but whitespace after it: "[] x"
  // fails because pos_ stops at the "x".
  std::optional<Json> read() {
    std::optional<Json> v = value();
    skip_space();
    if (!v || pos_ != text_.size()) return std::nullopt;
    return v;
  }

 private:
  void skip_space() {
    while (pos_ < text_.size() && (text_[pos_] == ' ' || text_[pos_] == '\n' ||
                                   text_[pos_] == '\r' || text_[pos_] == '\t')) {
      ++pos_;
    }
  }
  // std::string::compare clamps the length at the end of the text, so a cut-off tail such as "tru"
  // compares unequal instead of matching.
  bool literal(std::string_view word) {
    if (text_.compare(pos_, word.size(), word) != 0) return false;
    pos_ += word.size();
    return true;
  }
  // Chooses by the first non-space character; digits, minus signs and anything else unknown fail,
  // since the data holds no numbers.
  std::optional<Json> value() {
    skip_space();
    if (pos_ >= text_.size()) return std::nullopt;
    const char c = text_[pos_];
    if (c == '"') {
      std::optional<std::string> s = string();
      if (!s) return std::nullopt;
      return Json{std::move(*s)};
    }
    if (c == '[') return array();
    if (c == '{') return object();
    if (literal("true")) return Json{true};
    if (literal("false")) return Json{false};
    if (literal("null")) return Json{nullptr};
    return std::nullopt;
  }
  // Entered with pos_ on the opening bracket. After each element the next non-space character must
  // be "," or "]", so ["a",] fails when value() meets the "]".
  std::optional<Json> array() {
    ++pos_;
    auto items = std::make_shared<Json::Array>();
    skip_space();
    if (pos_ < text_.size() && text_[pos_] == ']') {
      ++pos_;
      return Json{items};
    }
    for (;;) {
      std::optional<Json> v = value();
      if (!v) return std::nullopt;
      items->push_back(std::move(*v));
      skip_space();
      if (pos_ >= text_.size()) return std::nullopt;
      // The delimiter is consumed before it is tested, which is why the comma check looks back at
      // pos_ - 1.
      if (text_[pos_++] == ']') return Json{items};
      if (text_[pos_ - 1] != ',') return std::nullopt;
    }
  }
  // Same comma and closing rules as array(); a repeated name keeps the last value, because each
  // member is assigned through operator[].
  std::optional<Json> object() {
    ++pos_;
    auto members = std::make_shared<Json::Object>();
    skip_space();
    if (pos_ < text_.size() && text_[pos_] == '}') {
      ++pos_;
      return Json{members};
    }
    for (;;) {
      skip_space();
      // Names must be strings; an opening brace followed by anything else fails here.
      if (pos_ >= text_.size() || text_[pos_] != '"') return std::nullopt;
      std::optional<std::string> name = string();
      skip_space();
      if (!name || pos_ >= text_.size() || text_[pos_++] != ':') return std::nullopt;
      std::optional<Json> v = value();
      if (!v) return std::nullopt;
      (*members)[*name] = std::move(*v);
      skip_space();
      if (pos_ >= text_.size()) return std::nullopt;
      if (text_[pos_++] == '}') return Json{members};
      if (text_[pos_ - 1] != ',') return std::nullopt;
    }
  }
  // Reads exactly four hex digits of either case, for example "00E9" gives 0xE9; fewer than four
  // left in the text fails.
  std::optional<unsigned> hex4() {
    if (pos_ + 4 > text_.size()) return std::nullopt;
    unsigned v = 0;
    for (int i = 0; i < 4; ++i) {
      const char h = text_[pos_++];
      v <<= 4;
      if (h >= '0' && h <= '9') {
        v |= static_cast<unsigned>(h - '0');
      } else if (h >= 'a' && h <= 'f') {
        v |= static_cast<unsigned>(h - 'a' + 10);
      } else if (h >= 'A' && h <= 'F') {
        v |= static_cast<unsigned>(h - 'A' + 10);
      } else {
        return std::nullopt;
      }
    }
    return v;
  }
  // Entered on the opening quote. Bytes other than the backslash, including raw control and
  // non-ASCII bytes, are copied unchanged.
  std::optional<std::string> string() {
    ++pos_;
    std::string out;
    while (pos_ < text_.size()) {
      const char c = text_[pos_++];
      if (c == '"') return out;
      if (c != '\\') {
        out += c;
        continue;
      }
      if (pos_ >= text_.size()) return std::nullopt;
      const char e = text_[pos_++];
      switch (e) {
        case '"':
          out += '"';
          break;
        case '\\':
          out += '\\';
          break;
        case '/':
          out += '/';
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case 'u': {
          std::optional<unsigned> unit = hex4();
          if (!unit) return std::nullopt;
          char32_t cp = *unit;
          if (*unit >= 0xD800 && *unit <= 0xDBFF && text_.compare(pos_, 2, "\\u") == 0) {
            const std::size_t saved = pos_;
            pos_ += 2;
            const std::optional<unsigned> low = hex4();
            if (low && *low >= 0xDC00 && *low <= 0xDFFF) {
              cp = 0x10000 + ((*unit - 0xD800) << 10) + (*low - 0xDC00);
            } else {
              // Not a low surrogate: rewind so that escape is read again as its own unit on the
              // next pass of the loop.
              pos_ = saved;
            }
          }
          // Reached by a high surrogate left unpaired and by a low surrogate met on its own.
          if (cp >= 0xD800 && cp <= 0xDFFF) cp = 0xFFFD;
          append_utf8(out, cp);
          break;
        }
        default:
          return std::nullopt;
      }
    }
    // The text ended before the closing quote.
    return std::nullopt;
  }

  std::string text_;
  std::size_t pos_ = 0;
};

// Binary mode passes the bytes through unchanged; nullopt covers both a file that cannot be opened
// and text that read() rejects, and the tests turn either into a fatal failure.
std::optional<Json> load(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return JsonReader(text.str()).read();
}

// Built once at static initialisation from the compile-time definition QUORVEL_TESTDATA_DIR.
const std::filesystem::path kDataDir = std::filesystem::path(QUORVEL_TESTDATA_DIR) / "wpt";

// Shows control characters and non-ASCII in a failure report.
std::string printable(const std::string& s) {
  std::string out;
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (const char c : s) {
    const auto u = static_cast<unsigned char>(c);
    // Every byte below 0x20 or at 0x7F and above becomes \x plus two upper-case hex digits, so a
    // tab prints as \x09. The failure sets are keyed by this form, hence the doubled backslashes
    // in their literals.
    if (u < 0x20 || u >= 0x7F) {
      out += "\\x";
      out += kHex[u >> 4];
      out += kHex[u & 0xF];
    } else {
      out += c;
    }
  }
  return out;
}

// Cases that the parser still gets wrong, each with the reason; the test fails when this list
// and the failures differ in either direction.
const std::set<std::string> kKnownUrlFailures = {};
// Entries must equal printable(input) exactly; a listed case that starts to pass also fails the
// test until it is removed here.
const std::set<std::string> kKnownToAsciiFailures = {
    // libidn2 refuses U+05BE unless in transitional mode, which skips the Bidi rule.
    "look\\xD6\\xBEout.net",
};

// Parses every object case, with its base when one is given, and collects the printable keys of
// the cases that disagree with the data.
TEST(UrlConformance, UrlTestData) {
  const std::filesystem::path file = kDataDir / "urltestdata.json";
  const std::optional<Json> data = load(file);
  ASSERT_TRUE(data && data->array()) << "cannot read " << file;

  int passed = 0;
  std::set<std::string> failures;
  for (const Json& test : *data->array()) {
    if (test.object() == nullptr) continue;  // a comment
    const std::string& input = *test.member("input")->string();
    const Json* base_text = test.member("base");
    std::optional<Url> base;
    // A null base means the input is parsed on its own.
    if (base_text != nullptr && !base_text->is_null()) {
      base = parse_url(*base_text->string());
    }
    const bool expect_failure = test.member("failure") != nullptr;
    std::string problem;
    // A base that fails to parse makes the case fail without parsing the input, so such a case
    // passes only when it expects failure.
    const std::optional<Url> url = (base_text != nullptr && !base_text->is_null() && !base)
                                       ? std::nullopt
                                       : parse_url(input, base ? &*base : nullptr);
    if (expect_failure) {
      if (url) problem = "parsed as " + printable(url->href()) + ", expected failure";
    } else if (!url) {
      problem = "failed, expected " + printable(*test.member("href")->string());
    } else {
      // Only the fields the case lists are compared: a member missing from the expected object is
      // skipped by the check below.
      const std::pair<const char*, std::string> parts[] = {
          {"href", url->href()},          {"protocol", url->protocol()},
          {"username", url->username},    {"password", url->password},
          {"host", url->host_and_port()}, {"hostname", url->hostname()},
          {"port", url->port_text()},     {"pathname", url->pathname()},
          {"search", url->search()},      {"hash", url->hash()},
      };
      for (const auto& [name, got] : parts) {
        const Json* expected = test.member(name);
        if (expected != nullptr && *expected->string() != got) {
          problem += std::string(name) + " " + printable(got) +
                     " != " + printable(*expected->string()) + "; ";
        }
      }
    }
    // The base joins the key only when it parsed; a case with an unparsable base is keyed by its
    // input alone.
    const std::string key =
        printable(input) + (base ? " against " + printable(*base_text->string()) : "");
    if (problem.empty()) {
      ++passed;
    } else {
      failures.insert(key);
      std::cout << "url case failed: " << key << ": " << problem << "\n";
    }
  }
  std::cout << "urltestdata.json: " << passed << " passed, " << failures.size() << " failed\n";
  // The printed counts are informational; only this comparison decides the result.
  EXPECT_EQ(failures, kKnownUrlFailures);
}

// Keys failures by printable(input), the form kKnownToAsciiFailures uses.
TEST(UrlConformance, ToAsciiData) {
  const std::filesystem::path file = kDataDir / "toascii.json";
  const std::optional<Json> data = load(file);
  ASSERT_TRUE(data && data->array()) << "cannot read " << file;

  int passed = 0;
  std::set<std::string> failures;
  for (const Json& test : *data->array()) {
    if (test.object() == nullptr) continue;
    const std::string& input = *test.member("input")->string();
    const Json* output = test.member("output");
    // A null output means the conversion is expected to fail, held as nullopt so it compares
    // directly with both parse results.
    const std::optional<std::string> expected =
        output->is_null() ? std::nullopt : std::optional<std::string>(*output->string());
    // Both the host parser and a whole URL around the host must agree with the data.
    const std::optional<std::string> host = parse_host(input, false);
    // For an input the URL parser rejects, url_host stays nullopt and so matches an expected
    // failure.
    const std::optional<Url> url = parse_url("https://" + input + "/x");
    std::optional<std::string> url_host;
    if (url) url_host = url->hostname();
    // The pathname check, made only when the URL parsed, confirms that the host did not absorb or
    // alter the "/x" path.
    if (host == expected && url_host == expected && (!url || url->pathname() == "/x")) {
      ++passed;
    } else {
      failures.insert(printable(input));
      std::cout << "toascii case failed: " << printable(input) << ": host "
                << printable(host.value_or("(failure)")) << ", url host "
                << printable(url_host.value_or("(failure)")) << ", expected "
                << printable(expected.value_or("(failure)")) << "\n";
    }
  }
  std::cout << "toascii.json: " << passed << " passed, " << failures.size() << " failed\n";
  EXPECT_EQ(failures, kKnownToAsciiFailures);
}

}  // namespace
}  // namespace quorvel::notify
