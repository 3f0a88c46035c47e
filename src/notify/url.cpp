/*
 * Implements the WHATWG basic URL parser as a state machine over code points, and the serializer
 * with its component getters. parse_url strips and filters the input, then walks a pointer through
 * the states of State. A state that must read a code point again steps the pointer back by one
 * before the loop's increment, and kEof past the last code point lets the states see the input's
 * end. Host parsing and percent-encoding are left to url_internal, and the Url getters read the
 * fields the parser fills.
 */
#include "notify/url.h"

#include "core/ascii.h"
#include "core/utf8.h"
#include "notify/url_host.h"
#include "notify/url_percent.h"

namespace quorvel::notify {
namespace {

using url_internal::append_percent_encoded;
using url_internal::EncodeSet;

// Above every Unicode code point, so no code point of the input can equal it.
constexpr char32_t kEof = 0xFFFFFFFF;

// https://url.spec.whatwg.org/#default-port
std::optional<std::uint16_t> default_port(std::string_view scheme) {
  // Ports of the special schemes; nullopt marks a scheme as not special unless it is "file".
  if (scheme == "ftp") return 21;
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  return std::nullopt;
}

bool is_special_scheme(std::string_view scheme) {
  return scheme == "file" || default_port(scheme).has_value();
}

// https://url.spec.whatwg.org/#windows-drive-letter
bool is_windows_drive_letter(std::u32string_view s) {
  return s.size() == 2 && is_ascii_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}
bool is_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_ascii_alpha(static_cast<unsigned char>(s[0])) &&
         (s[1] == ':' || s[1] == '|');
}

// https://url.spec.whatwg.org/#normalized-windows-drive-letter
bool is_normalized_windows_drive_letter(std::string_view s) {
  return is_windows_drive_letter(s) && s[1] == ':';
}

// https://url.spec.whatwg.org/#start-with-a-windows-drive-letter
bool starts_with_windows_drive_letter(std::u32string_view s) {
  // "C:/x" and "c|" start with a drive letter; "C:x" does not, since a third code point must end
  // the segment.
  if (s.size() < 2 || !is_windows_drive_letter(s.substr(0, 2))) return false;
  if (s.size() == 2) return true;
  return s[2] == '/' || s[2] == '\\' || s[2] == '?' || s[2] == '#';
}

// https://url.spec.whatwg.org/#single-dot-path-segment
bool is_single_dot_segment(std::string_view s) {
  return s == "." || equals_ignoring_ascii_case(s, "%2e");
}

// https://url.spec.whatwg.org/#double-dot-path-segment
bool is_double_dot_segment(std::string_view s) {
  return s == ".." || equals_ignoring_ascii_case(s, ".%2e") ||
         equals_ignoring_ascii_case(s, "%2e.") || equals_ignoring_ascii_case(s, "%2e%2e");
}

// https://url.spec.whatwg.org/#shorten-a-urls-path
void shorten_path(Url& url) {
  // A file URL's lone normalized drive letter is never popped, so ".." cannot climb above "/C:".
  if (url.scheme == "file" && url.path.size() == 1 &&
      is_normalized_windows_drive_letter(url.path[0])) {
    return;
  }
  if (!url.path.empty()) url.path.pop_back();
}

// https://url.spec.whatwg.org/#c0-control-or-space
bool is_c0_control_or_space(char32_t c) { return c <= 0x20; }

enum class State {
  kSchemeStart,
  kScheme,
  kNoScheme,
  kSpecialRelativeOrAuthority,
  kPathOrAuthority,
  kRelative,
  kRelativeSlash,
  kSpecialAuthoritySlashes,
  kSpecialAuthorityIgnoreSlashes,
  kAuthority,
  kHost,
  kPort,
  kFile,
  kFileSlash,
  kFileHost,
  kPathStart,
  kPath,
  kOpaquePath,
  kQuery,
  kFragment,
};

// The relative states take the base's user information, host and port together.
void copy_authority(Url& url, const Url& base) {
  url.username = base.username;
  url.password = base.password;
  url.host = base.host;
  url.host_type = base.host_type;
  url.port = base.port;
}

// Non-special schemes get opaque-host parsing; a host that fails leaves url as it was, and the
// caller then fails.
bool set_host(Url& url, std::string_view text) {
  std::optional<url_internal::ParsedHost> host =
      url_internal::parse_host_typed(text, !url.is_special());
  if (!host) return false;
  url.host = std::move(host->serialized);
  url.host_type = host->type;
  return true;
}

}  // namespace

// https://url.spec.whatwg.org/#concept-basic-url-parser, without a URL or state override.
std::optional<Url> parse_url(std::string_view text, const Url* base) {
  // Code points, so that each step handles one character however many bytes it takes in UTF-8.
  std::u32string input = url_internal::to_code_points(text);
  // Leading and trailing C0 control or space are stripped, then every ASCII tab or newline is
  // removed.
  std::size_t begin = 0;
  std::size_t end = input.size();
  while (begin < end && is_c0_control_or_space(input[begin])) ++begin;
  while (end > begin && is_c0_control_or_space(input[end - 1])) --end;
  input = input.substr(begin, end - begin);
  std::erase_if(input, [](char32_t c) { return c == '\t' || c == '\n' || c == '\r'; });

  Url url;
  State state = State::kSchemeStart;
  std::string buffer;  // UTF-8
  // Authority state: whether an "@" has come, so that each later one is encoded into the user
  // information.
  bool at_sign_seen = false;
  // Host state: a ":" inside brackets belongs to an IPv6 address, not to a port.
  bool inside_brackets = false;
  // Whether a ":" has already split the username from the password; it lasts across several "@".
  bool password_token_seen = false;
  const auto size = static_cast<std::ptrdiff_t>(input.size());

  // The round with the pointer at size hands kEof to the current state; a state that steps back
  // there sees kEof again in its new state on the next round.
  for (std::ptrdiff_t pointer = 0;; ++pointer) {
    const char32_t c = pointer < size ? input[pointer] : kEof;
    // The code point n places after the pointer ("remaining" in the Standard).
    auto ahead = [&](std::ptrdiff_t n) { return pointer + n < size ? input[pointer + n] : kEof; };
    // Read before the switch, so a scheme set during this round counts only from the next one.
    const bool special = url.is_special();
    const bool slash = c == '/' || (special && c == '\\');

    switch (state) {
      case State::kSchemeStart:
        if (is_ascii_alpha(c)) {
          buffer += static_cast<char>(ascii_lower(c));
          state = State::kScheme;
        } else {
          state = State::kNoScheme;
          --pointer;
        }
        break;

      case State::kScheme:
        if (is_ascii_alpha(c) || is_ascii_digit(c) || c == '+' || c == '-' || c == '.') {
          buffer += static_cast<char>(ascii_lower(c));
        } else if (c == ':') {
          url.scheme = std::move(buffer);
          buffer.clear();
          if (url.scheme == "file") {
            state = State::kFile;
          } else if (url.is_special() && base != nullptr && base->scheme == url.scheme) {
            state = State::kSpecialRelativeOrAuthority;
          } else if (url.is_special()) {
            state = State::kSpecialAuthoritySlashes;
          } else if (ahead(1) == '/') {
            state = State::kPathOrAuthority;
            // Skips the first "/", so the next state looks at the code point after it.
            ++pointer;
          } else {
            // No slash follows the scheme, as in "mailto:x", so the whole path is one opaque
            // string.
            url.has_opaque_path = true;
            url.path = {""};
            state = State::kOpaquePath;
          }
        } else {
          // Not a scheme after all: start over without one.
          buffer.clear();
          state = State::kNoScheme;
          // -1 so that the loop's increment restarts at index 0: the input is read again from its
          // start as input without a scheme.
          pointer = -1;
        }
        break;

      case State::kNoScheme:
        // Input without a scheme needs a base, and a base with an opaque path accepts only a
        // fragment.
        if (base == nullptr || (base->has_opaque_path && c != '#')) return std::nullopt;
        if (base->has_opaque_path && c == '#') {
          url.scheme = base->scheme;
          url.has_opaque_path = true;
          url.path = base->path;
          url.query = base->query;
          url.fragment = "";
          state = State::kFragment;
        } else if (base->scheme != "file") {
          state = State::kRelative;
          --pointer;
        } else {
          state = State::kFile;
          --pointer;
        }
        break;

      case State::kSpecialRelativeOrAuthority:
        if (c == '/' && ahead(1) == '/') {
          state = State::kSpecialAuthorityIgnoreSlashes;
          ++pointer;
        } else {
          state = State::kRelative;
          --pointer;
        }
        break;

      case State::kPathOrAuthority:
        if (c == '/') {
          state = State::kAuthority;
        } else {
          state = State::kPath;
          --pointer;
        }
        break;

      case State::kRelative:
        url.scheme = base->scheme;
        if (c == '/' || (url.is_special() && c == '\\')) {
          state = State::kRelativeSlash;
        } else {
          copy_authority(url, *base);
          url.path = base->path;
          url.query = base->query;
          if (c == '?') {
            url.query = "";
            state = State::kQuery;
          } else if (c == '#') {
            url.fragment = "";
            state = State::kFragment;
          } else if (c != kEof) {
            url.query.reset();
            shorten_path(url);
            state = State::kPath;
            --pointer;
          }
        }
        break;

      case State::kRelativeSlash:
        // For special schemes a backslash counts as a slash here.
        if (special && (c == '/' || c == '\\')) {
          state = State::kSpecialAuthorityIgnoreSlashes;
        } else if (c == '/') {
          state = State::kAuthority;
        } else {
          copy_authority(url, *base);
          state = State::kPath;
          --pointer;
        }
        break;

      case State::kSpecialAuthoritySlashes:
        // The second slash is optional: the pointer steps back when it is absent, and the next
        // state skips any slashes that do come.
        state = State::kSpecialAuthorityIgnoreSlashes;
        if (c == '/' && ahead(1) == '/') {
          ++pointer;
        } else {
          --pointer;
        }
        break;

      case State::kSpecialAuthorityIgnoreSlashes:
        // Skips any run of slashes and backslashes, then rereads the first other code point as the
        // start of the authority.
        if (c != '/' && c != '\\') {
          state = State::kAuthority;
          --pointer;
        }
        break;

      case State::kAuthority:
        if (c == '@') {
          // Every "@" but the last belongs to the user information.
          if (at_sign_seen) buffer.insert(0, "%40");
          at_sign_seen = true;
          // The buffer is split at its first ":" into the username and the password, each
          // percent-encoded; any later colon goes into the password.
          for (const char32_t cp : url_internal::to_code_points(buffer)) {
            if (cp == ':' && !password_token_seen) {
              password_token_seen = true;
              continue;
            }
            append_percent_encoded(password_token_seen ? url.password : url.username, cp,
                                   EncodeSet::kUserinfo);
          }
          buffer.clear();
        } else if (c == kEof || slash || c == '?' || c == '#') {
          // An "@" with nothing after it leaves the authority without a host, which fails.
          if (at_sign_seen && buffer.empty()) return std::nullopt;
          // Go back to the start of the host and read it again in the host state.
          pointer -= static_cast<std::ptrdiff_t>(url_internal::to_code_points(buffer).size()) + 1;
          buffer.clear();
          state = State::kHost;
        } else {
          append_utf8(buffer, c);
        }
        break;

      case State::kHost:
        if (c == ':' && !inside_brackets) {
          if (buffer.empty()) return std::nullopt;
          if (!set_host(url, buffer)) return std::nullopt;
          buffer.clear();
          state = State::kPort;
        } else if (c == kEof || slash || c == '?' || c == '#') {
          // Steps back so that the path-start state sees the code point that ended the host.
          --pointer;
          // Special schemes need a host; for others the empty text is passed on to host parsing.
          if (special && buffer.empty()) return std::nullopt;
          if (!set_host(url, buffer)) return std::nullopt;
          buffer.clear();
          state = State::kPathStart;
        } else {
          if (c == '[') inside_brackets = true;
          if (c == ']') inside_brackets = false;
          append_utf8(buffer, c);
        }
        break;

      case State::kPort:
        if (is_ascii_digit(c)) {
          buffer += static_cast<char>(c);
        } else if (c == kEof || slash || c == '?' || c == '#') {
          if (!buffer.empty()) {
            std::uint32_t port = 0;
            for (const char digit : buffer) {
              // Checked after each digit, so a long run of digits fails before the value can
              // overflow.
              port = port * 10 + static_cast<std::uint32_t>(digit - '0');
              if (port > 65535) return std::nullopt;
            }
            if (default_port(url.scheme) == port) {
              url.port.reset();
            } else {
              url.port = static_cast<std::uint16_t>(port);
            }
            buffer.clear();
          }
          state = State::kPathStart;
          --pointer;
        } else {
          // Any other code point, such as a letter, fails the whole parse.
          return std::nullopt;
        }
        break;

      case State::kFile:
        url.scheme = "file";
        // A file URL always has a host, empty unless one is read or taken from the base.
        url.host = "";
        url.host_type = HostType::kEmpty;
        if (c == '/' || c == '\\') {
          state = State::kFileSlash;
        } else if (base != nullptr && base->scheme == "file") {
          url.host = base->host;
          url.host_type = base->host_type;
          url.path = base->path;
          url.query = base->query;
          if (c == '?') {
            url.query = "";
            state = State::kQuery;
          } else if (c == '#') {
            url.fragment = "";
            state = State::kFragment;
          } else if (c != kEof) {
            url.query.reset();
            // A drive letter in the relative input replaces the base's path; any other input drops
            // the base's last segment.
            if (!starts_with_windows_drive_letter(std::u32string_view(input).substr(pointer))) {
              shorten_path(url);
            } else {
              url.path.clear();
            }
            state = State::kPath;
            --pointer;
          }
        } else {
          state = State::kPath;
          --pointer;
        }
        break;

      case State::kFileSlash:
        if (c == '/' || c == '\\') {
          state = State::kFileHost;
        } else {
          if (base != nullptr && base->scheme == "file") {
            url.host = base->host;
            url.host_type = base->host_type;
            // The base's drive letter is carried over unless the input brings one of its own.
            if (!starts_with_windows_drive_letter(std::u32string_view(input).substr(pointer)) &&
                !base->path.empty() && is_normalized_windows_drive_letter(base->path[0])) {
              url.path.push_back(base->path[0]);
            }
          }
          state = State::kPath;
          --pointer;
        }
        break;

      case State::kFileHost:
        if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
          --pointer;
          if (is_windows_drive_letter(std::string_view(buffer))) {
            // A drive letter is the path's first segment, not a host: the buffer goes on
            // into the path state.
            state = State::kPath;
          } else if (buffer.empty()) {
            url.host = "";
            url.host_type = HostType::kEmpty;
            state = State::kPathStart;
          } else {
            if (!set_host(url, buffer)) return std::nullopt;
            // "localhost" as a file URL's host becomes the empty host.
            if (url.host == "localhost") {
              url.host = "";
              url.host_type = HostType::kEmpty;
            }
            buffer.clear();
            state = State::kPathStart;
          }
        } else {
          append_utf8(buffer, c);
        }
        break;

      case State::kPathStart:
        if (special) {
          state = State::kPath;
          // A leading slash or backslash is consumed here; any other code point is read again as
          // the path's first.
          if (c != '/' && c != '\\') --pointer;
        } else if (c == '?') {
          url.query = "";
          state = State::kQuery;
        } else if (c == '#') {
          url.fragment = "";
          state = State::kFragment;
        } else if (c != kEof) {
          state = State::kPath;
          if (c != '/') --pointer;
        }
        break;

      case State::kPath:
        if (c == kEof || slash || c == '?' || c == '#') {
          if (is_double_dot_segment(buffer)) {
            shorten_path(url);
            // A ".." at the end keeps a trailing empty segment: "/a/b/.." ends as "/a/".
            if (!slash) url.path.emplace_back();
          } else if (is_single_dot_segment(buffer)) {
            if (!slash) url.path.emplace_back();
          } else {
            if (url.scheme == "file" && url.path.empty() && is_windows_drive_letter(buffer)) {
              // A drive letter as a file URL's first segment is normalized: "C|" becomes "C:".
              buffer[1] = ':';
            }
            url.path.push_back(buffer);
          }
          buffer.clear();
          if (c == '?') {
            url.query = "";
            state = State::kQuery;
          } else if (c == '#') {
            url.fragment = "";
            state = State::kFragment;
          }
        } else {
          // Encoded as each code point comes; a "%2e" typed in the input stays as three
          // characters, which is why the dot-segment checks accept it.
          append_percent_encoded(buffer, c, EncodeSet::kPath);
        }
        break;

      case State::kOpaquePath:
        if (c == '?') {
          url.query = "";
          state = State::kQuery;
        } else if (c == '#') {
          url.fragment = "";
          state = State::kFragment;
        } else if (c == ' ' && (ahead(1) == '?' || ahead(1) == '#')) {
          // A space just before the query or fragment is kept visible, so that it survives
          // the serializer.
          url.path[0] += "%20";
        } else if (c != kEof) {
          append_percent_encoded(url.path[0], c, EncodeSet::kC0Control);
        }
        break;

      case State::kQuery:
        if (c == '#') {
          url.fragment = "";
          state = State::kFragment;
        } else if (c != kEof) {
          // The encode set depends on whether the scheme is special.
          append_percent_encoded(*url.query, c,
                                 special ? EncodeSet::kSpecialQuery : EncodeSet::kQuery);
        }
        break;

      case State::kFragment:
        if (c != kEof) append_percent_encoded(*url.fragment, c, EncodeSet::kFragment);
        break;
    }
    // Ends after the round that saw kEof, unless that round stepped back.
    if (pointer >= size) break;
  }
  return url;
}

bool Url::is_special() const { return is_special_scheme(scheme); }

// https://url.spec.whatwg.org/#concept-url-serializer
std::string Url::href() const {
  std::string out = scheme + ":";
  if (host) {
    out += "//";
    // User information appears only when one of its parts is set; an empty username with password
    // "p" gives ":p@".
    if (!username.empty() || !password.empty()) {
      out += username;
      if (!password.empty()) out += ":" + password;
      out += "@";
    }
    out += host_and_port();
  } else if (!has_opaque_path && path.size() > 1 && path[0].empty()) {
    // Keeps a path that starts with "//" from reading as an authority.
    out += "/.";
  }
  out += pathname();
  if (query) out += "?" + *query;
  if (fragment) out += "#" + *fragment;
  return out;
}

std::string Url::protocol() const { return scheme + ":"; }

std::string Url::host_and_port() const {
  if (!host) return "";
  if (!port) return *host;
  return *host + ":" + std::to_string(*port);
}

std::string Url::hostname() const { return host.value_or(""); }

std::string Url::port_text() const { return port ? std::to_string(*port) : ""; }

// https://url.spec.whatwg.org/#url-path-serializer
std::string Url::pathname() const {
  // An opaque path is its one string as stored; a hierarchical one is each segment after a "/".
  if (has_opaque_path) return path.empty() ? "" : path[0];
  std::string out;
  for (const std::string& segment : path) out += "/" + segment;
  return out;
}

std::string Url::search() const {
  // An empty query gives "" just as a missing one does, while href and request_target keep the "?"
  // for an empty query.
  if (!query || query->empty()) return "";
  return "?" + *query;
}

std::string Url::hash() const {
  if (!fragment || fragment->empty()) return "";
  return "#" + *fragment;
}

// The explicit port, or the scheme's default; nullopt for a non-special scheme without a port.
std::optional<std::uint16_t> Url::port_or_default() const {
  if (port) return port;
  return default_port(scheme);
}

// The path and query for an HTTP request line, with no fragment; an empty path becomes "/".
std::string Url::request_target() const {
  std::string out = pathname();
  // Appended, not assigned: GCC 12 misreads a literal plus a temporary string as an overlapping
  // copy (-Wrestrict).
  if (out.empty()) out.push_back('/');
  if (query) out.append("?").append(*query);
  return out;
}

}  // namespace quorvel::notify
