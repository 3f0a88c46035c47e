/*
 * Tests ReplyHeadReader, which takes the bytes of an HTTP/1.x reply in pieces and settles on a
 * status with an optional location, on an error text, or on "more" while the head is unfinished.
 * The table of cases is run once with all bytes in a single piece and again cut into pieces of 1,
 * 2, 7 and 4096 bytes, so each outcome must not depend on where the cuts fall. The second test
 * feeds one long field piece by piece, checking that the held bytes stay under kReplyHeadLimit
 * until the limit error arrives. Helpers turn an outcome into one comparable text and build heads
 * of an exact size.
 */
#include "notify/reply_head.h"

#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace quorvel::notify {
namespace {

// What a reader made of some bytes, as one text: "more", "fail: TEXT" or "STATUS [LOCATION]".
std::string outcome_text(const tl::expected<std::optional<ReplyHead>, std::string>& outcome) {
  // An error outcome carries the reader's text, giving for example "fail: bad version".
  if (!outcome) return "fail: " + outcome.error();
  // A value holding an empty optional means the reader needs more bytes before it can settle.
  if (!*outcome) return "more";
  std::string text = std::to_string((*outcome)->status);
  // Only a head with a location gets the bracketed part, as in "302 [/a]"; a bare status gives
  // just "200".
  if ((*outcome)->location) text += " [" + *(*outcome)->location + "]";
  return text;
}

// Feeds bytes to a new reader, step bytes at a time, until it settles or the bytes run out.
std::string read_in_pieces(std::string_view bytes, std::size_t step) {
  ReplyHeadReader reader;
  for (;;) {
    // The last piece may be shorter than step; when step exceeds the size, the first piece holds
    // every byte. Empty input still gives one empty piece, so the "nothing yet" case calls
    // take("") once and gets "more".
    const std::string_view piece = bytes.substr(0, std::min(step, bytes.size()));
    bytes.remove_prefix(piece.size());
    const auto outcome = reader.take(piece);
    // Stops at the first settled outcome (an error or a head), so a settled reader is never fed
    // again. When the bytes run out first, the last outcome is returned, which is "more" for an
    // unfinished head.
    if (!outcome || *outcome || bytes.empty()) return outcome_text(outcome);
  }
}

// A head of exactly size bytes: a 200 status line, a filler field, the empty line; each line
// ends in eol.
std::string head_of_size(std::size_t size, std::string_view eol = "\r\n") {
  const std::string line_end(eol);
  std::string head = "HTTP/1.1 200 OK" + line_end;
  // rest is what the field line must fill: size minus the status line and the closing empty line.
  // For 8192 with CR LF: 8192 - 17 - 2 = 8173.
  const std::size_t rest = size - head.size() - line_end.size();
  // The filler is rest less "x: " and the line end: 8173 - 3 - 2 = 8168 bytes of 'a', so the head
  // totals 17 + 8173 + 2 = 8192. The subtraction is unsigned, so size must leave room for all
  // three lines.
  head += "x: " + std::string(rest - 3 - line_end.size(), 'a') + line_end;
  head += line_end;
  return head;
}

// The reader stops at the blank line that ends a final head and does not act on the framing fields
// after it. Lengths, chunking and even garbage after the blank line all still give the status.
TEST(ReplyHeadReader, TakesTheHeadAloneWhateverBodyItAnnounces) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string expected;
  };
  const std::string ok = "HTTP/1.1 200 OK\r\n";
  // In the "8 KiB of interim head" case the 100 head is 23 + (3 + 8160 + 2) + 2 = 8190 bytes. The
  // final head then adds 8192, and the pair is accepted, so the limit applies to each head on its
  // own and not to their sum. The 8192-byte heads pass and the 8193-byte ones fail, so 8192 is the
  // largest head allowed.
  const Case cases[] = {
      {"plain", ok + "content-type: application/json\r\n\r\n", "200"},
      {"a body far too long to read", ok + "Content-Length: 100000000\r\n\r\n", "200"},
      {"length and chunked", ok + "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n", "200"},
      {"two lengths", ok + "Content-Length: 5\r\nContent-Length: 7\r\n\r\n", "200"},
      {"a length that is no number", ok + "Content-Length: abc\r\n\r\n", "200"},
      {"chunked twice", ok + "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n",
       "200"},
      {"a connection list of nothing", ok + "Connection: ,,@\r\n\r\n", "200"},
      {"the body that follows is not looked at", ok + "\r\n\x01\x02 garbage\r\n\r\n", "200"},
      {"HTTP/1.0, empty reason", "HTTP/1.0 500 \r\n\r\n", "500"},
      {"first location counts", "HTTP/1.1 302 Found\r\nLOCATION:  /a \t\r\nLocation: /b\r\n\r\n",
       "302 [/a]"},
      {"folded location", "HTTP/1.1 301 Moved\r\nLocation:\r\n /a\r\n\t/b \r\n\r\n", "301 [/a /b]"},
      // What servers send beside the grammar: a status line without a reason (or without the
      // space before it), a later minor version, lines that end in LF alone or in both kinds.
      {"no space after the status", "HTTP/1.1 200\r\n\r\n", "200"},
      {"no reason, then fields", "HTTP/1.1 302\r\nLocation: /a\r\n\r\n", "302 [/a]"},
      {"HTTP/1.2", "HTTP/1.2 200 OK\r\n\r\n", "200"},
      {"HTTP/1.9 redirect", "HTTP/1.9 307 Again\r\nLocation: /b\r\n\r\n", "307 [/b]"},
      {"line feeds alone", "HTTP/1.1 200 OK\n\n", "200"},
      {"line feeds alone, no reason", "HTTP/1.1 204\n\n", "204"},
      {"line feeds alone, with fields", "HTTP/1.1 302 Found\nx: 1\nLocation:  /a \n\n", "302 [/a]"},
      {"CR LF, then LF", "HTTP/1.1 302 Found\r\nLocation: /a\n\n", "302 [/a]"},
      {"LF, then CR LF", "HTTP/1.1 302 Found\nLocation: /a\r\n\r\n", "302 [/a]"},
      {"LF alone only at the end", ok + "x: y\r\n\n", "200"},
      {"CR LF only at the end", "HTTP/1.1 200 OK\nx: y\n\r\n", "200"},
      {"folds after LF alone", "HTTP/1.1 301 Moved\nLocation:\n /a\r\n\t/b \n\n", "301 [/a /b]"},
      // Interim heads.
      {"continue, then the reply", "HTTP/1.1 100 Continue\r\n\r\n" + ok + "\r\n", "200"},
      {"processing and early hints, then a redirect",
       "HTTP/1.1 102 Processing\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </s.css>\r\n\r\n"
       "HTTP/1.1 302 Found\r\nLocation: /next\r\n\r\n",
       "302 [/next]"},
      {"any other 1xx is interim too", "HTTP/1.1 199 Misc\r\n\r\n" + ok + "\r\n", "200"},
      {"101 is final", "HTTP/1.1 101 Switching Protocols\r\nUpgrade: x\r\n\r\n" + ok + "\r\n",
       "101"},
      {"an interim head alone", "HTTP/1.1 100 Continue\r\n\r\n", "more"},
      {"interim heads in LF alone",
       "HTTP/1.1 100 Continue\n\nHTTP/1.1 103\nLink: </s>\n\n" + ok + "\r\n", "200"},
      // Beginnings of a head.
      {"nothing yet", "", "more"},
      {"half a version", "HTTP/1.", "more"},
      {"a field line waits for the next byte", ok + "x: y\r\n", "more"},
      {"a field line in LF waits for the next byte", ok + "x: y\n", "more"},
      {"a status code waits for the next byte", "HTTP/1.1 200", "more"},
      {"a CR waits for the next byte", "HTTP/1.1 200\r", "more"},
      {"a status line in LF waits for the next line", "HTTP/1.1 200 OK\n", "more"},
      {"a CR at a line's start waits for the next byte", ok + "\r", "more"},
      // Faults, reported as soon as their byte has come.
      {"not HTTP", std::string("\x00\x01garbage", 9), "fail: bad version"},
      {"HTTP/2", "HTTP/2 200 OK\r\n\r\n", "fail: bad version"},
      {"HTTP/2.0", "HTTP/2.0 200 OK\r\n\r\n", "fail: bad version"},
      {"HTTP/0.9", "HTTP/0.9 200 OK\r\n\r\n", "fail: bad version"},
      {"a minor version of two digits", "HTTP/1.10 200 OK\r\n\r\n", "fail: bad version"},
      {"a minor version that is no digit", "HTTP/1.x 200 OK\r\n\r\n", "fail: bad version"},
      {"lower-case name", "http/1.1 200 OK\r\n\r\n", "fail: bad version"},
      {"no space after the version", "HTTP/1.1\t200 OK\r\n\r\n", "fail: bad version"},
      {"the line ends after the version", "HTTP/1.1\n\n", "fail: bad version"},
      {"two-digit status", "HTTP/1.1 20 OK\r\n\r\n", "fail: bad status"},
      {"two-digit status, then the line's end", "HTTP/1.1 20\n\n", "fail: bad status"},
      {"four-digit status", "HTTP/1.1 2000 OK\r\n\r\n", "fail: bad status"},
      {"tab after the status", "HTTP/1.1 200\tOK\r\n\r\n", "fail: bad status"},
      {"control byte in the reason", "HTTP/1.1 200 O\x01K\r\n\r\n", "fail: bad reason"},
      {"CR without LF", "HTTP/1.1 200 OK\rX", "fail: bad line ending"},
      {"CR without LF inside the reason", "HTTP/1.1 200 O\rK\r\n\r\n", "fail: bad line ending"},
      {"CR without LF right after the status", "HTTP/1.1 200\rOK\r\n\r\n", "fail: bad line ending"},
      {"CR without LF inside a value", ok + "x: a\rb\r\n\r\n", "fail: bad line ending"},
      {"two CRs before LF", ok + "x: y\r\r\n\r\n", "fail: bad line ending"},
      {"CR without LF at the end", ok + "x: y\r\n\rX", "fail: bad line ending"},
      {"CR without LF at the end after LF alone", "HTTP/1.1 200 OK\n\r\r\n",
       "fail: bad line ending"},
      {"space in a name", ok + "Bad Name: x\r\n\r\n", "fail: bad field"},
      {"empty name", ok + ": x\r\n\r\n", "fail: bad field"},
      {"a line without a colon", "HTTP/1.1 200 OK\nx\n\n", "fail: bad field"},
      {"fold right after the status line", ok + " x: y\r\n\r\n", "fail: bad field"},
      {"fold right after a status line in LF", "HTTP/1.1 200 OK\n\tx: y\n\n", "fail: bad field"},
      {"DEL in a value", ok + "x: a\x7f\r\n\r\n", "fail: bad value"},
      {"NUL in a value ended by LF", "HTTP/1.1 200 OK\nx: a" + std::string(1, '\0') + "\n\n",
       "fail: bad value"},
      {"a fault in the head after an interim one",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/2 200 OK\r\n\r\n", "fail: bad version"},
      // The limit, for each head on its own.
      {"a head of 8192 bytes", head_of_size(8192), "200"},
      {"a head of 8193 bytes", head_of_size(8193), "fail: header limit exceeded"},
      {"a head in LF alone of 8192 bytes", head_of_size(8192, "\n"), "200"},
      {"a head in LF alone of 8193 bytes", head_of_size(8193, "\n"), "fail: header limit exceeded"},
      {"8 KiB of interim head, then 8 KiB of reply",
       "HTTP/1.1 100 Continue\r\nx: " + std::string(8192 - 32, 'a') + "\r\n\r\n" +
           head_of_size(8192),
       "200"},
      {"a head that never ends", ok + "x: " + std::string(20000, 'a'),
       "fail: header limit exceeded"},
  };
  // Each case is checked once whole and then under four cuts. Each run builds a fresh reader
  // inside read_in_pieces, so no state carries over between runs.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A step one past the size puts every byte, including any after the head, into a single take.
    // This holds even for empty input, where the step is 1.
    EXPECT_EQ(read_in_pieces(c.bytes, c.bytes.size() + 1), c.expected);
    // However the bytes are cut, the outcome is the same.
    for (std::size_t step : {1u, 2u, 7u, 4096u}) {
      // Tracing the step makes a failing run report which cut produced it.
      SCOPED_TRACE(step);
      EXPECT_EQ(read_in_pieces(c.bytes, step), c.expected);
    }
  }
}

// The prefix is 17 + 3 = 20 bytes. After eight 1000-byte pieces the reader holds 8020 bytes, still
// under the limit. The ninth piece brings the total to 9020, past the limit, and must fail with
// exactly kHeadLimitText.
TEST(ReplyHeadReader, HoldsNoMoreThanOneHeadBetweenPieces) {
  ReplyHeadReader reader;
  const std::string piece(1000, 'a');
  // Only "no error" is asserted here; the prefix ends inside a field value, so its optional is
  // empty.
  ASSERT_TRUE(reader.take("HTTP/1.1 200 OK\r\nx: ").has_value());
  for (int i = 0; i < 8; ++i) {
    const auto outcome = reader.take(piece);
    ASSERT_TRUE(outcome.has_value());
    EXPECT_FALSE(outcome->has_value());
    // held() reports what the reader keeps between takes; it must stay below the limit at every
    // step, not only when the head ends.
    EXPECT_LT(reader.held(), kReplyHeadLimit);
  }
  const auto outcome = reader.take(piece);
  // The ninth piece is the one that crosses the limit, so its outcome is the error.
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error(), kHeadLimitText);
}

}  // namespace
}  // namespace quorvel::notify
