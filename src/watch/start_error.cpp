/*
 * Renders a StartError as the text shown in a start-error report, naming an error number's kind by
 * a linear search of a fixed table. A NUL-byte error gets one fixed line; an OS error gets its
 * number, its kind name and the C library's description, quoted.
 */
#include "watch/start_error.h"

#include <cerrno>
#include <cstddef>

#include "core/quoted_text.h"
#include "core/result.h"

namespace quorvel::watch {
namespace {

struct KindName {
  int code;
  std::string_view name;
};

// Several numbers share one name, as EPERM and EACCES both give PermissionDenied; the search
// returns the name of the first entry whose code matches.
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

}  // namespace

std::string_view os_error_kind_name(int code) {
  for (const KindName& k : kKindNames) {
    if (k.code == code) return k.name;
  }
  // Any number not in the table, 0 included, falls back to this name.
  return "Uncategorized";
}

std::string start_error_text(const StartError& error) {
  if (error.kind == StartError::Kind::kNulByte) {
    return "Error { kind: InvalidInput, message: \"nul byte found in provided data\" }";
  }
  std::string text = "Os { code: ";
  // A NUL-byte error has already returned above, so code here is the stored error number, printed
  // in decimal.
  text += std::to_string(error.code);
  text += ", kind: ";
  text += os_error_kind_name(error.code);
  text += ", message: ";
  text += quoted_text(os_error_text(error.code));
  text += " }";
  return text;
}

}  // namespace quorvel::watch
