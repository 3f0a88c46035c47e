#pragma once

#include <string>
#include <string_view>

namespace quorvel::watch {

// Why a child process could not be run, or could not be waited for.
struct StartError {
  enum class Kind {
    kOs,       // a system call failed with error number `code`
    kNulByte,  // the program path or an argument holds a NUL byte; nothing was attempted
  };
  Kind kind = Kind::kOs;
  int code = 0;  // the error number; 0 for kNulByte

  [[nodiscard]] static StartError os(int code) { return StartError{Kind::kOs, code}; }
  [[nodiscard]] static StartError nul_byte() { return StartError{Kind::kNulByte, 0}; }
  friend bool operator==(const StartError&, const StartError&) = default;
};

// The kind name of a Linux error number: "NotFound" for ENOENT, "PermissionDenied" for EPERM
// and EACCES, ..., "Uncategorized" for a number without a kind of its own.
[[nodiscard]] std::string_view os_error_kind_name(int code);

// The error text shown in a start-error report:
//   Os { code: 2, kind: NotFound, message: "No such file or directory" }
//   Error { kind: InvalidInput, message: "nul byte found in provided data" }
// The message of an Os error is the C library's description of the number, quoted as
// quoted_text (core/quoted_text.h) quotes it.
[[nodiscard]] std::string start_error_text(const StartError& error);

}  // namespace quorvel::watch
