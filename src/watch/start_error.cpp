#include "watch/start_error.h"

#include <cerrno>
#include <cstddef>

#include "core/result.h"
#include "core/utf8.h"

namespace quorvel::watch {
namespace {

struct KindName {
  int code;
  std::string_view name;
};

constexpr KindName kKindNames[] = {
    {EPERM, "PermissionDenied"},
    {EACCES, "PermissionDenied"},
    {ENOENT, "NotFound"},
    {EINTR, "Interrupted"},
    {E2BIG, "ArgumentListTooLong"},
    {EAGAIN, "WouldBlock"},
    {ENOMEM, "OutOfMemory"},
    {EBUSY, "ResourceBusy"},
    {EEXIST, "AlreadyExists"},
    {EXDEV, "CrossesDevices"},
    {ENOTDIR, "NotADirectory"},
    {EISDIR, "IsADirectory"},
    {EINVAL, "InvalidInput"},
    {ETXTBSY, "ExecutableFileBusy"},
    {EFBIG, "FileTooLarge"},
    {ENOSPC, "StorageFull"},
    {ESPIPE, "NotSeekable"},
    {EROFS, "ReadOnlyFilesystem"},
    {EMLINK, "TooManyLinks"},
    {EPIPE, "BrokenPipe"},
    {EDEADLK, "Deadlock"},
    {ENAMETOOLONG, "FilenameTooLong"},
    {ENOSYS, "Unsupported"},
    {ENOTEMPTY, "DirectoryNotEmpty"},
    {ELOOP, "FilesystemLoop"},
    {EADDRINUSE, "AddrInUse"},
    {EADDRNOTAVAIL, "AddrNotAvailable"},
    {ENETDOWN, "NetworkDown"},
    {ENETUNREACH, "NetworkUnreachable"},
    {ECONNABORTED, "ConnectionAborted"},
    {ECONNRESET, "ConnectionReset"},
    {ENOTCONN, "NotConnected"},
    {ETIMEDOUT, "TimedOut"},
    {ECONNREFUSED, "ConnectionRefused"},
    {EHOSTUNREACH, "HostUnreachable"},
    {ESTALE, "StaleNetworkFileHandle"},
    {EDQUOT, "FilesystemQuotaExceeded"},
};

struct Range {
  char32_t first;
  char32_t last;
};

// Characters written as \u{...}: controls, format characters, line and paragraph separators,
// private use, noncharacters, and the combining marks and selectors that extend a grapheme.
constexpr Range kEscapedRanges[] = {
    {0x0000, 0x001F},   {0x007F, 0x009F},    {0x00AD, 0x00AD}, {0x0300, 0x036F}, {0x0483, 0x0489},
    {0x0591, 0x05BD},   {0x05BF, 0x05BF},    {0x05C1, 0x05C2}, {0x05C4, 0x05C5}, {0x05C7, 0x05C7},
    {0x0600, 0x0605},   {0x0610, 0x061A},    {0x061C, 0x061C}, {0x064B, 0x065F}, {0x0670, 0x0670},
    {0x06DD, 0x06DD},   {0x070F, 0x070F},    {0x180B, 0x180F}, {0x1AB0, 0x1AFF}, {0x1DC0, 0x1DFF},
    {0x200B, 0x200F},   {0x2028, 0x202E},    {0x2060, 0x206F}, {0x20D0, 0x20F0}, {0xD800, 0xF8FF},
    {0xFE00, 0xFE0F},   {0xFE20, 0xFE2F},    {0xFEFF, 0xFEFF}, {0xFFF9, 0xFFFB}, {0xFFFE, 0xFFFF},
    {0xE0000, 0xE0FFF}, {0xF0000, 0x10FFFF},
};

bool escaped(char32_t cp) {
  for (const Range& r : kEscapedRanges) {
    if (cp < r.first) return false;  // the table is sorted
    if (cp <= r.last) return true;
  }
  return false;
}

void append_hex(std::string& out, char32_t cp) {
  constexpr char kDigits[] = "0123456789abcdef";
  char digits[8];
  int n = 0;
  do {
    digits[n++] = kDigits[cp & 0xF];
    cp >>= 4;
  } while (cp != 0);
  while (n > 0) out += digits[--n];
}

}  // namespace

std::string_view os_error_kind_name(int code) {
  for (const KindName& k : kKindNames) {
    if (k.code == code) return k.name;
  }
  return "Uncategorized";
}

std::string quoted_description(std::string_view text) {
  const std::string valid = utf8_lossy(text);
  std::string out = "\"";
  for (std::size_t pos = 0; pos < valid.size();) {
    std::size_t length = 1;
    const char32_t cp = decode_utf8_at(valid, pos, length);
    switch (cp) {
      case U'\\':
        out += "\\\\";
        break;
      case U'"':
        out += "\\\"";
        break;
      case U'\t':
        out += "\\t";
        break;
      case U'\r':
        out += "\\r";
        break;
      case U'\n':
        out += "\\n";
        break;
      default:
        if (escaped(cp)) {
          out += "\\u{";
          append_hex(out, cp);
          out += '}';
        } else {
          out.append(valid, pos, length);
        }
    }
    pos += length;
  }
  out += '"';
  return out;
}

std::string start_error_text(const StartError& error) {
  if (error.kind == StartError::Kind::kNulByte) {
    return "Error { kind: InvalidInput, message: \"nul byte found in provided data\" }";
  }
  std::string text = "Os { code: ";
  text += std::to_string(error.code);
  text += ", kind: ";
  text += os_error_kind_name(error.code);
  text += ", message: ";
  text += quoted_description(os_error_text(error.code));
  text += " }";
  return text;
}

}  // namespace quorvel::watch
