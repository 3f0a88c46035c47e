#pragma once

// The check's side of the Telegram notifier. A message goes out through the sender, a program
// of its own (quorvel-send) that holds the HTTPS client, so that a run that sends nothing never
// loads the TLS and URL libraries. The check starts it once per message, hands it the message
// on a pipe to its standard input and waits for it.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "settings/settings.h"

namespace quorvel::notify {

// How long the check lets one sender run, counted from its start: the hand-over of the message
// and the sender's run together. The sender counts its own 30-second delivery limit from its
// own start, which comes after this one; the 5 seconds above it cover what the sender does
// outside that limit (its exec and the loading of its libraries, the winding down of its client
// after a time-out, its exit), so that a sender that times out reports it itself, and the check
// never kills it and never adds a second line for the same message.
inline constexpr std::chrono::seconds kSenderLimit{35};

// Sends text to telegram.chat_id as send_telegram_message does, through the sender. Does
// nothing at all (starts nothing, prints nothing) when telegram.api_key is empty or
// telegram.chat_id is 0. Otherwise, the first time in the process, runs locate_ca_certificates
// here, so that SSL_CERT_FILE and SSL_CERT_DIR hold the same values as when the client was
// built in this process (the restart's child inherits them); then run_sender with the program
// at sender_path() and kSenderLimit, and writes its line, if any, on standard error (when
// sender_path() fails, the line of sender_not_found_line).
// Blocks until the sender has ended. Never reports to the caller.
// REQUIRES: prepare_process() has run (SIGPIPE ignored, SIGCHLD at its default).
void send_through_sender(const settings::Telegram& telegram, std::string_view text);

// Where the sender lives relative to the folder of the running check, as the build laid both
// out: the same in the build tree and in the installed tree, e.g.
// "../libexec/quorvel/quorvel-send".
[[nodiscard]] std::string_view sender_relative_path();

// The folder of exe (everything before its last "/") joined with relative by "/". exe is the
// check's own file as /proc/self/exe names it, which may end in " (deleted)" after the file
// was replaced: the folder is the same.
// REQUIRES: exe is absolute.
[[nodiscard]] std::string sender_path_beside(std::string_view exe, std::string_view relative);

// The sender of the running check: sender_path_beside(/proc/self/exe, sender_relative_path()).
// Never PATH, the environment or the settings. Errors: readlink's error number.
[[nodiscard]] Result<std::string> sender_path();

// Runs program as the sender: its argument list is only its own path; descriptor 0 is a pipe
// that receives the message (sender_message.h), 1 and 2 are this process's own; it gets the
// environment without the variables that the settings read (settings::is_settings_variable),
// an empty signal mask and SIGPIPE at its default action, and no other descriptor. The message
// is written without blocking, so a sender that never reads cannot hold the caller; then the
// pipe is closed and the sender waited for. One deadline, `limit` after the sender's start,
// bounds the hand-over and the wait together.
// Returns nullopt when the sender ended with status 0 after taking the whole message (it has
// printed its own failure line, if the delivery failed). Otherwise the line to write on
// standard error, line feed included:
//   could not be started      "error sending request: cannot start the sender: <OS text>"
//   ended by a signal         "error sending request: the sender was killed by signal <N>"
//   still running, or the hand-over not done, `limit` after the start (the sender is then
//   killed with SIGKILL)      "error sending request: operation timed out"
//   kUnreadableMessageStatus  "error sending request: the sender could not read the message"
//   another status            "error sending request: the sender ended with exit status <N>"
//   status 0, but the sender ended before the whole message was written, or left some of it
//   unread in the pipe        "error sending request: the sender ended before taking the message"
//   waiting fails (the sender was reaped elsewhere)
//                             "error sending request: cannot wait for the sender: <OS text>"
// The sender is always waited for, and every descriptor opened here closed, before the return.
// REQUIRES: program is absolute and holds no NUL byte; SIGPIPE is ignored (a sender that
// stops reading must not end the caller); SIGCHLD is not ignored.
[[nodiscard]] std::optional<std::string> run_sender(const std::string& program,
                                                    const settings::Telegram& telegram,
                                                    std::string_view text,
                                                    std::chrono::nanoseconds limit);

// The line of a sender that could not be started, for error number err.
[[nodiscard]] std::string sender_not_started_line(int err);

// The line of a sender that cannot be found because /proc/self/exe cannot be read (no /proc),
// for error number err: "error sending request: cannot find the sender: cannot read
// /proc/self/exe: <OS text>".
[[nodiscard]] std::string sender_not_found_line(int err);

}  // namespace quorvel::notify
